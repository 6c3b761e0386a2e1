#include "python/qt_runtime.h"

#include "connect/logging.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <clocale>
#include <string>

namespace velk::python {

void ensure_qt_application() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // Qt keeps references to these for the application's lifetime.
    static int argc = 1;
    static char name[] = "velk";
    static char* argv[] = {name, nullptr};
    // QCoreApplication switches the whole C locale to the environment's;
    // Python and other extensions in the process expect the one they set
    // (a decimal comma in strtod would surprise them).
    const char* current = std::setlocale(LC_ALL, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    new QCoreApplication(argc, argv);  // kept for the life of the process
    std::setlocale(LC_ALL, saved.c_str());
    // The application is the module's: so are Qt's messages.
    route_qt_messages_to_log();
}

void ensure_thread_dispatcher() {
    if (QAbstractEventDispatcher::instance(QThread::currentThread()) == nullptr) {
        // An event loop object creates the thread's dispatcher, which then
        // stays with the thread.
        QEventLoop loop;
    }
}

}  // namespace velk::python
