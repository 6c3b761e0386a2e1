// One registry of ports for everything in a process that looks for units:
// the station, the window's chooser and every worker. Opening a port to ask
// who is there holds it for as long as the questions take, and a unit's own
// worker cannot open it meanwhile; with several askers each doing so, a
// restarting unit waits for others' questions. Here every port is asked once
// per occupant (see port_occupant(): a unit that restarts is a new one), by
// whoever looks first, and the answer serves all: a bound worker is handed
// the port its UID is on instead of asking each port itself, and a port a
// worker of this process holds is never opened to ask.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/identity.h"
#include "connect/interfaces/adapters.h"
#include "connect/interfaces/common.h"
#include "service/port_answers.h"

namespace velk {

// One listed port as the registry knows it after a look.
struct PortLook {
    PortInfo port;
    PortOccupant occupant;  // who is there now
    // What this occupant said when it was last asked, or what the worker
    // holding it found; no value while it has not answered (not asked yet,
    // or busy when asked).
    std::optional<ProbedDevice> answer;
    // Grows with every new answer the registry records, for any port: a
    // caller that acts once per answer tells a new one by it.
    std::uint64_t answer_serial = 0;
    // The last time the port was asked it was busy or could not be opened:
    // asked again at a later look, never taken.
    std::optional<ProbedDevice> refused;
    bool held = false;  // a worker of this process holds it (this occupant)
    // An answer that does not stand: when it is asked again.
    std::chrono::milliseconds retry_in{0};
};

class PortRegistry {
public:
    using Clock = std::chrono::steady_clock;

    // The registry the process's station, chooser and workers share.
    static PortRegistry& process();

    PortRegistry() = default;
    PortRegistry(const PortRegistry&) = delete;
    PortRegistry& operator=(const PortRegistry&) = delete;

    // One look at `candidates` (those on the Velk IDs; others are left
    // out): each port's occupant is read without opening it, and a port is
    // asked who is there when its occupant is new to the registry, when it
    // did not answer and its back-off is over, or when it was busy. Never a
    // port a worker of this process holds, nor one another thread of this
    // process is asking now. Returns the listed ports, in their order.
    std::vector<PortLook> look(const std::vector<PortInfo>& candidates, AdapterKind serial_class);

    // The port the unit with `uid` is on now, among `candidates`: a look
    // that stops asking once the unit has answered, and that waits for the
    // answers other threads are being given. No value: not there now, or on
    // a port a worker of this process holds.
    std::optional<PortInfo> locate(const Bytes& uid, const std::vector<PortInfo>& candidates,
                                   AdapterKind serial_class);

    // A worker of this process opened `path`, whose occupant was `occupant`
    // (read before the port was opened): nobody here asks it while that
    // occupant stays. Not held when another occupant sits there now.
    void hold(const std::string& path, const PortOccupant& occupant);
    // What the worker holding `path` found there: the occupant's answer.
    void found(const std::string& path, const PortOccupant& occupant, const ProbedDevice& device);
    // The worker let the port go; what it found stays known while the
    // occupant stays.
    void release(const std::string& path, const PortOccupant& occupant);
    // What was known of `path` did not hold when it was opened: it is asked
    // again at the next look.
    void forget(const std::string& path);

    // How many times a port was opened to ask who is there.
    std::uint64_t probes() const;

private:
    struct Entry {
        PortInfo port;
        std::optional<PortOccupant> occupant;  // the one `answer` and `held` belong to
        std::optional<ProbedDevice> answer;
        std::uint64_t answer_serial = 0;
        bool stands = false;
        UnansweredRetry retry;
        std::optional<ProbedDevice> refused;
        Clock::time_point refused_retry{};
        bool probing = false;
        bool held = false;

        // `newcomer` sits behind the name now.
        void seat(const PortOccupant& newcomer);
    };
    struct Claim {
        PortInfo port;
        PortOccupant occupant;
    };

    // With the lock held: the entry brought up to the occupant seen now;
    // true when it is to be asked (and with `claim`, claimed for the caller).
    bool update(const PortInfo& port, const PortOccupant& occupant, Clock::time_point now,
                bool claim);
    void record(const Claim& claim, const ProbedDevice& device);
    // With the lock held: `device` is what the entry's occupant said.
    void take_answer(Entry& entry, const ProbedDevice& device);
    static PortLook view(const Entry& entry);
    // Each port on the Velk IDs with who is on it now (read without opening
    // it); a port gone since it was listed is left out.
    static std::vector<std::pair<PortInfo, PortOccupant>> listed(
        const std::vector<PortInfo>& candidates);

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, Entry> entries_;  // by path
    std::uint64_t serial_ = 0;
    std::uint64_t probes_ = 0;
};

}  // namespace velk
