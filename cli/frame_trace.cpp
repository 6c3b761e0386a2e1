#include "cli/frame_trace.h"

#include <fmt/format.h>

#include <ctime>

#include "connect/frame.h"

namespace velk::cli {

std::string format_frame_line(std::chrono::system_clock::time_point time, bool outgoing,
                              int command, ByteView payload) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1'000'000;
    // The codec rebuilds the exact bytes: requests are what was written, and
    // a reply reaches the trace only once its checksum has been accepted.
    const Bytes frame = build_frame(command, payload);
    return fmt::format("{:02}:{:02}:{:02}.{:06} {} {} {}", local.tm_hour, local.tm_min,
                       local.tm_sec, micros, outgoing ? '>' : '<', command, to_hex(frame, " "));
}

}  // namespace velk::cli
