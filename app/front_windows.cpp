#include "app/front_windows.h"

#include "connect/logging.h"

namespace velk {

FrontWindows::FrontWindows(Setup setup) : _setup(std::move(setup)) {
    if (!_setup.dialogs) {
        _setup.dialogs = std::make_shared<QtDialogs>();
    }
}

FrontWindows::~FrontWindows() {
    _retired.clear();
    _station.reset();
    _service.reset();
}

template <typename Window>
void FrontWindows::retire(std::unique_ptr<Window>& window) {
    if (!window) {
        return;
    }
    window->close();
    // Not from inside its own signal: the window goes once the event loop
    // is back (or with this object, whichever comes first).
    _retired.push_back(std::move(window));
    QMetaObject::invokeMethod(
        this, [this] { _retired.clear(); }, Qt::QueuedConnection);
}

void FrontWindows::show_service() {
    std::unique_ptr<VelkConnect> link;
    if (_setup.make_link) {
        link = _setup.make_link();
    }
    // A service window closed earlier has stopped its worker; it goes before
    // a new one takes the device.
    _service.reset();
    _service = std::make_unique<MainWindow>(std::move(link), _setup.dialogs);
    _service->setWindowTitle(_service->windowTitle() + _setup.title_suffix);
    _service->set_log_file(_setup.log_file);
    _service->device_widget->serve_ports(_setup.served_ports);
    _service->device_widget->firmware_window->set_start_folder(_setup.start_folder);
    QObject::connect(_service.get(), &MainWindow::station_requested, this,
                     [this] { show_station(); });
    _service->show();
    // The station shows first, so the program does not end with its last
    // window; then it closes.
    retire(_station);
}

void FrontWindows::show_station(const QString& file) {
    _station.reset();
    _station =
        std::make_unique<StationWindow>(_setup.serial_class, _setup.candidates, _setup.dialogs);
    _station->setWindowTitle(_station->windowTitle() + _setup.title_suffix);
    _station->set_start_folder(_setup.start_folder);
    if (!file.isEmpty()) {
        _station->set_file(StationWindow::Slot::Every, file);
    }
    _station->set_record_file(_setup.record_file);
    QObject::connect(_station.get(), &StationWindow::service_requested, this,
                     [this] { show_service(); });
    _station->show();
    logger()->info("Station mode; record file {}", _setup.record_file.toStdString());
    // The service window asked for the station and closes itself; one
    // opened otherwise is closed here.
    if (_service && _service->isVisible()) {
        _service->close();
    }
}

}  // namespace velk
