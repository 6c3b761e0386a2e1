// Waits after a restart that end on what the port does instead of on the
// clock. A device that restarts takes its port with it: the node goes, and a
// new one (a new occupant) comes when the device enumerates again. Until the
// old occupant has gone, a search would only find the device on its way
// out; once it has, the search may begin at once. The described waits stay
// as the longest a wait may take, for ports whose nodes say nothing (a
// scripted link, a platform without device nodes).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "connect/interfaces/common.h"

namespace velk {

class PortWatch {
public:
    PortWatch() = default;
    // Reads who is behind `path` now; take it before the request that
    // restarts the device.
    explicit PortWatch(std::string path);

    // The occupant read at the start is gone or another is there (nothing
    // was there at the start: something is now).
    bool restarted() const;

    // Sleeps until restarted(), `longest` has passed, or `sleep` (handed the
    // time to sleep at most) says a stop was requested; returns that stop.
    bool await_restart(std::chrono::milliseconds longest,
                       const std::function<bool(std::chrono::milliseconds)>& sleep) const;

private:
    std::string path_;
    std::optional<PortOccupant> occupant_;
};

}  // namespace velk
