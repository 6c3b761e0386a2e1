// Entry point of the desktop application.
//
// Qt finds its platform plugins by itself in the installation it runs with,
// so QT_QPA_PLATFORM_PLUGIN_PATH is left alone: forcing it would break a
// relocated or bundled Qt and override a deliberate setting.
#include <QApplication>

#include "app/main_window.h"
#include "connect/logging.h"

namespace {

constexpr const char* LOG_FILE = "velk_app.log";

}  // namespace

int main(int argc, char** argv) {
    // A log file that cannot be opened is reported by the logger itself; the
    // program goes on with the console alone.
    velk::setup_logging({.console = true, .log_file = LOG_FILE, .level = spdlog::level::debug});
    velk::logger()->info("Started Velk App");

    // Qt sees only the program's name: the program has no options, and Qt's
    // own are not taken from the command line either.
    char program_name[] = "velk_app";
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
    int qt_argc = 1;
    QApplication app(qt_argc, qt_argv);

    velk::MainWindow window;
    window.show();
    QApplication::exec();
    return 0;
}
