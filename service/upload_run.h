// A firmware upload run to its end from a thread of the caller's: the
// window's upload, done by the same DeviceWorker, followed through its queued
// signals in an event loop on the calling thread. `velk flash` and the Python
// module's flash() both run it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/connect.h"
#include "connect/failure.h"
#include "connect/firmware_file.h"
#include "connect/link_probe.h"
#include "service/device_worker.h"
#include "service/timing.h"

namespace velk {

struct UploadOptions {
    // The device answered as its bootloader when the upload was asked for:
    // it is confirmed and flashed there, not first sent to an application
    // that may not start.
    bool started_in_bootloader = false;
    bool stay_in_bootloader = false;
    // In the bootloader, before erasing: a unit whose digest over the file's
    // size already matches is left as it is and sent back to its application.
    bool skip_if_current = false;
    // Block writes in flight at once; one is the described stop-and-wait.
    int write_window = DEFAULT_TOOL_WRITE_WINDOW;
    // Bound to this unit: the worker connects only to the device that
    // answers with this UID, whatever its port is called after a restart.
    std::optional<Bytes> uid;
    // Longest time the device may stay unanswering (across its restarts).
    std::chrono::milliseconds search_limit = timing::DEVICE_TIMEOUT;
};

// Called on the calling thread only, never concurrently; must not throw.
struct UploadHooks {
    // Each step of the upload. The App stage reaches 100% only once the
    // device answers in its application (or, kept in its bootloader, once
    // the digest has matched): the end of the run, not the worker's "done".
    std::function<void(const UploadProgress& progress)> progress;
    // Each device the worker announces on the way (its name and software version).
    std::function<void(const std::string& name, const std::string& software_version)> device;
    // Asked between events (at least every tick); true asks the worker to
    // stop, and the run ends once it has.
    std::function<bool()> interrupted;
};

struct UploadReport {
    std::optional<Failure> failure;  // no value: verified, and the device where it should be
    bool interrupted = false;        // stopped because `interrupted` said so
    bool verified = false;           // the device's digest matched the file's
    bool already_current = false;    // verified without a write (skip_if_current)
    // Where the worker's upload ended; no value when it never began.
    std::optional<UploadStage> stage;
    std::size_t image_bytes = 0;
    std::string device;            // the name the device answered with at the end
    std::string software_version;  // "1.2.3", where the device reported one
    std::size_t bytes_written = 0;
    // Block writes in flight the write began with (0: no write began), and
    // whether it fell back to one.
    int write_window = 0;
    bool write_fell_back = false;
    Bytes device_md5;  // the device's digest, once it was asked
    double seconds = 0;
    double write_seconds = 0;
    // The release's checks against the unit, the one after the upload last.
    std::vector<ReleaseCheck> release_checks;
    // How long each stage took, in the order they ran: the restart into the
    // bootloader, the erase, the write, the check, the return.
    std::vector<std::pair<UploadStage, double>> stage_seconds;
};

// Uploads `firmware` through the device that `link` finds (closed; the
// worker opens it). Returns once the outcome is known and the device is in
// its application again (in its bootloader with `stay_in_bootloader`), or on
// a failure or an interruption with the worker stopped.
UploadReport run_upload(std::unique_ptr<VelkConnect> link,
                        std::shared_ptr<const FirmwareFile> firmware, const UploadOptions& options,
                        const UploadHooks& hooks);

}  // namespace velk
