// Every timing of the service layer, in one place and with its unit in its
// type; the link's and the worker's own are in connect/timing.h.
#pragma once

#include <chrono>

namespace velk::timing {

using namespace std::chrono_literals;

// How long a device may take to appear or to answer, across its restarts,
// unless the caller says otherwise (`velk --timeout`, Python's connect()).
inline constexpr std::chrono::milliseconds DEVICE_TIMEOUT = 10s;

// Choosing and following a device.
// Between two looks at the port list while waiting for a device.
inline constexpr std::chrono::milliseconds LIST_INTERVAL = 200ms;
// Between two attempts to open and ask a listed device.
inline constexpr std::chrono::milliseconds SESSION_SEARCH_INTERVAL = 200ms;
// How long a busy port is tried again before it is reported busy: another
// velk looking for its own unit by UID opens each Velk port for the length
// of one question; a program that keeps the port holds it past this.
inline constexpr std::chrono::milliseconds BUSY_GRACE = 1000ms;
// A restarted device closes its port at once, but give it a moment before
// the first search, so that the old port is not asked.
inline constexpr std::chrono::milliseconds RESTART_SETTLE = 300ms;
// A bootloader that was sent on is searched again only after this.
inline constexpr std::chrono::milliseconds AFTER_GO_TO_APP = 500ms;

// Waits that end on the port's restart (a script's upload and hand-off; the
// window keeps the described pauses): how often the port's node is looked
// at, and the search's interval once the old node has gone.
inline constexpr std::chrono::milliseconds RESTART_POLL = 10ms;
inline constexpr std::chrono::milliseconds RESTART_SEARCH_INTERVAL = 50ms;

// How often a caller waiting for the worker (an upload run, a script's call)
// looks for an interruption while nothing else happens: the delay between a
// Ctrl+C and the stop request.
inline constexpr std::chrono::milliseconds TICK = 50ms;

// A port whose device did not say who it is is asked again after the first
// wait, and after each further silence twice as long, up to the longest: an
// application still starting answers at the next try, and a board that
// never answers is asked seldom.
inline constexpr std::chrono::milliseconds UNANSWERED_RETRY_FIRST = 1s;
inline constexpr std::chrono::milliseconds UNANSWERED_RETRY_LONGEST = 4s;
// A port that was busy (another program holds it) or could not be opened is
// asked again no sooner than this: never taken, and not knocked at with
// every look.
inline constexpr std::chrono::milliseconds REFUSED_RETRY = 500ms;
// A bound worker waiting for its unit looks at the registry this often: a
// look lists the ports, reads their nodes and asks only new occupants, so
// it is cheap, and the unit is served as soon as it is back. It does so for
// as long as a restart takes, counted from the start of the search or the
// last device found; then once a second, as an unbound worker does.
inline constexpr std::chrono::milliseconds BOUND_SEARCH_INTERVAL = 100ms;
inline constexpr std::chrono::milliseconds BOUND_SEARCH_OFTEN = 5s;

// A run over several units (`flash --all`, the station, in the CLI and in
// the window): between two looks at the ports.
inline constexpr std::chrono::milliseconds FLEET_SCAN_INTERVAL = 500ms;

// The station: a unit counts as unplugged once no port has shown it for this
// long (its own restarts during an upload are shorter).
inline constexpr std::chrono::milliseconds REPLUG_GAP = 3s;

}  // namespace velk::timing
