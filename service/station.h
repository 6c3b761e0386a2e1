// The production station: it watches the ports, flashes every unit that is
// plugged in (once per UID per run), records each attempt and keeps a tally
// per kind of unit. The display and Ctrl+C belong to the caller; this is the
// bookkeeping and the decisions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "service/fleet.h"
#include "service/port_answers.h"
#include "service/port_registry.h"
#include "service/timing.h"
#include "service/unit_record.h"

namespace velk {

struct FirmwareChoice {
    // FILE: for every unit when no name is mapped.
    std::shared_ptr<const FirmwareFile> any;
    // --firmware "NAME=FILE": by the application's name.
    std::map<std::string, std::shared_ptr<const FirmwareFile>, std::less<>> by_name;
    // --bootloader-file: for a unit that arrives in its bootloader while
    // files are chosen by name (it has no application to name it).
    std::shared_ptr<const FirmwareFile> bootloader;

    // The file for this unit, or no value and why it is left alone.
    std::shared_ptr<const FirmwareFile> pick(const ProbedDevice& device, std::string& why) const;
};

// What is wrong with the files chosen for a station, told before any is
// read; each front end words it in its own terms.
enum class ChoiceProblem {
    NoFile,  // neither a file for every unit nor one by application name
    // A file for units in their bootloader without files by name: with one
    // file for every unit, a unit in its bootloader gets that file.
    BootloaderFileWithoutNames,
    // A file for every unit beside files by name: which one a named unit
    // gets would be a guess.
    EveryUnitAndByName,
};
std::optional<ChoiceProblem> choice_problem(bool for_every_unit, bool by_name, bool for_bootloader);

struct StationOptions {
    FirmwareChoice firmware;
    bool repeat = false;  // a unit unplugged and plugged in again is flashed again
    bool skip_if_current = false;
    bool stay_in_bootloader = false;
    int write_window = DEFAULT_TOOL_WRITE_WINDOW;  // block writes in flight at once
    std::chrono::milliseconds search_limit = timing::DEVICE_TIMEOUT;
    // A unit counts as unplugged once no port has shown it for this long
    // (its own restarts during an upload are shorter).
    std::chrono::milliseconds replug_gap = timing::REPLUG_GAP;
};

struct Tally {
    int passed = 0;
    int failed = 0;
    int skipped = 0;  // already up to date
    int left = 0;     // left alone: no file for it
    int refused = 0;  // the release policy refused it; nothing was erased

    Tally& operator+=(const Tally& other) {
        passed += other.passed;
        failed += other.failed;
        skipped += other.skipped;
        left += other.left;
        refused += other.refused;
        return *this;
    }
};

class Station {
public:
    struct Events {
        // The station's thread.
        std::function<void(const ProbedDevice& device, const FirmwareFile& file)> started;
        // The record line is on disk before it is called.
        std::function<void(const ProbedDevice& device, const std::string& why)> left_alone;
        // A unit that passed in this run, plugged in again (without `repeat`).
        std::function<void(const ProbedDevice& device)> already_passed;
        // A unit's thread; the record line is on disk before it is called.
        std::function<void(const UnitOutcome& outcome, Verdict verdict)> finished;
        // A unit's thread.
        std::function<void(const UnitJob& job, const UploadProgress& progress)> progress;
        // The record could not be written: the station starts no more units.
        std::function<void(const std::string& error)> record_failed;
        // A unit answered in this run that no port has shown for longer
        // than a restart, and that is not being flashed: it was unplugged.
        // The station's thread, once per absence.
        std::function<void(const Bytes& uid)> gone;
    };

    // The ports are looked at through `registry`, which the units' workers
    // share: a port is asked who is there once per occupant, whoever asks.
    Station(StationOptions options, AdapterKind serial_class, PortLister candidates,
            RecordFile* record, Events events, PortRegistry& registry = PortRegistry::process());
    ~Station();

    // One look at the ports: probes those whose occupant is new (a port's
    // name is only where a unit is now: another may have taken it since the
    // last look), and those that did not answer once their back-off is
    // over; starts an upload for each unit that is due. Returns how many it
    // started.
    int scan();
    std::size_t running() const { return fleet_.running(); }
    // Asks every running upload to stop cleanly.
    void interrupt() { fleet_.interrupt(); }
    void wait() { fleet_.wait(); }
    bool record_broken() const;

    std::map<std::string, Tally> tally() const;
    // The kind of each failed attempt this run, in the order they ended
    // (a unit left alone counts as WrongDevice); the front end ranks them
    // (the CLI into its exit code).
    std::vector<FailureKind> failures() const;

private:
    // What a unit found on a port gets now.
    enum class Due { Nothing, Attempt, AlreadyPassed };
    // A unit answered in this run: when a port last showed it, and whether
    // its last attempt passed.
    struct Answered {
        std::chrono::steady_clock::time_point seen;
        bool passed = false;
        bool gone = false;  // told as gone since it was last seen
    };
    void on_finished(const UnitOutcome& outcome);
    Due due(const Bytes& uid, std::chrono::steady_clock::time_point now) const;
    // Appends a line; a record that cannot be written stops new units.
    void append_record(const UnitRecord& line);

    const StationOptions options_;
    RecordFile* const record_;
    const Events events_;
    const PortLister candidates_;
    const AdapterKind serial_class_;

    mutable std::mutex mutex_;
    PortRegistry& registry_;
    // The registry's last answer acted on, by path, while listed: each
    // answer (a new occupant's, or a silent port's when asked again) is
    // acted on once.
    std::map<std::string, std::uint64_t> answers_seen_;
    // Units answered this run, by UID.
    std::map<Bytes, Answered> done_;
    std::map<std::string, Tally> tally_;
    std::vector<FailureKind> failures_;
    bool record_broken_ = false;

    Fleet fleet_;  // last: its destructor waits for units that report into the above
};

}  // namespace velk
