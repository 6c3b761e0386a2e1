// --trace: every frame on the link, as it went over the wire, on stderr.
#pragma once

#include <chrono>
#include <string>

#include "connect/connect.h"

namespace velk::cli {

// "12:03:04.123456 > 211 0b001300...": local wall-clock time to the
// microsecond, direction (> to the device, < from it), command code, and the
// whole frame in hex.
std::string format_frame_line(std::chrono::system_clock::time_point time, bool outgoing,
                              int command, ByteView payload);

}  // namespace velk::cli
