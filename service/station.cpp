/*
 * Flashes units as they are plugged in. Each scan() takes the registry's looks, skips answers it
 * has already handled, decides by UID whether an attempt is due and hands jobs to the fleet, whose
 * finished hook brings each result back to on_finished(). The mutex guards the bookkeeping both
 * sides share: units done, answers seen, tallies, failures and the broken-record flag. The
 * station's own event calls and record writes are made with it released, so a handler may call
 * tally() or failures().
 */
#include "service/station.h"

#include <algorithm>

#include <fmt/format.h>

#include "connect/devices.h"
#include "connect/logging.h"

namespace velk {

// The first problem found wins: a bootloader file alone gives NoFile, while a bootloader file
// beside one for every unit gives BootloaderFileWithoutNames. No value means the choice is
// consistent.
std::optional<ChoiceProblem> choice_problem(bool for_every_unit, bool by_name,
                                            bool for_bootloader) {
    if (!for_every_unit && !by_name) {
        return ChoiceProblem::NoFile;
    }
    if (for_every_unit && by_name) {
        return ChoiceProblem::EveryUnitAndByName;
    }
    if (for_bootloader && !by_name) {
        return ChoiceProblem::BootloaderFileWithoutNames;
    }
    return std::nullopt;
}

// Without named files every unit gets the same file, in its bootloader or not. With them, a
// bootloader gets only the bootloader file, since its own name says nothing of the application. A
// null result leaves the unit alone, and `why` goes into its record.
std::shared_ptr<const FirmwareFile> FirmwareChoice::pick(const ProbedDevice& device,
                                                         std::string& why) const {
    if (by_name.empty()) {
        return any;
    }
    if (device.role == FirmwareRole::Bootloader) {
        if (!bootloader) {
            why =
                "it is in its bootloader, with no application to name it; --bootloader-file "
                "chooses a file for such units";
        }
        return bootloader;
    }
    // An exact name match wins; the general file is only the fallback.
    if (const auto it = by_name.find(device.name); it != by_name.end()) {
        return it->second;
    }
    if (!any) {
        why = fmt::format("no firmware file is given for \"{}\"", device.name);
    }
    return any;
}

// fleet_ is built from options_, candidates_ and events_, so the class must declare those before
// it. The finished hook captures this, which ties the fleet's work to the station's lifetime.
Station::Station(StationOptions options, AdapterKind serial_class, PortLister candidates,
                 RecordFile* record, Events events, PortRegistry& registry)
    : options_(std::move(options)),
      record_(record),
      events_(std::move(events)),
      candidates_(std::move(candidates)),
      serial_class_(serial_class),
      registry_(registry),
      fleet_(
          serial_class_, candidates_, options_.search_limit,
          Fleet::Hooks{.progress = events_.progress,
                       .finished = [this](const UnitOutcome& outcome) { on_finished(outcome); }}) {}

// Waits for the running units because their finished hook still uses this object's members.
Station::~Station() {
    fleet_.interrupt();
    fleet_.wait();
}

// Call with mutex_ held, as it reads done_. A running unit is never due, however long its restarts
// keep it away. With a replug_gap of 5 s, a unit last seen 3 s ago gives Nothing; after 8 s a
// failed one gives Attempt, and a passed one AlreadyPassed unless `repeat` is set.
Station::Due Station::due(const Bytes& uid, std::chrono::steady_clock::time_point now) const {
    if (fleet_.is_running(uid)) {
        return Due::Nothing;
    }
    const auto done = done_.find(uid);
    if (done == done_.end()) {
        return Due::Attempt;
    }
    // Seen again after an absence longer than a restart: unplugged and
    // plugged in again. Every plug-in is answered: a unit whose attempt
    // failed (or that was left alone) is tried again, as its line told the
    // operator to; one that passed is flashed again only with `repeat`.
    if (now - done->second.seen <= options_.replug_gap) {
        return Due::Nothing;
    }
    return !done->second.passed || options_.repeat ? Due::Attempt : Due::AlreadyPassed;
}

// Returns how many uploads it started. Absence is measured between calls, so it has to be called
// regularly. Once a record write has failed, later scans start nothing, so no unit is flashed
// without a line to show for it.
int Station::scan() {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex_);
        if (record_broken_) {
            return 0;
        }
    }
    // Who is on each port now, read without opening it; a new occupant, or
    // a silent one whose back-off is over, asked (by the registry, once for
    // everyone in the process; a port a unit's worker holds is not opened,
    // and one another program holds is asked again at a later look, never
    // taken).
    const std::vector<PortLook> looks = registry_.look(candidates_(), serial_class_);
    std::vector<ProbedDevice> to_answer;
    std::vector<Bytes> gone;
    {
        const std::lock_guard lock(mutex_);
        // Built anew on each scan, so ports that are gone or have no answer drop out of the map.
        std::map<std::string, std::uint64_t> seen;
        for (const PortLook& look : looks) {
            const std::string& path = look.port.port_obj.path;
            if (!look.answer) {
                continue;
            }
            seen[path] = look.answer_serial;
            const auto before = answers_seen_.find(path);
            // An unchanged serial means this answer was dealt with in an earlier scan; only the
            // time the unit was last seen moves on.
            if (before != answers_seen_.end() && before->second == look.answer_serial) {
                // The same occupant, as it was: a unit that stays keeps its
                // place among the done ones.
                if (const auto done = done_.find(look.answer->uid);
                    look.answer->state == ProbeState::Velk && done != done_.end()) {
                    done->second.seen = now;
                    done->second.gone = false;
                }
                continue;
            }
            ProbedDevice device = *look.answer;
            device.port = look.port;
            // Units are tracked by UID, so an answer without one cannot be followed. Its serial is
            // already noted, so it is logged once per answer and not once per scan.
            if (device.state != ProbeState::Velk || device.uid.empty()) {
                if (answer_stands(device)) {
                    logger()->info("{}: {} ({})", path, probe_state_name(device.state),
                                   device.problem);
                } else {
                    logger()->info("{}: {} ({}); asked again in {} ms", path,
                                   probe_state_name(device.state), device.problem,
                                   look.retry_in.count());
                }
                continue;
            }
            to_answer.push_back(std::move(device));
        }
        answers_seen_ = std::move(seen);
        for (auto& [uid, answered] : done_) {
            // The flag makes an absence reported once. If on_finished() set `seen` after this scan
            // began, the difference is negative and the unit counts as present. A unit back with a
            // new answer still has its old time here, so its absence is reported before its return
            // is handled.
            if (!answered.gone && now - answered.seen > options_.replug_gap &&
                !fleet_.is_running(uid)) {
                answered.gone = true;
                gone.push_back(uid);
            }
        }
    }
    if (events_.gone) {
        for (const Bytes& uid : gone) {
            events_.gone(uid);
        }
    }

    int started = 0;
    for (const ProbedDevice& device : to_answer) {
        std::shared_ptr<const FirmwareFile> firmware;
        std::string why;
        Due answer = Due::Nothing;
        {
            const std::lock_guard lock(mutex_);
            // Must come before the entry is touched: the next lines create it and set its time to
            // now, after which due() would see no gap and answer Nothing.
            answer = due(device.uid, now);
            Answered& answered = done_[device.uid];
            answered.seen = now;
            answered.gone = false;
            if (answer == Due::Attempt) {
                // Counts as not passed until on_finished() says otherwise, so a unit left alone
                // here is tried again at its next plug-in.
                answered.passed = false;
                firmware = options_.firmware.pick(device, why);
                if (!firmware) {
                    ++tally_[device.name].left;
                    failures_.push_back(FailureKind::WrongDevice);
                }
            }
        }
        if (answer == Due::AlreadyPassed && events_.already_passed) {
            events_.already_passed(device);
        }
        if (answer != Due::Attempt) {
            continue;
        }
        if (!firmware) {
            append_record(record_of_left(device, why, std::chrono::system_clock::now()));
            if (events_.left_alone) {
                events_.left_alone(device, why);
            }
            continue;
        }
        // Announced before the fleet gets the job, so that the finished event of this unit cannot
        // overtake it.
        if (events_.started) {
            events_.started(device, *firmware);
        }
        UnitJob job;
        job.device = device;
        job.firmware = firmware;
        job.skip_if_current = options_.skip_if_current;
        job.stay_in_bootloader = options_.stay_in_bootloader;
        job.write_window = options_.write_window;
        fleet_.start(std::move(job));
        ++started;
    }
    return started;
}

