// The link's one user and its supervisor: a loop on a pool thread that finds
// the device (bound to a UID or not), keeps it alive with echoes, settles a
// bootloader by the switch and carries out queued commands, reporting
// through Qt signals. An upload is handed to the UploadProcedure, which runs
// on this thread on the link supervised here.
#pragma once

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
#include "connect/firmware_file.h"
#include "connect/identity.h"
#include "connect/output.h"
#include "service/port_registry.h"
#include "service/upload_procedure.h"
#include "service/upload_stage.h"
#include "service/worker_signals.h"

namespace velk {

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
    // UpdateFirmware: block writes in flight at once (see FlashWriter).
    int write_window = DEFAULT_WRITE_WINDOW;

    static QueuedCommand reset() { return {}; }
    static QueuedCommand update_firmware(QString path,
                                         std::shared_ptr<const FirmwareFile> firmware = nullptr,
                                         bool skip_if_current = false,
                                         int write_window = DEFAULT_WRITE_WINDOW) {
        return {Kind::UpdateFirmware, std::move(path), std::move(firmware), skip_if_current,
                write_window};
    }
    bool operator==(const QueuedCommand& other) const {
        return kind == other.kind && path == other.path;
    }
};

class DeviceWorker : public QRunnable, private UploadLink {
public:
    static inline const QString COMMAND_RESET = QStringLiteral("reset");
    static inline const QString COMMAND_UPDATE_FIRMWARE = QStringLiteral("update_firmware");
    static inline const QString PROGRESS_ACTIVATE_BOOTLOADER =
        upload_stage_text(UploadStage::Bootloader);
    static inline const QString PROGRESS_ERASE_FLASH = upload_stage_text(UploadStage::Erase);
    static inline const QString PROGRESS_WRITE_FLASH = upload_stage_text(UploadStage::Write);
    static inline const QString PROGRESS_CHECK_FLASH = upload_stage_text(UploadStage::Verify);
    static inline const QString PROGRESS_FIRMWARE_DONE = UploadProcedure::PROGRESS_FIRMWARE_DONE;
    static inline const QString MESSAGE_UPDATED = UploadProcedure::MESSAGE_UPDATED;
    static inline const QString MESSAGE_MISMATCH = UploadProcedure::MESSAGE_MISMATCH;
    static inline const QString MESSAGE_ALREADY_CURRENT = UploadProcedure::MESSAGE_ALREADY_CURRENT;

    // Without a link of its own the worker opens the default adapter. Bound
    // to a UID, it is handed its unit's port by `registry` (shared by every
    // worker, the station and the chooser of the process); every worker
    // tells it which port it holds.
    explicit DeviceWorker(std::unique_ptr<VelkConnect> connect = nullptr,
                          PortRegistry& registry = PortRegistry::process());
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
    void activate_bootloader(bool activate) override;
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
    // The registry the worker's searches go through, for others in the
    // process that look at the same ports.
    PortRegistry& port_registry() const { return _registry; }
    void stop();
    DeviceWorkerSignals* signals() { return _signals.get(); }
    // Where the block writer's percentages go besides the progress signal;
    // by default "{}%" lines on standard output. Set before run().
    void set_block_progress(ProgressCallback on_percent) {
        _block_progress = std::move(on_percent);
    }
    // Set before run(). On, the waits after a restart (the reset into the
    // bootloader, a bootloader sent on, a reset) end as soon as the device's
    // port has gone, each described pause the longest it may take, and the
    // search looks again every RESTART_SEARCH_INTERVAL: what a script or a
    // station wants. Off (the window), the described pauses run in full.
    void set_restarts_end_on_events(bool on) { _restarts_end_on_events = on; }

    bool is_bootloader() const;
    bool is_essential() const;

