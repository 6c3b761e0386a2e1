#include "service/port_watch.h"

#include <algorithm>
#include <utility>

#include "service/timing.h"

namespace velk {

PortWatch::PortWatch(std::string path) : path_(std::move(path)) {
    if (!path_.empty()) {
        occupant_ = port_occupant(path_);
    }
}

bool PortWatch::restarted() const {
    // Without a path (a scripted link) the port cannot tell: the caller's
    // longest wait decides. A port already gone at the start has restarted
    // once something is there again.
    return !path_.empty() && port_occupant(path_) != occupant_;
}

bool PortWatch::await_restart(std::chrono::milliseconds longest,
                              const std::function<bool(std::chrono::milliseconds)>& sleep) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + longest;
    while (!restarted()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return false;
        }
        if (sleep(std::min(left, timing::RESTART_POLL))) {
            return true;
        }
    }
    return false;
}

}  // namespace velk
