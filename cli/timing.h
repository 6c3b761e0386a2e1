// Every timing of the command-line tool's own, in one place and with its
// unit in its type: how often it looks and redraws. The device's and the
// service layer's are in connect/timing.h and service/timing.h.
#pragma once

#include <chrono>

namespace velk::cli::display_timing {

using namespace std::chrono_literals;

// How often a run over several units looks for Ctrl+C and finished units.
inline constexpr std::chrono::milliseconds POLL = 50ms;
// On a pipe, a progress line comes at most this often, or at each tenth of
// the way.
inline constexpr std::chrono::seconds LINE_INTERVAL = 2s;
// A terminal's spinner turns a step this often while a stage has no percentages.
inline constexpr std::chrono::milliseconds SPINNER_STEP = 125ms;

}  // namespace velk::cli::display_timing
