#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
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
    : QMainWindow(parent),
      device_worker(std::make_unique<DeviceWorker>(std::move(connect))),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QtDialogs>()) {
    auto* central = new QWidget(this);
    device_chooser = new DeviceChooser(*device_worker, device_worker->port_source(), central);
    device_widget = new DeviceWidget(*device_worker, _dialogs, central);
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
    QObject::connect(station_action, &QAction::triggered, this, &MainWindow::_station_mode);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    about_action = help->addAction(QStringLiteral("&About Velk App"));
    QObject::connect(about_action, &QAction::triggered, this, [this] {
        _dialogs->information(this, QStringLiteral("About Velk App"), about_text());
    });
    help->addSeparator();
    quit_action = help->addAction(QStringLiteral("&Quit"));
    quit_action->setShortcut(QKeySequence::Quit);
    QObject::connect(quit_action, &QAction::triggered, this, &QWidget::close);
}

QString MainWindow::about_text() const {
    const QString log = _log_file.isEmpty()
                            ? QStringLiteral("Log: standard error only (no log file).")
                            : QStringLiteral("Log file: %1").arg(_log_file);
    return QStringLiteral(
               "Velk App %1\n\nDesktop service tool for Velk devices: finds the device, shows "
               "its name and versions, resets it, keeps it in its bootloader and uploads "
               "firmware.\n\n%2")
        .arg(QStringLiteral(VELK_VERSION), log);
}

void MainWindow::_station_mode() {
    QString text = QStringLiteral(
        "The service window closes and lets go of its device; the station then flashes every "
        "unit plugged in. The station's set-up offers the way back.");
    if (device_widget->firmware_window->is_uploading()) {
        text += QStringLiteral(
            "\n\nAn upload is under way: closing stops it between two blocks, and the device "
            "stays in its bootloader without a complete application.");
    }
    if (!_dialogs->question(this, QStringLiteral("Switch to station mode?"),
                            text + QStringLiteral("\n\nSwitch to station mode?"))) {
        return;
    }
    // The station shows first, so the program does not end with its last
    // window; then this one closes, and its worker lets go of the device
    // the station will probe.
    Q_EMIT station_requested();
    close();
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
