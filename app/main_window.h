// The program's one main window: it owns the device worker, the thread pool
// the worker runs on, and the device panel.
#pragma once

#include <QMainWindow>
#include <QThreadPool>

#include <memory>
#include <optional>

#include "app/device_chooser.h"
#include "app/device_widget.h"
#include "service/device_worker.h"

class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;

namespace velk {

// The firmware file a drag carries: one local file named "*.velkf". No value
// for anything else, which the window then does not take.
std::optional<QString> dropped_firmware(const QMimeData* mime);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Without a link the worker opens the default adapter; without dialogs
    // the panel uses Qt's. The worker starts at once.
    explicit MainWindow(std::unique_ptr<VelkConnect> connect = nullptr,
                        std::shared_ptr<Dialogs> dialogs = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    std::unique_ptr<DeviceWorker> device_worker;
    // Above the panel, shown only while more than one Velk device is attached.
    DeviceChooser* device_chooser = nullptr;  // owned through the central widget
    DeviceWidget* device_widget = nullptr;    // owned through the central widget
    // The window's own pool, not the global one; destroyed (and so waited
    // for) before the worker.
    std::unique_ptr<QThreadPool> threadpool;
    // "Station mode...": the production line's view, in place of this window,
    // once the user has agreed to this window closing.
    QAction* station_action = nullptr;
    // Help: what program this is and where its log goes; Quit.
    QAction* about_action = nullptr;
    QAction* quit_action = nullptr;

    // The log file the About box names; empty: the log goes to the console
    // alone.
    void set_log_file(const QString& path) { _log_file = path; }
    // The About box's text.
    QString about_text() const;

Q_SIGNALS:
    // The user asked for the station: whoever started the window opens it on
    // the ports it knows. This window closes right after.
    void station_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
    // A ".velkf" file dropped on the window opens the firmware window with it.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _station_mode();

    std::shared_ptr<Dialogs> _dialogs;
    QString _log_file;
};

}  // namespace velk
