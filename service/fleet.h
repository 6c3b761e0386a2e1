// Several units flashed at once: one thread and one device worker per unit,
// each worker bound to its unit's UID, so that port names that shift while
// the units restart never send an image to the wrong board.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "connect/identity.h"
#include "service/upload_run.h"

namespace velk {

struct UnitJob {
    ProbedDevice device;  // as found: port, name, UID, versions before
    std::shared_ptr<const FirmwareFile> firmware;
    bool stay_in_bootloader = false;
    bool skip_if_current = false;
    int write_window = DEFAULT_TOOL_WRITE_WINDOW;  // block writes in flight at once
};

struct UnitOutcome {
    UnitJob job;
    UploadReport report;
    std::chrono::system_clock::time_point started;
};

// How a unit's attempt ended, for the tally, the record and the display.
// Refused: the release policy refused it; nothing was erased.
enum class Verdict { Passed, AlreadyCurrent, Failed, Refused };

Verdict verdict_of(const UploadReport& report);

// One unit's whole attempt through the upload run, timed from its start:
// what the record line and the verdict are made of. A single device and each
// unit of a fleet or the station go through here alike.
UnitOutcome flash_unit(const UnitJob& job, std::unique_ptr<VelkConnect> link,
                       std::chrono::milliseconds search_limit, const UploadHooks& hooks);

class Fleet {
public:
    struct Hooks {
        // Called on the unit's own thread; must be thread-safe and not throw.
        std::function<void(const UnitJob& job, const UploadProgress& progress)> progress;
        // Called on the unit's own thread once its upload has ended.
        std::function<void(const UnitOutcome& outcome)> finished;
    };

    // `candidates` lists the ports a unit may come back on (all Velk ports,
    // or the --port paths); `search_limit` as for one upload.
    Fleet(AdapterKind serial_class, PortLister candidates, std::chrono::milliseconds search_limit,
          Hooks hooks);
    // Interrupts what still runs and waits for it.
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    void start(UnitJob job);
    std::size_t running() const;
    bool is_running(const Bytes& uid) const;
    // Every running upload stops cleanly, through its worker.
    void interrupt();
    // Returns once no upload runs.
    void wait();

private:
    struct Unit {
        Bytes uid;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // Joins the threads of units that have finished.
    void reap();

    const AdapterKind serial_class_;
    const PortLister candidates_;
    const std::chrono::milliseconds search_limit_;
    const Hooks hooks_;
    std::atomic<bool> interrupted_{false};
    mutable std::mutex mutex_;
    std::list<Unit> units_;
};

}  // namespace velk
