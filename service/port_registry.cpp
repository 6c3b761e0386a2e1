#include "service/port_registry.h"

#include <algorithm>

#include "connect/connect.h"
#include "connect/logging.h"
#include "connect/timing.h"
#include "service/timing.h"

namespace velk {

namespace {

bool is_unit(const std::optional<ProbedDevice>& answer, const Bytes& uid) {
    return answer && answer->state == ProbeState::Velk && answer->uid == uid;
}

}  // namespace

PortRegistry& PortRegistry::process() {
    static PortRegistry registry;
    return registry;
}

std::vector<std::pair<PortInfo, PortOccupant>> PortRegistry::listed(
    const std::vector<PortInfo>& candidates) {
    std::vector<std::pair<PortInfo, PortOccupant>> ports;
    for (const PortInfo& port : candidates) {
        if (!is_velk_port(port)) {
            continue;
        }
        // Gone again since it was listed: not a port this time.
        if (auto occupant = port_occupant(port.port_obj.path)) {
            ports.emplace_back(port, std::move(*occupant));
        }
    }
    return ports;
}

void PortRegistry::Entry::seat(const PortOccupant& newcomer) {
    // Another device sits behind the name (a restart, a replug, a swap):
    // nothing known of the one before holds for it, and a worker's hold was
    // on the node that went away. A question under way still ends (and is
    // then dropped as the old occupant's).
    Entry fresh;
    fresh.port = port;
    fresh.occupant = newcomer;
    fresh.probing = probing;
    *this = std::move(fresh);
}

void PortRegistry::take_answer(Entry& entry, const ProbedDevice& device) {
    entry.refused.reset();
    entry.answer = device;
    entry.answer_serial = ++serial_;
    entry.stands = answer_stands(device);
}

bool PortRegistry::update(const PortInfo& port, const PortOccupant& occupant, Clock::time_point now,
                          bool claim) {
    Entry& entry = entries_[port.port_obj.path];
    entry.port = port;
    if (entry.occupant != occupant) {
        entry.seat(occupant);
    }
    if (entry.held || entry.probing) {
        return false;
    }
    bool ask = false;
    if (entry.refused) {
        ask = now >= entry.refused_retry;
    } else if (!entry.answer) {
        ask = true;
    } else {
        ask = !entry.stands && entry.retry.due(now);
    }
    entry.probing = claim && ask;
    return ask;
}

void PortRegistry::record(const Claim& claim, const ProbedDevice& device) {
    {
        const std::lock_guard lock(mutex_);
        Entry& entry = entries_[claim.port.port_obj.path];
        entry.probing = false;
        // An answer belongs to the occupant that gave it; one that has
        // left since is asked about no more.
        if (entry.occupant == claim.occupant) {
            const auto now = Clock::now();
            if (device.state == ProbeState::Busy || device.state == ProbeState::Unavailable) {
                entry.refused = device;
                entry.refused_retry = now + timing::REFUSED_RETRY;
            } else {
                take_answer(entry, device);
                if (entry.stands) {
                    entry.retry = {};
                } else {
                    entry.retry.missed(now);
                }
            }
        }
    }
    answered_.notify_all();
}

PortLook PortRegistry::view(const Entry& entry) {
    PortLook look;
    look.port = entry.port;
    look.occupant = entry.occupant.value_or(PortOccupant{});
    look.answer = entry.answer;
    look.answer_serial = entry.answer_serial;
    look.refused = entry.refused;
    look.held = entry.held;
    if (entry.answer && !entry.stands) {
        look.retry_in = entry.retry.wait();
    }
    return look;
}

std::vector<PortLook> PortRegistry::look(const std::vector<PortInfo>& candidates,
                                         AdapterKind serial_class) {
    const auto ports = listed(candidates);
    std::vector<Claim> claims;
    {
        const std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& [port, occupant] : ports) {
            if (update(port, occupant, now, /*claim=*/true)) {
                claims.push_back({port, occupant});
                ++probes_;
            }
        }
    }
    for (const Claim& claim : claims) {
        record(claim, probe_devices({claim.port}, serial_class).front());
    }
    std::vector<PortLook> looks;
    looks.reserve(ports.size());
    const std::lock_guard lock(mutex_);
    for (const auto& entry : ports) {
        looks.push_back(view(entries_.at(entry.first.port_obj.path)));
    }
    return looks;
}

std::optional<PortInfo> PortRegistry::locate(const Bytes& uid,
                                             const std::vector<PortInfo>& candidates,
                                             AdapterKind serial_class) {
    const auto ports = listed(candidates);
    // Another thread's question is waited for at most this long (a probe
    // takes a few read timeouts at worst).
    const auto deadline = Clock::now() + 3 * timing::READ_TIMEOUT;
    std::unique_lock lock(mutex_);
    while (true) {
        const auto now = Clock::now();
        std::optional<Claim> claim;
        bool others_asking = false;
        for (const auto& [port, occupant] : ports) {
            const bool due = update(port, occupant, now, /*claim=*/false);
            const Entry& entry = entries_.at(port.port_obj.path);
            if (entry.occupant != occupant) {
                continue;
            }
            if (!entry.held && is_unit(entry.answer, uid)) {
                return entry.port;
            }
            others_asking = others_asking || entry.probing;
            if (due && !claim) {
                claim = Claim{port, occupant};
            }
        }
        if (claim) {
            // One port at a time: several workers looking at once each ask
            // another port, and each answer is there for all of them.
            entries_.at(claim->port.port_obj.path).probing = true;
            ++probes_;
            lock.unlock();
            record(*claim, probe_devices({claim->port}, serial_class).front());
            lock.lock();
            continue;
        }
        if (!others_asking || now >= deadline) {
            return std::nullopt;
        }
        answered_.wait_until(lock, deadline);
    }
}

void PortRegistry::hold(const std::string& path, const PortOccupant& occupant) {
    // The holder read the occupant before it opened the port. When the name
    // names another node now (another unit's restart re-pointed it
    // meanwhile), the hold is on a node that no longer sits there: what it
    // finds must not be taken for the newcomer's answer, and the newcomer
    // is to be asked.
    if (port_occupant(path) != occupant) {
        return;
    }
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[path];
    if (entry.occupant != occupant) {
        entry.seat(occupant);
    }
    entry.held = true;
}

void PortRegistry::found(const std::string& path, const PortOccupant& occupant,
                         const ProbedDevice& device) {
    {
        const std::lock_guard lock(mutex_);
        Entry& entry = entries_[path];
        if (entry.occupant != occupant) {
            return;  // another device is there already: its answer is to come
        }
        take_answer(entry, device);
        entry.retry = {};
    }
    answered_.notify_all();
}

void PortRegistry::release(const std::string& path, const PortOccupant& occupant) {
    const std::lock_guard lock(mutex_);
    // Another worker may hold the node that took the name since.
    if (const auto entry = entries_.find(path);
        entry != entries_.end() && entry->second.occupant == occupant) {
        entry->second.held = false;
    }
}

void PortRegistry::forget(const std::string& path) {
    const std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(path); entry != entries_.end()) {
        entry->second.answer.reset();
        entry->second.stands = false;
        entry->second.retry = {};
        entry->second.refused.reset();
    }
}

std::uint64_t PortRegistry::probes() const {
    const std::lock_guard lock(mutex_);
    return probes_;
}

}  // namespace velk
