// The desktop program's two faces, one at a time: the service window for
// one device, and the production station; each offers the way to the other.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "app/device_widget.h"
#include "app/main_window.h"
#include "app/station_window.h"

namespace velk {

class FrontWindows : public QObject {
    Q_OBJECT
public:
    struct Setup {
        AdapterKind serial_class = AdapterKind::QtSerial;
        // The ports the station looks at.
        PortLister candidates;
        // A new service window's link; no function, or no link from it: the
        // default adapter's search by USB IDs.
        std::function<std::unique_ptr<VelkConnect>()> make_link;
        // The ports the service window was told to serve, named while it
        // waits for a device.
        QStringList served_ports;
        QString log_file;     // named by the About box
        QString record_file;  // the station's
        // Where the firmware file dialogs open first (a sample file's folder).
        QString start_folder;
        // After each window's title: " (demo)".
        QString title_suffix;
        std::shared_ptr<Dialogs> dialogs;  // Qt's when none
    };

    explicit FrontWindows(Setup setup);
    // The station's uploads end before the service window's worker is
    // waited for.
    ~FrontWindows() override;

    // Opens the service window (the station, if open, closes).
    void show_service();
    // Opens the station with `file` for every unit, if given (the service
    // window, if open, closes).
    void show_station(const QString& file = QString());

    MainWindow* service() const { return _service.get(); }
    StationWindow* station() const { return _station.get(); }

private:
    // The window that asked for the other one is closed now and destroyed
    // once its own signal has returned.
    template <typename Window>
    void retire(std::unique_ptr<Window>& window);

    Setup _setup;
    std::unique_ptr<MainWindow> _service;
    std::unique_ptr<StationWindow> _station;
    // Windows closed that go at the next turn of the event loop.
    std::vector<std::unique_ptr<QWidget>> _retired;
};

}  // namespace velk
