/*
 * Measures echo times and a burst in both firmwares of one device and formats the figures.
 * run_link_test begins with whichever firmware is running, has the session switch to the other,
 * and switches back at the end. The session must already be connected, since the starting firmware
 * and name are read before anything here would open it.
 */
#include "service/link_test.h"

#include <fmt/format.h>

#include <array>

namespace velk {

namespace {

FirmwareLink measure(Session& session, int echoes, int burst) {
    // Fetched anew for each measurement, because a hand-off replaces the session's command object.
    VelkConnect& link = session.commands().connect;
    FirmwareLink measured;
    measured.trip = measure_round_trip(link, echoes);
    measured.burst = echo_burst(link, burst);
    return measured;
}

// The two firmwares' links by their keys, in the order measured: the
// firmware the device began in first.
std::array<std::pair<std::string_view, const FirmwareLink*>, 2> in_measured_order(
    const LinkTestReport& report) {
    // The pairs point into the report, so they are valid only while it lives.
    const std::pair<std::string_view, const FirmwareLink*> app{"app", &report.app};
    const std::pair<std::string_view, const FirmwareLink*> bootloader{"bootloader",
                                                                      &report.bootloader};
    if (report.began_in_bootloader) {
        return {bootloader, app};
    }
    return {app, bootloader};
}

}  // namespace

LinkTestReport run_link_test(Session& session, int echoes, int burst,
                             const std::function<void(const std::string&)>& note) {
    const auto tell = [&note](const std::string& text) {
        // note defaults to an empty function, and calling that would throw std::bad_function_call.
        if (note) {
            note(text);
        }
    };
    LinkTestReport report;
    const std::string name = session.device_name();
    // Kept from the start, because in_bootloader() changes with each hand-off.
    report.began_in_bootloader = session.in_bootloader();
    // The other firmware, then back to the first.
    if (report.began_in_bootloader) {
        // Confirmed first, so that it stays in its bootloader while it is measured.
        session.enter_bootloader();
        report.bootloader = measure(session, echoes, burst);
        tell("Starting the application");
        session.go_to_app();
        // Only now does device_name() give the application's name; name still holds the
        // bootloader's.
        report.application = session.device_name();
        report.app = measure(session, echoes, burst);
        tell("Resetting into the bootloader again");
        session.enter_bootloader();
    } else {
        report.application = name;
        report.app = measure(session, echoes, burst);
        tell(fmt::format("Resetting {} into its bootloader", name));
        session.enter_bootloader();
        report.bootloader = measure(session, echoes, burst);
        tell("Starting the application again");
        session.go_to_app();
    }
    return report;
}

std::vector<std::pair<std::string_view, LinkFigure>> link_figures(const FirmwareLink& link) {
    return {
        {"echoes", link.trip.echoes},
        {"answered", link.trip.answered},
        {"median_ms", link.trip.median_ms},
        {"p90_ms", link.trip.p90_ms},
        {"max_ms", link.trip.max_ms},
        {"burst_sent", link.burst.sent},
        {"burst_answered", link.burst.answered},
        {"busy", std::string(link.burst.queues() ? "queue" : "drop")},
    };
}

std::string describe(const LinkTestReport& report) {
    std::string line;
    for (const auto& [role, measured] : in_measured_order(report)) {
        // The separator is left out while line is empty, so a run begun in the bootloader reads
        // "bootloader: echo …; burst …; app: echo …; burst …".
        line += fmt::format("{}{}: echo {}; burst {}", line.empty() ? "" : "; ", role,
                            describe(measured->trip), describe(measured->burst));
    }
    return line;
}

}  // namespace velk
