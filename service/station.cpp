#include "service/station.h"

#include <algorithm>

#include <fmt/format.h>

#include "connect/devices.h"
#include "connect/logging.h"

namespace velk {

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
    if (const auto it = by_name.find(device.name); it != by_name.end()) {
        return it->second;
    }
    if (!any) {
        why = fmt::format("no firmware file is given for \"{}\"", device.name);
    }
    return any;
}

Station::Station(StationOptions options, AdapterKind serial_class, PortLister candidates,
                 RecordFile* record, Events events)
    : options_(std::move(options)),
      record_(record),
      events_(std::move(events)),
      candidates_(std::move(candidates)),
      serial_class_(serial_class),
      fleet_(
          serial_class_, candidates_, options_.search_limit,
          Fleet::Hooks{.progress = events_.progress,
                       .finished = [this](const UnitOutcome& outcome) { on_finished(outcome); }}) {}

Station::~Station() {
    fleet_.interrupt();
    fleet_.wait();
}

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

int Station::scan() {
    const auto now = std::chrono::steady_clock::now();
    // Each port with who is there now, read without opening it.
    std::vector<std::pair<PortInfo, PortOccupant>> listed;
    for (const auto& port : candidates_()) {
        if (port.vid != protocol::VELK_VID || port.pid != protocol::VELK_PID) {
            continue;
        }
        // Gone again since it was listed: not a port this time.
        if (auto occupant = port_occupant(port.port_obj.path)) {
            listed.emplace_back(port, std::move(*occupant));
        }
    }
    std::vector<PortInfo> to_probe;
    std::vector<PortOccupant> probed_occupants;
    {
        const std::lock_guard lock(mutex_);
        if (record_broken_) {
            return 0;
        }
        std::set<std::string> paths;
        for (const auto& entry : listed) {
            paths.insert(entry.first.port_obj.path);
        }
        std::erase_if(known_ports_,
                      [&](const auto& entry) { return !paths.contains(entry.first); });
        std::map<std::string, PortOccupant> fresh;
        for (const auto& [port, occupant] : listed) {
            const std::string& path = port.port_obj.path;
            if (const auto known = known_ports_.find(path); known != known_ports_.end()) {
                if (known->second.occupant == occupant) {
                    // A unit that stays keeps its place among the done ones.
                    if (const auto done = done_.find(known->second.uid); done != done_.end()) {
                        done->second.seen = now;
                    }
                    if (!known->second.stands && known->second.retry.due(now)) {
                        to_probe.push_back(port);
                        probed_occupants.push_back(occupant);
                    }
                    continue;
                }
                // Another device took the name since the last look (a unit
                // plugged in while the one there restarted, or a swap
                // between two looks): what was known of it is no more.
                logger()->info("{}: another device is there now", path);
                known_ports_.erase(known);
            }
            if (const auto seen = fresh_ports_.find(path);
                seen != fresh_ports_.end() && seen->second == occupant) {
                to_probe.push_back(port);
                probed_occupants.push_back(occupant);
            } else {
                fresh.emplace(path, occupant);
            }
        }
        fresh_ports_ = std::move(fresh);
    }

    int started = 0;
    const std::vector<ProbedDevice> probed = probe_devices(to_probe, serial_class_);
    for (std::size_t index = 0; index < probed.size(); ++index) {
        const ProbedDevice& device = probed[index];
        const std::string& path = device.port.port_obj.path;
        if (device.state == ProbeState::Busy || device.state == ProbeState::Unavailable) {
            // Held by a unit's own worker, or by another program: asked
            // again on the next scan, never taken; what was known of the
            // port stays until then.
            continue;
        }
        std::shared_ptr<const FirmwareFile> firmware;
        std::string why;
        Due answer = Due::Nothing;
        {
            const std::lock_guard lock(mutex_);
            KnownPort& known = known_ports_[path];
            known.occupant = probed_occupants[index];
            known.stands = answer_stands(device);
            known.uid = device.state == ProbeState::Velk ? device.uid : Bytes{};
            if (known.stands) {
                known.retry = {};
            } else {
                known.retry.missed(std::chrono::steady_clock::now());
            }
            if (device.state != ProbeState::Velk || device.uid.empty()) {
                if (known.stands) {
                    logger()->info("{}: {} ({})", path, probe_state_name(device.state),
                                   device.problem);
                } else {
                    logger()->info("{}: {} ({}); asked again in {} ms", path,
                                   probe_state_name(device.state), device.problem,
                                   known.retry.wait().count());
                }
                continue;
            }
            answer = due(device.uid, now);
            Answered& answered = done_[device.uid];
            answered.seen = now;
            if (answer == Due::Attempt) {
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

std::map<std::string, Tally> Station::tally() const {
    const std::lock_guard lock(mutex_);
    return tally_;
}

std::vector<FailureKind> Station::failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace velk
