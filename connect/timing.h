// Every timing the link, the command sets and the worker rely on, in one
// place and with its unit in its type.
#pragma once

#include <chrono>

namespace velk::timing {

using namespace std::chrono_literals;

// Read timeout of an open port: each field of a reply must arrive within it.
inline constexpr std::chrono::milliseconds READ_TIMEOUT = 1s;
// Default limit of receive_wait (the erase is the one long operation).
inline constexpr std::chrono::milliseconds RECEIVE_WAIT_LIMIT = 30s;
inline constexpr std::chrono::milliseconds RECEIVE_WAIT_POLL = 10ms;
// After an exchange that needed a repeat, the device may still be answering
// the earlier copies; their replies are discarded until the input has been
// quiet this long, so they cannot pass for the next exchange's reply.
inline constexpr std::chrono::milliseconds LATE_REPLY_GRACE = 50ms;
// After a broken reply, how long the rest of it is given to arrive and be
// discarded before the next frame may start.
inline constexpr std::chrono::milliseconds BROKEN_REPLY_GRACE = 50ms;
// A write the port has not taken within this long is a dead port, not a slow
// one: USB and pseudo-terminal writes complete at once unless nobody reads.
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT = 5s;

// Worker.
inline constexpr std::chrono::milliseconds PING_INTERVAL = 1s;
inline constexpr std::chrono::milliseconds CONNECTED_PASS_SLEEP = 100ms;
inline constexpr std::chrono::milliseconds SEARCH_INTERVAL = 1s;
inline constexpr std::chrono::milliseconds AFTER_RESET_SLEEP = 1s;
inline constexpr std::chrono::milliseconds AFTER_GO_TO_APP_SLEEP = 2s;

}  // namespace velk::timing
