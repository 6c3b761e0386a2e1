// The link's one user: a loop on a pool thread that finds the device, keeps
// it alive, carries out queued commands and reports through Qt signals.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "connect/connect.h"
#include "connect/devices.h"
#include "connect/failure.h"
#include "connect/firmware_file.h"
#include "connect/identity.h"
#include "connect/output.h"
#include "service/upload_stage.h"

namespace velk {

// The described record of the `info` signal, made at the window's edge from
// the typed ProbedDevice the worker reads: "name", "uid", "soft_version" and
// (an application's) "hard_version".
using DeviceInfo = QMap<QString, QString>;
DeviceInfo device_info_record(const ProbedDevice& device);

// How an upload ended, as a value: the window turns it into its message
// boxes, `velk flash` into an exit code.
struct UploadResult {
    // AlreadyCurrent: asked to skip a unit that holds the image already, and
    // it did (its digest matched, nothing was erased or written).
    // Cancelled: the user's cancel ended it; the device is kept in its
    // bootloader (once it answers) and the worker goes on.
    enum class Outcome { Verified, DigestMismatch, Failed, AlreadyCurrent, Cancelled };
    Outcome outcome = Outcome::Failed;
    UploadStage stage = UploadStage::Bootloader;  // where it ended
    // With Failed; with Cancelled a Stopped failure saying where.
    std::optional<Failure> failure;
    QString path;
    std::size_t bytes_written = 0;  // of the image
    std::size_t image_bytes = 0;    // 0 when the file was never read
    // The device's digest over the file's size, once it was asked (a
    // mismatch shows it).
    Bytes device_md5;
    // Verified, and the worker is sending the device back to its application
    // (its switch was clear when the upload began).
    bool returning_to_application = false;
};

// The worker's view of the link, for callers that act on it.
enum class LinkState {
    Searching,  // no device answers; the worker looks again every second
    Connected,  // a device is connected and announced
    Lost,       // a link failure closed the link; a search follows at once
};

// A queued command. The described names ("reset", "update_firmware") stay
// as the worker's constants; the queue holds these typed values.
struct QueuedCommand {
    enum class Kind { Reset, UpdateFirmware };
    Kind kind = Kind::Reset;
    QString path;  // UpdateFirmware: the firmware file
    // UpdateFirmware: the file already read and checked; null: read `path`
    // when the upload starts.
    std::shared_ptr<const FirmwareFile> firmware;
    // UpdateFirmware: in the bootloader, ask the digest first and leave a
    // unit that already holds the image as it is.
    bool skip_if_current = false;

    static QueuedCommand reset() { return {}; }
    static QueuedCommand update_firmware(QString path,
                                         std::shared_ptr<const FirmwareFile> firmware = nullptr,
                                         bool skip_if_current = false) {
        return {Kind::UpdateFirmware, std::move(path), std::move(firmware), skip_if_current};
    }
    bool operator==(const QueuedCommand& other) const {
        return kind == other.kind && path == other.path;
    }
};

class DeviceWorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void status(const QString& text);
    void info(const velk::DeviceInfo& info);
    void connected();
    void disconnected();
    void upload_firmware_progress(const QString& text, int percent);
    // The same moment as a value, just after each upload_firmware_progress:
    // what callers decide on (the texts are for reading).
    void upload_progress(const velk::UploadProgress& progress);
    void upload_firmware_done();
    void error_message(const QString& text);
    void info_message(const QString& text);
    // Every upload's end, whatever it was; after its message.
    void upload_firmware_result(const velk::UploadResult& result);
    // The worker changed the keep-in-bootloader flag itself (an upload, a
    // device whose application does not start): the switch follows.
    void bootloader_switch_changed(bool keep_in_bootloader);
    void link_state_changed(velk::LinkState state);
    // The port of the device being announced; just before its `info`.
    void connected_port(const QString& path);
    // The device being announced, as values (port, name, UID, versions);
    // just before its `info`, which says the same for the window.
    void device_announced(const velk::ProbedDevice& device);
    // A device came back as its bootloader twice after being sent on to its
    // application; it is now kept in the bootloader.
    void application_does_not_start();
    // With each percentage of the write stage, and once at its start: the
    // bytes behind the percentage, for a rate and the time left.
    void upload_write_progress(qint64 bytes_written, qint64 image_bytes);
};

class DeviceWorker : public QRunnable {
public:
    static inline const QString COMMAND_RESET = QStringLiteral("reset");
    static inline const QString COMMAND_UPDATE_FIRMWARE = QStringLiteral("update_firmware");
    static inline const QString PROGRESS_ACTIVATE_BOOTLOADER =
        upload_stage_text(UploadStage::Bootloader);
    static inline const QString PROGRESS_ERASE_FLASH = upload_stage_text(UploadStage::Erase);
    static inline const QString PROGRESS_WRITE_FLASH = upload_stage_text(UploadStage::Write);
    static inline const QString PROGRESS_CHECK_FLASH = upload_stage_text(UploadStage::Verify);
    // The upload proper is over; the window shows it at 100%, and the typed
    // progress says the App stage begins.
    static inline const QString PROGRESS_FIRMWARE_DONE = QStringLiteral("Upload done");
    static inline const QString MESSAGE_UPDATED = QStringLiteral("Firmware updated successfully.");
    static inline const QString MESSAGE_MISMATCH = QStringLiteral("Firmware checksum mismatch!");
    static inline const QString MESSAGE_ALREADY_CURRENT =
        QStringLiteral("The device's firmware is already up to date.");

