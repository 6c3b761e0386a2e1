#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMenuBar>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace velk {

std::optional<QString> dropped_firmware(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) {
        return std::nullopt;
    }
    const QList<QUrl> urls = mime->urls();
    // One upload at a time: several files leave the choice unclear.
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return std::nullopt;
    }
    const QString path = urls.front().toLocalFile();
    if (QFileInfo(path).suffix().compare(QStringLiteral("velkf"), Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return path;
}

MainWindow::MainWindow(std::unique_ptr<VelkConnect> connect, std::shared_ptr<Dialogs> dialogs,
                       QWidget* parent)
    : QMainWindow(parent), device_worker(std::make_unique<DeviceWorker>(std::move(connect))) {
    auto* central = new QWidget(this);
    device_chooser = new DeviceChooser(*device_worker, device_worker->port_source(), central);
    device_widget = new DeviceWidget(*device_worker, std::move(dialogs), central);
    QObject::connect(device_chooser, &DeviceChooser::target_changed,
                     device_widget->firmware_window.get(), &FirmwareWidget::set_target);

    threadpool = std::make_unique<QThreadPool>();
    // The window owns the worker; the pool must never delete it.
    device_worker->setAutoDelete(false);
    threadpool->start(device_worker.get());

    setWindowTitle(QStringLiteral("Velk App"));
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(device_chooser);
    layout->addWidget(device_widget);
    setCentralWidget(central);

    station_action =
        menuBar()->addMenu(QStringLiteral("&Tools"))->addAction(QStringLiteral("&Station mode..."));
    QObject::connect(station_action, &QAction::triggered, this, [this] {
        // The station shows first, so the program does not end with its last
        // window; then this one closes, and its worker lets go of the device
        // the station will probe.
        Q_EMIT station_requested();
        close();
    });
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed must not wait forever.
    device_worker->stop();
    threadpool.reset();
    // The panel and the chooser refer to the worker, so they go before the
    // worker does.
    delete takeCentralWidget();
    device_widget = nullptr;
}

// The firmware window goes with the main window: left open, it would keep a
// program alive whose worker has stopped, with a button that does nothing.
void MainWindow::closeEvent(QCloseEvent* event) {
    device_worker->stop();
    device_chooser->stop_scanning();
    device_widget->firmware_window->close();
    QMainWindow::closeEvent(event);
}

// Anything but one firmware file is refused here, so the desktop shows the
// drop as not possible instead of taking it and doing nothing.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (dropped_firmware(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    const auto path = dropped_firmware(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    device_widget->firmware_window->open_file(*path);
}

}  // namespace velk
