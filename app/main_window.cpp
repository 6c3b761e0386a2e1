#include "app/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>

namespace velk {

MainWindow::MainWindow(std::unique_ptr<VelkConnect> connect, std::shared_ptr<Dialogs> dialogs,
                       QWidget* parent)
    : QMainWindow(parent), device_worker(std::make_unique<DeviceWorker>(std::move(connect))) {
    auto* central = new QWidget(this);
    device_widget = new DeviceWidget(*device_worker, std::move(dialogs), central);

    threadpool = std::make_unique<QThreadPool>();
    // The window owns the worker; the pool must never delete it.
    device_worker->setAutoDelete(false);
    threadpool->start(device_worker.get());

    setWindowTitle(QStringLiteral("Velk App"));
    auto* layout = new QHBoxLayout(central);
    layout->addWidget(device_widget);
    setCentralWidget(central);
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed must not wait forever.
    device_worker->stop();
    threadpool.reset();
    // The panel refers to the worker, so it goes before the worker does.
    delete takeCentralWidget();
    device_widget = nullptr;
}

// The firmware window goes with the main window: left open, it would keep a
// program alive whose worker has stopped, with a button that does nothing.
void MainWindow::closeEvent(QCloseEvent* event) {
    device_worker->stop();
    device_widget->firmware_window->close();
    QMainWindow::closeEvent(event);
}

}  // namespace velk
