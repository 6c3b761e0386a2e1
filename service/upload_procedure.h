// One firmware upload, as a sequence of explicit steps: read the file, bring
// the device into its bootloader, erase, write, have the device check the
// digest, send it back to its application. It runs on the worker's thread,
// on the link the worker supervises, and asks of the worker only what
// UploadLink offers; the link's search, echo and queue stay the worker's.
#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <string>

#include "connect/bootloader.h"
#include "connect/commands.h"
#include "connect/firmware_file.h"
#include "connect/output.h"
#include "service/port_watch.h"
#include "service/worker_signals.h"

namespace velk {

// What the upload needs of the link's supervisor.
class UploadLink {
public:
    virtual ~UploadLink() = default;

    // The command set of the device on the open link; only with the link open.
    virtual VelkGeneralCommands& commands() = 0;
    virtual bool link_open() const = 0;
    virtual bool in_bootloader() const = 0;
    virtual std::string device_name() const = 0;
    // Searches until a device is connected and announced, or a stop or a
    // cancel ends the search with the link closed.
    virtual void reconnect() = 0;
    // After a link failure: closed, so the supervisor searches again.
    virtual void link_failed() = 0;
    // Who is behind the link's port now: taken before a request that
    // restarts the device.
    virtual PortWatch watch_port() const = 0;
    // After a restart: until the watched port's occupant has gone (or, where
    // waits end on events is off, the whole `longest`), waking at once on a
    // stop; whether a stop was requested.
    virtual bool await_restart(const PortWatch& watch, std::chrono::milliseconds longest) = 0;
    // Waits end on the port's restart, not on the described pauses.
    virtual bool restarts_end_on_events() const = 0;
    virtual bool stop_requested() const = 0;
    virtual bool cancel_requested() const = 0;
    virtual bool keep_in_bootloader() const = 0;
    // The flag changed by the upload itself, told to the switch.
    virtual void set_keep_in_bootloader(bool keep) = 0;
    // The described switch: the flag, and a reset of the device on the link.
    virtual void activate_bootloader(bool activate) = 0;
    virtual DeviceWorkerSignals& events() = 0;
    virtual const ProgressCallback& block_progress() const = 0;
};

class UploadProcedure {
public:
    // Each step names what it does next; the procedure is at exactly one.
    enum class Step {
        ReadFile,             // read and check the file before the device is touched
        EnterBootloader,      // an application is reset into its bootloader
        AwaitBootloader,      // the device is searched for until its bootloader answers
        CheckRelease,         // in the bootloader: the release's bootloader check
        CheckCurrent,         // with skip-if-current: the digest of what the device holds
        Erase,                //
        Write,                //
        Verify,               // the device's digest against the file's
        ReturnToApplication,  // unless the switch keeps the device in its bootloader
        Finished,
    };

    // The upload proper is over; the window shows it at 100%, and the typed
    // progress says the App stage begins.
    static inline const QString PROGRESS_FIRMWARE_DONE = QStringLiteral("Upload done");
    static inline const QString MESSAGE_UPDATED = QStringLiteral("Firmware updated successfully.");
    static inline const QString MESSAGE_MISMATCH = QStringLiteral("Firmware checksum mismatch!");
    static inline const QString MESSAGE_ALREADY_CURRENT =
        QStringLiteral("The device's firmware is already up to date.");

    // `firmware` null: read `path` in the first step.
    // `write_window`: block writes in flight at once (see FlashWriter), or
    // WRITE_WINDOW_AUTO: chosen by an echo burst in the bootloader before the
    // erase.
    UploadProcedure(UploadLink& link, QString path, std::shared_ptr<const FirmwareFile> firmware,
                    bool skip_if_current, int write_window = DEFAULT_WRITE_WINDOW);

    // Runs every step; how it ended, whatever it was.
    UploadResult run();

private:
    Step read_file();
    Step enter_bootloader();
    Step await_bootloader();
    // Before the reset: the release against the unit as found.
    void check_release_on_unit();
    Step check_release_in_bootloader();
    Step check_current();
    Step erase();
    Step write();
    Step verify();
    Step return_to_application();
    Step step(Step current);

    VelkBootloaderCommands& bootloader();
    void check_cancel() const;
    // Where the writer stands, into the result.
    void note_written(const FlashWriter& writer);
    UploadResult cancelled();
    // The described text and percentage, then the typed progress.
    void emit_progress(UploadStage stage, int percent);
    // "Upload done" at 100%: the App stage begins.
    void emit_upload_done();

    UploadLink& link_;
    std::shared_ptr<const FirmwareFile> firmware_;
    const bool skip_if_current_;
    int write_window_;  // WRITE_WINDOW_AUTO until the burst has chosen
    // The burst broke the protocol: one block at a time from the start.
    bool probe_fell_back_ = false;
    UploadResult result_;
    // Decided as the upload begins, from the switch as it stands then.
    bool return_to_application_ = false;
    bool already_current_ = false;
    bool found_in_application_ = false;
    // A refusal found in the bootloader, reported once the unit is back
    // where it was found.
    std::optional<Failure> refusal_;
};

}  // namespace velk
