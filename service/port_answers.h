// What a look at a port leaves known, kept by the port registry for the
// station, the window's chooser and the workers. A port is asked who is there again when its
// occupant changes (see port_occupant(): read without opening the port), and a port whose device
// did not answer is asked again after a back-off: an application still
// starting after enumeration answers late once, and is a unit all the same.
#pragma once

#include <chrono>

#include "connect/identity.h"

namespace velk {

// Whether a probe's answer stands for as long as the same occupant stays:
// a Velk unit that told its UID, or a board that answered the name request
// with a name that is none of ours. No answer at all (or a Velk unit whose
// UID was lost) does not; busy and unavailable ports were not asked.
bool answer_stands(const ProbedDevice& device);

// When to ask a port again whose device did not answer: after
// timing::UNANSWERED_RETRY_FIRST, doubling after each further silence up to
// timing::UNANSWERED_RETRY_LONGEST.
class UnansweredRetry {
public:
    using Clock = std::chrono::steady_clock;

    // A probe at `now` got no answer.
    void missed(Clock::time_point now);
    // Whether the wait since the last miss is over.
    bool due(Clock::time_point now) const { return now >= next_; }
    std::chrono::milliseconds wait() const { return wait_; }

private:
    std::chrono::milliseconds wait_{0};
    Clock::time_point next_{};
};

}  // namespace velk
