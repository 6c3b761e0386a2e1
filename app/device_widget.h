// The main window's content: what is known of the connected device, the
// user's commands, and the firmware upload window.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/wrapping_label.h"
#include "connect/release.h"
#include "service/device_worker.h"

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QKeyEvent;
class QThreadPool;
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
    // A file to write, which may exist already (it is appended to, so no
    // question about replacing it); empty when cancelled.
    virtual QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) = 0;
    // Yes (true) or no to a question that needs an answer before going on.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Qt's own dialogs, modal. The texts come from the device or the worker, so
// they are never read as markup.
class QtDialogs : public Dialogs {
public:
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override;
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
};

// What the firmware window says of a chosen file: its size, blocks and
// digest where its structure could be read, and what makes it unfit to
// upload. `problem` is empty for a file the upload would take.
struct FirmwareCheck {
    QString summary;
    // "Signed by NAME (key ID)" or "Unsigned", once the file itself passed.
    QString release;
    QString problem;
    // The file read once and passed, with the release it is flashed under:
    // what the upload writes. Null while the file does not pass.
    std::shared_ptr<const FirmwareFile> firmware;
    // The file is no Velk firmware file at all (its header cannot describe
    // an image), rather than a damaged one: the window says how to make one.
    bool not_firmware = false;
};

// Runs the library's one firmware check (it streams the file, so memory stays
// flat whatever its size) and words the outcome for the window.
// Where a trusted key is configured (the trusted folders), a file whose
// release is not signed by one does not pass.
FirmwareCheck check_firmware_file(const QString& path);
// The check as the firmware window shows it: the summary, then whether the
// file can be uploaded and, if not, why.
QString firmware_check_text(const FirmwareCheck& check);

// "Writing at 3.2 KiB/s, 0:42 left" for `written` of `total` image bytes in
// `seconds`; empty until there is a rate to tell.
QString write_rate_text(std::size_t written, std::size_t total, double seconds);

// A window of its own: pick a ".velkf" file, see its check, queue the upload,
// follow it, cancel it.
class FirmwareWidget : public QWidget {
    Q_OBJECT
public:
    // Files up to this size are checked at once on the GUI thread (a few
    // milliseconds: every firmware these devices take is far smaller); a
    // larger one is checked on a thread of the window's own, so a wrong pick
    // of a huge file never freezes the window.
    static constexpr std::int64_t DIRECT_CHECK_LIMIT_BYTES = 1 << 20;

    // `dialogs` defaults to QtDialogs.
    explicit FirmwareWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs = nullptr);
    ~FirmwareWidget() override;

    // Asks for a file; on a choice shows the window ready to upload it.
    // Cancelling leaves everything as it was.
    void activate();
    // Shows the window with `path` chosen and its check under way or shown.
    void open_file(const QString& path);
    // Where the file dialog opens while no file has been chosen (the
    // working folder when empty).
    void set_start_folder(const QString& folder) { _start_folder = folder; }
    // Whether the chosen file's check is still running off the GUI thread.
    bool is_checking() const { return _checking; }
    // Whether an upload is under way, from its first progress to its result.
    bool is_uploading() const { return _uploading; }
    // The unit an upload goes to, named where several are attached ("Velk
    // Unit · uid …0802"); empty: the one device there is.
    void set_target(const QString& target);

    DeviceWorker& worker;
    std::optional<QString> path_to_firmware;
    QLabel* target_label = nullptr;
    WrappingLabel* firmware_label = nullptr;
    WrappingLabel* check_label = nullptr;
    QLabel* progress_label = nullptr;
    QProgressBar* progress_widget = nullptr;
    QLabel* rate_label = nullptr;
    // Block writes in flight at once; 1, the described stop-and-wait, until
    // windows have been tried on real devices.
    QSpinBox* window_box = nullptr;
    // A signed release older than what the unit runs is flashed all the same.
    QCheckBox* downgrade_box = nullptr;
    QPushButton* firmware_button = nullptr;
    QPushButton* cancel_button = nullptr;
    // Another file, without going back to the main window.
    QPushButton* choose_button = nullptr;

protected:
    // Escape closes the window, as a dialog's would.
    void keyPressEvent(QKeyEvent* event) override;

private Q_SLOTS:
    void _update();
    void _progress(const QString& text, int percent);
    // What Cancel and the rate line follow: the stage as a value.
    void _stage(const velk::UploadProgress& progress);
    void _write_progress(qint64 bytes_written, qint64 image_bytes);
    void _cancel();
    void _done();
    void _result(const velk::UploadResult& result);

private:
    void _show_check(std::uint64_t generation, const FirmwareCheck& check);
    void _check_version_after(const ProbedDevice& device);

    std::shared_ptr<Dialogs> _dialogs;
    // Checks of large files; waited for before the window goes.
    std::unique_ptr<QThreadPool> _check_pool;
    // Each choice starts a new generation, so the late result of an earlier
    // choice is never shown for a later one.
    std::uint64_t _check_generation = 0;
    bool _checking = false;
    bool _file_ok = false;  // the last check shown found nothing wrong
    std::shared_ptr<const FirmwareFile> _checked_firmware;  // what the last check passed
    std::shared_ptr<const FirmwareFile> _uploaded;          // what the last upload asked wrote
    // After a verified upload of a trusted release on its way back: the
    // release the application must report.
    std::optional<ReleaseManifest> _release_after;
    bool _uploading = false;
    QString _start_folder;
    QElapsedTimer _write_clock;
};

class DeviceWidget : public QWidget {
    Q_OBJECT
public:
    // `dialogs` defaults to QtDialogs; the firmware window shares them.
    explicit DeviceWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs = nullptr,
                          QWidget* parent = nullptr);
    ~DeviceWidget() override;

    // The ports the window was told to serve (`--port`); none: any port
    // with the device's USB IDs. While no device is connected the port line
    // names them, each missing one as "nothing at PATH yet", also in the log.
    void serve_ports(const QStringList& paths);

    DeviceWorker& worker;
    WrappingLabel* status_label = nullptr;
    WrappingLabel* name_label = nullptr;
    WrappingLabel* soft_version_label = nullptr;
    WrappingLabel* hard_version_label = nullptr;
    // Which device the window serves: the port it is on (or, while there is
    // none, the ports it waits on) and its UID.
    WrappingLabel* port_label = nullptr;
    WrappingLabel* uid_label = nullptr;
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
    // The port line while no device is connected.
    void _show_waiting_ports();

    std::shared_ptr<Dialogs> _dialogs;
    QStringList _served_ports;
    // The served ports found missing at the last look, each logged once
    // per absence.
    QStringList _missing_ports;
    bool _connected = false;
    QHBoxLayout* device_layout = nullptr;
    QFormLayout* info_layout = nullptr;
    QVBoxLayout* command_layout = nullptr;
};

}  // namespace velk
