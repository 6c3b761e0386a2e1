// What a device's link does, measured without touching its flash: the echo
// round trip, and whether requests sent back to back while the device is
// busy are kept (queued) or lost (dropped). A window of block writes in
// flight only pays on a device that queues.
#pragma once

#include <optional>
#include <string>

#include "connect/connect.h"

namespace velk {

struct RoundTrip {
    int echoes = 0;    // asked
    int answered = 0;  // answered in time with their own payload
    double median_ms = 0;
    double p90_ms = 0;
    double max_ms = 0;
};

struct EchoBurst {
    int sent = 0;
    int answered = 0;  // replies that came, each with a payload of the burst
    bool queues() const { return sent > 0 && answered == sent; }
};

// `echoes` echoes one after the other, each timed from request to reply.
RoundTrip measure_round_trip(VelkConnect& link, int echoes);
// `count` echoes sent back to back, then their replies read until all came
// or the device stays silent for the read timeout.
EchoBurst echo_burst(VelkConnect& link, int count);

// Block writes in flight for `--window auto`: a burst of this many echoes in
// the bootloader, all answered, gives this window; any echo lost gives one.
inline constexpr int AUTO_WINDOW_BURST = 8;
// The window asked for as `auto`: chosen by the burst before the erase.
inline constexpr int WRITE_WINDOW_AUTO = 0;
// Where this tool picks the window itself (`velk flash`, `--all`, the
// station, Python's flash()), the burst decides. The firmware window keeps
// the described one block at a time unless its box says otherwise.
inline constexpr int DEFAULT_TOOL_WRITE_WINDOW = WRITE_WINDOW_AUTO;
int window_from_burst(const EchoBurst& burst);

// What `--window auto` chose, and from what.
struct WindowChoice {
    int window = 1;
    EchoBurst burst;  // as read, when its replies kept the rules
    // Why the burst could not be read: a reply with a bad checksum, cut
    // short, to another request or with a payload never sent. That tells
    // nothing of queueing, only that this link is not to be trusted with
    // requests in flight: one block at a time, as after a fall-back.
    std::optional<std::string> broken;
};
// The burst in the bootloader, before the erase. A port that failed (the
// link closed) is no choice at all: its error passes on, as every request's
// would. What the device still owed of a broken burst is taken off the link
// first, so the next request's reply is its own.
WindowChoice choose_write_window(VelkConnect& link);

// "median 1.02 ms, p90 1.90 ms, max 2.10 ms over 300 echoes"
std::string describe(const RoundTrip& trip);
// "16/16 answered: queues" or "1/16 answered: drops"
std::string describe(const EchoBurst& burst);

}  // namespace velk