// Takes mutex_ itself on failure, so callers must not hold it. Without a record file it does
// nothing.
void Station::append_record(const UnitRecord& line) {
    if (record_ == nullptr) {
        return;
    }
    try {
        record_->append(line);
    } catch (const RecordError& error) {
        {
            const std::lock_guard lock(mutex_);
            record_broken_ = true;
        }
        if (events_.record_failed) {
            events_.record_failed(error.what());
        }
    }
}

// Reached through the fleet's finished hook. The record line is written before the tally changes
// and the event goes out.
void Station::on_finished(const UnitOutcome& outcome) {
    const UploadReport& report = outcome.report;
    const ProbedDevice& device = outcome.job.device;
    const Verdict verdict = verdict_of(report);
    append_record(record_of(outcome));
    {
        const std::lock_guard lock(mutex_);
        // Present at the end of its attempt: a plug-in again is told apart
        // from its own restarts by the gap that follows from here.
        done_[device.uid] = Answered{std::chrono::steady_clock::now(), verdict != Verdict::Failed};
        Tally& tally = tally_[device.name];
        switch (verdict) {
            case Verdict::Passed:
                ++tally.passed;
                break;
            case Verdict::AlreadyCurrent:
                ++tally.skipped;
                break;
            case Verdict::Failed:
                ++tally.failed;
                // The failure is read only for Failed and Refused, so verdict_of() must give these
                // two only for a report that carries one.
                failures_.push_back(report.failure->kind);
                break;
            case Verdict::Refused:
                ++tally.refused;
                failures_.push_back(report.failure->kind);
                break;
        }
    }
    if (events_.finished) {
        events_.finished(outcome, verdict);
    }
}

bool Station::record_broken() const {
    const std::lock_guard lock(mutex_);
    return record_broken_;
}

// A copy, so the caller can go through it while further units finish.
std::map<std::string, Tally> Station::tally() const {
    const std::lock_guard lock(mutex_);
    return tally_;
}

// One entry for each attempt that failed or was refused and each unit left without a file, in the
// order they were noted.
std::vector<FailureKind> Station::failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace velk
