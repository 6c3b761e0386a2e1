// The link measured in both firmwares without touching the flash: in the
// one the device runs, then, handed over through the session, in the other,
// and back to where it began. `velk link-test` and Python's link_test() both
// run it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connect/link_probe.h"
#include "service/session.h"

namespace velk {

struct FirmwareLink {
    RoundTrip trip;
    EchoBurst burst;
};

struct LinkTestReport {
    bool began_in_bootloader = false;
    std::string application;  // the application's name, as it answered
    FirmwareLink app;
    FirmwareLink bootloader;
};

inline constexpr int DEFAULT_LINK_ECHOES = 300;
inline constexpr int MAX_LINK_ECHOES = 100000;
inline constexpr int DEFAULT_LINK_BURST = 16;
inline constexpr int MAX_LINK_BURST = 1000;

// `note` is told each hand-off before it is made.
LinkTestReport run_link_test(Session& session, int echoes, int burst,
                             const std::function<void(const std::string&)>& note = {});

// One firmware's figures by the keys `velk link-test --json` and Python's
// link_test() give them: echoes, answered, median_ms, p90_ms, max_ms,
// burst_sent, burst_answered and busy ("queue" or "drop").
using LinkFigure = std::variant<int, double, std::string>;
std::vector<std::pair<std::string_view, LinkFigure>> link_figures(const FirmwareLink& link);

// "app: echo median …; burst 16/16 answered: queues; bootloader: …", in the
// order measured: the line for a bug report.
std::string describe(const LinkTestReport& report);

}  // namespace velk
