// The main window's content: what is known of the connected device, the
// user's commands, and the firmware upload window.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/device_worker.h"

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace velk {

// The file dialog and the message boxes the front end opens. Tests replace
// them, so no blocking dialog stands in their way.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // An empty result means the user cancelled.
    virtual QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Qt's own dialogs, modal. The texts come from the device or the worker, so
// they are never read as markup.
class QtDialogs : public Dialogs {
public:
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
};

// A window of its own: pick a ".velkf" file, queue the upload, follow it.
class FirmwareWidget : public QWidget {
    Q_OBJECT
public:
    // `dialogs` defaults to QtDialogs.
    explicit FirmwareWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs = nullptr);

    // Asks for a file; on a choice shows the window ready to upload it.
    // Cancelling leaves everything as it was.
    void activate();

    DeviceWorker& worker;
    std::optional<QString> path_to_firmware;
    QLabel* firmware_label = nullptr;
    QLabel* progress_label = nullptr;
    QProgressBar* progress_widget = nullptr;
    QPushButton* firmware_button = nullptr;

private Q_SLOTS:
    void _update();
    void _progress(const QString& text, int percent);
    void _done();

private:
    std::shared_ptr<Dialogs> _dialogs;
};

class DeviceWidget : public QWidget {
    Q_OBJECT
public:
    // `dialogs` defaults to QtDialogs; the firmware window shares them.
    explicit DeviceWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs = nullptr,
                          QWidget* parent = nullptr);
    ~DeviceWidget() override;

    DeviceWorker& worker;
    QLabel* status_label = nullptr;
    QLabel* name_label = nullptr;
    QLabel* soft_version_label = nullptr;
    QLabel* hard_version_label = nullptr;
    QPushButton* reset_button = nullptr;
    QPushButton* firmware_button = nullptr;
    QCheckBox* bootloader_check = nullptr;
    // Held here but not a Qt child: it is a top-level window of its own.
    std::unique_ptr<FirmwareWidget> firmware_window;

private Q_SLOTS:
    void _status_slot(const QString& text);
    void _info_slot(const velk::DeviceInfo& info);
    void _connected_slot();
    void _disconnected_slot();
    void _error_message_slot(const QString& text);
    void _info_message_slot(const QString& text);
    void _bootloader_switch_slot(bool keep_in_bootloader);
    void _reset();
    void _activate_bootloader_click(int state);
    void _firmware();

private:
    void _make_widgets();
    void _add_info_line(const QString& name, QLabel* layout);

    std::shared_ptr<Dialogs> _dialogs;
    QHBoxLayout* device_layout = nullptr;
    QFormLayout* info_layout = nullptr;
    QVBoxLayout* command_layout = nullptr;
};

}  // namespace velk