    void run() override;

private:
    // The UID searches keep to: the binding, or during an upload by an
    // unbound worker the unit it began on. The worker's thread only.
    std::optional<Bytes> kept_to_uid() const;
    void connected_pass();
    // One search. Bound, on the port the registry knows the unit is on, if
    // any; unbound, the described search over every port. A port opened is
    // told to the registry as held.
    bool find_device();
    // The registry hears that the port held is let go.
    void let_port_go();
    // Returns with a device connected and announced, or with the link closed
    // when a stop was requested.
    void _run_connecting();
    // Settles a device just found: keeps, confirms or sends on a bootloader,
    // then announces. False when the device was sent on or could not be
    // served, and the search goes on.
    bool settle_found_device();
    UploadResult _upload_firmware(const QueuedCommand& command);
    void run_command(const QueuedCommand& command);
    // Name, UID and versions of the device on the open link.
    ProbedDevice read_info();
    // Sleeps, but wakes at once on stop(); returns whether a stop was requested.
    bool wait_stop(std::chrono::milliseconds duration);
    std::optional<QueuedCommand> take_command();
    // Emits error_message unless the loop reported the same text last time:
    // a device stuck in one fault must not raise a box every second.
    void report_loop_error(const QString& text);
    // The worker's own change of the flag, told to the switch.
    void set_bootloader_flag(bool keep);
    // The unit announced on the open link is the one bound to: a new
    // binding to it keeps the link.
    bool holds_bound_unit() const;
    // After a link failure: the link is closed, so that the next iteration
    // searches and a device that still answers is announced anew.
    void drop_link();

    // What the upload procedure asks of the supervised link.
    VelkGeneralCommands& commands() override { return *cmd; }
    bool link_open() const override { return connect->is_connect() && cmd != nullptr; }
    bool in_bootloader() const override { return is_bootloader(); }
    std::string device_name() const override { return connect->device_name(); }
    void reconnect() override { _run_connecting(); }
    void link_failed() override { drop_link(); }
    PortWatch watch_port() const override;
    bool await_restart(const PortWatch& watch, std::chrono::milliseconds longest) override;
    bool restarts_end_on_events() const override { return _restarts_end_on_events; }
    bool stop_requested() const override { return is_stop.load(); }
    bool cancel_requested() const override { return _cancel_requested.load(); }
    bool keep_in_bootloader() const override { return is_activate_bootloader.load(); }
    void set_keep_in_bootloader(bool keep) override { set_bootloader_flag(keep); }
    DeviceWorkerSignals& events() override { return *_signals; }
    const ProgressCallback& block_progress() const override { return _block_progress; }

    std::unique_ptr<DeviceWorkerSignals> _signals;
    PortRegistry& _registry;
    // The port the open link holds and its occupant then; the worker's
    // thread only. Empty while no port is held.
    std::string _held_path;
    PortOccupant _held_occupant;
    std::unique_ptr<VelkConnect> connect;
    std::unique_ptr<VelkGeneralCommands> cmd;
    std::atomic<bool> is_activate_bootloader{false};
    std::atomic<bool> is_stop{false};
    // Written under `_mutex`, so a cancel never outlives the upload it was
    // meant for; read without it by the upload.
    bool _upload_running = false;
    std::atomic<bool> _cancel_requested{false};
    // A switch flip on the GUI thread leaves its reset to the worker's thread,
    // the only one that touches the port. The reset belongs to the device
    // that was connected at the flip, not to that connection: a link lost and
    // made again before the reset went out still owes it, unless the device
    // found again already runs what the flag asks for.
    std::atomic<bool> _pending_reset{false};
    std::atomic<std::thread::id> _worker_thread{};
    // Bootloaders sent on to their application since an application last
    // answered; a switch flip starts the count again.
    std::atomic<int> _sent_to_application{0};
    std::optional<Bytes> _bound_uid;  // guarded by _mutex
    std::atomic<bool> _rebind{false};
    // Set while an unbound worker uploads: its unit; the worker's thread only.
    std::optional<Bytes> _upload_uid;
    // The UID of the unit announced on the open link; the worker's thread only.
    std::optional<Bytes> _held_uid;
    // The device on the open link has been announced (`info`); the worker's
    // thread only.
    bool _announced = false;
    double ping_elapsed_time = 0;
    QString _last_loop_error;
    ProgressCallback _block_progress;
    bool _restarts_end_on_events = false;  // set before run()

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<QueuedCommand> queue;
};

}  // namespace velk
