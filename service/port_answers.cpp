#include "service/port_answers.h"

#include <algorithm>

#include "service/timing.h"

namespace velk {

bool answer_stands(const ProbedDevice& device) {
    switch (device.state) {
        case ProbeState::Velk:
            return !device.uid.empty();
        case ProbeState::NotVelk:
            // A name that is not ours is an answer; silence is not.
            return !device.name.empty();
        case ProbeState::Busy:
        case ProbeState::Unavailable:
            break;
    }
    return false;
}

void UnansweredRetry::missed(Clock::time_point now) {
    wait_ = wait_ == std::chrono::milliseconds::zero()
                ? timing::UNANSWERED_RETRY_FIRST
                : std::min(wait_ * 2, timing::UNANSWERED_RETRY_LONGEST);
    next_ = now + wait_;
}

}  // namespace velk