    // Without a link of its own the worker opens the default adapter.
    explicit DeviceWorker(std::unique_ptr<VelkConnect> connect = nullptr);
    ~DeviceWorker() override;

    // Thread-safe; return at once. The named form takes the described names
    // and refuses (false, logged) any other.
    bool add_command(const QString& command_name, const QString& command_params = QString());
    void add_command(QueuedCommand command);
    // The commands still waiting, oldest first; a snapshot.
    std::vector<QueuedCommand> pending_commands() const;
    // Ends the upload under way at its next step (between blocks while it
    // writes) and leaves the device in its bootloader; the worker, its link
    // and the queue go on. The erase is not interrupted, and an image wholly
    // written is still checked. Thread-safe; false when no upload runs.
    bool cancel_upload();
    void activate_bootloader(bool activate);
    // Thread-safe. Bound, the worker connects only to the device with this
    // UID, whatever port it answers on after a reset; a port holding another
    // unit is let go at once. A new binding drops a link to another unit and
    // searches again (never during an upload); a link to the unit itself is
    // kept. No value: the first device found; the unit held then is kept.
    void bind_to_uid(std::optional<Bytes> uid);
    std::optional<Bytes> bound_uid() const;
    // Where the worker's link looks for devices (fixed when it was made, so
    // readable from any thread).
    const std::optional<PortSource>& port_source() const { return connect->port_source(); }
    bool bootloader_flag() const { return is_activate_bootloader.load(); }
    void stop();
    DeviceWorkerSignals* signals() { return _signals.get(); }
    // Where the block writer's percentages go besides the progress signal;
    // by default "{}%" lines on standard output. Set before run().
    void set_block_progress(ProgressCallback on_percent) {
        _block_progress = std::move(on_percent);
    }

    bool is_bootloader() const;
    bool is_essential() const;

    void run() override;

private:
    void connected_pass();
    // Returns with a device connected and announced, or with the link closed
    // when a stop was requested.
    void _run_connecting();
    // Settles a device just found: keeps, confirms or sends on a bootloader,
    // then announces. False when the device was sent on or could not be
    // served, and the search goes on.
    bool settle_found_device();
    UploadResult _upload_firmware(const QueuedCommand& command);
    void erase_and_write(VelkBootloaderCommands& boot,
                         const std::shared_ptr<const FirmwareFile>& firmware, UploadResult& result);
    UploadResult _cancelled_upload(UploadResult result);
    void _check_cancel() const;
    void run_command(const QueuedCommand& command);
    // Name, UID and versions of the device on the open link.
    ProbedDevice read_info();
    VelkBootloaderCommands& bootloader();
    // Sleeps, but wakes at once on stop(); returns whether a stop was requested.
    bool wait_stop(std::chrono::milliseconds duration);
    std::optional<QueuedCommand> take_command();
    // Emits error_message unless the loop reported the same text last time:
    // a device stuck in one fault must not raise a box every second.
    void report_loop_error(const QString& text);
    // The described text and percentage, then the typed progress.
    void emit_progress(UploadStage stage, int percent, const UploadResult& result);
    // "Upload done" at 100%: the App stage begins.
    void emit_upload_done(const UploadResult& result);
    // The worker's own change of the flag, told to the switch.
    void set_bootloader_flag(bool keep);
    // The unit announced on the open link is the one bound to: a new
    // binding to it keeps the link.
    bool holds_bound_unit() const;
    // After a link failure: the link is closed, so that the next iteration
    // searches and a device that still answers is announced anew.
    void drop_link();

    std::unique_ptr<DeviceWorkerSignals> _signals;
    std::unique_ptr<VelkConnect> connect;
    std::unique_ptr<VelkGeneralCommands> cmd;
    std::atomic<bool> is_activate_bootloader{false};
    std::atomic<bool> is_stop{false};
    // Written under `_mutex`, so a cancel never outlives the upload it was
    // meant for; read without it by the upload.
    bool _upload_running = false;
    std::atomic<bool> _cancel_requested{false};
    // A switch flip on the GUI thread leaves its reset to the worker's thread,
    // the only one that touches the port. The reset belongs to the connection
    // that was open at the flip: a connection made later has already seen the
    // new flag.
    std::atomic<std::uint64_t> _connection_generation{0};
    static constexpr std::uint64_t NO_PENDING_RESET = ~std::uint64_t{0};
    std::atomic<std::uint64_t> _pending_reset{NO_PENDING_RESET};
    std::atomic<std::thread::id> _worker_thread{};
    // Bootloaders sent on to their application since an application last
    // answered; a switch flip starts the count again.
    std::atomic<int> _sent_to_application{0};
    std::optional<Bytes> _bound_uid;  // guarded by _mutex
    std::atomic<bool> _rebind{false};
    // The UID of the unit announced on the open link; the worker's thread only.
    std::optional<Bytes> _held_uid;
    // The device on the open link has been announced (`info`); the worker's
    // thread only.
    bool _announced = false;
    double ping_elapsed_time = 0;
    QString _last_loop_error;
    ProgressCallback _block_progress;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<QueuedCommand> queue;
};

}  // namespace velk

Q_DECLARE_METATYPE(velk::DeviceInfo)
Q_DECLARE_METATYPE(velk::ProbedDevice)
Q_DECLARE_METATYPE(velk::UploadResult)
Q_DECLARE_METATYPE(velk::LinkState)
