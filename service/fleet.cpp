/*
 * Runs firmware uploads side by side, one thread per unit, and turns each upload's report into an
 * outcome and a verdict. A started job gets a list entry and a thread that runs the upload, passes
 * progress and the outcome to the hooks, then marks the entry done. The mutex guards the list,
 * while the done and interrupt flags are atomics. Threads are joined by a later start, by waiting
 * or by destruction.
 */
#include "service/fleet.h"

#include <algorithm>

#include "connect/devices.h"

namespace velk {

Verdict verdict_of(const UploadReport& report) {
    if (report.failure) {
        return report.failure->kind == FailureKind::ReleaseRefused ? Verdict::Refused
                                                                   : Verdict::Failed;
    }
    return report.already_current ? Verdict::AlreadyCurrent : Verdict::Passed;
}

UnitOutcome flash_unit(const UnitJob& job, std::unique_ptr<VelkConnect> link,
                       std::chrono::milliseconds search_limit, const UploadHooks& hooks) {
    UnitOutcome outcome;
    outcome.job = job;
    outcome.started = std::chrono::system_clock::now();
    UploadOptions options;
    if (!job.device.uid.empty()) {
        options.uid = job.device.uid;
    }
    options.started_in_bootloader = job.device.role == FirmwareRole::Bootloader;
    options.stay_in_bootloader = job.stay_in_bootloader;
    options.skip_if_current = job.skip_if_current;
    options.write_window = job.write_window;
    options.search_limit = search_limit;
    outcome.report = run_upload(std::move(link), job.firmware, options, hooks);
    return outcome;
}

Fleet::Fleet(AdapterKind serial_class, PortLister candidates,
             std::chrono::milliseconds search_limit, Hooks hooks)
    : serial_class_(serial_class),
      candidates_(std::move(candidates)),
      search_limit_(search_limit),
      hooks_(std::move(hooks)) {}

Fleet::~Fleet() {
    interrupt();
    wait();
}

void Fleet::start(UnitJob job) {
    // Must come before the lock: reap() takes the same non-recursive mutex.
    reap();
    const std::lock_guard lock(mutex_);
    Unit& unit = units_.emplace_back();
    unit.uid = job.device.uid;
    // The thread keeps a reference to its list node, which stays valid because std::list neither
    // moves nodes on insertion nor on splicing.
    unit.thread = std::thread([this, &unit, job = std::move(job)] {
        UploadHooks hooks;
        hooks.progress = [this, &job](const UploadProgress& progress) {
            if (hooks_.progress) {
                hooks_.progress(job, progress);
            }
        };
        hooks.interrupted = [this] { return interrupted_.load(); };
        const UnitOutcome outcome = flash_unit(
            job, std::make_unique<VelkConnect>(serial_class_, candidates_), search_limit_, hooks);
        if (hooks_.finished) {
            hooks_.finished(outcome);
        }
        // Set last, so a unit still counts as running while its finished hook executes.
        unit.done = true;
    });
}

std::size_t Fleet::running() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(units_.begin(), units_.end(), [](const Unit& unit) { return !unit.done; }));
}

bool Fleet::is_running(const Bytes& uid) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(units_.begin(), units_.end(),
                       [&](const Unit& unit) { return !unit.done && unit.uid == uid; });
}

void Fleet::interrupt() {
    // Nothing clears this flag, so units started afterwards see it too.
    interrupted_ = true;
}

void Fleet::wait() {
    std::list<Unit> all;
    {
        const std::lock_guard lock(mutex_);
        // Moved out so that the joins happen unlocked; a hook calling running() on a unit's thread
        // would otherwise deadlock.
        all.splice(all.end(), units_);
    }
    for (Unit& unit : all) {
        unit.thread.join();
    }
}

void Fleet::reap() {
    std::list<Unit> finished;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = units_.begin(); it != units_.end();) {
            // Taken before the splice, after which `it` would advance through `finished` instead.
            const auto next = std::next(it);
            if (it->done) {
                finished.splice(finished.end(), units_, it);
            }
            it = next;
        }
    }
    for (Unit& unit : finished) {
        unit.thread.join();
    }
}

}  // namespace velk
