#include "service/link_test.h"

#include <fmt/format.h>

namespace velk {

namespace {

FirmwareLink measure(Session& session, int echoes, int burst) {
    VelkConnect& link = session.commands().connect;
    FirmwareLink measured;
    measured.trip = measure_round_trip(link, echoes);
    measured.burst = echo_burst(link, burst);
    return measured;
}

}  // namespace

LinkTestReport run_link_test(Session& session, int echoes, int burst,
                             const std::function<void(const std::string&)>& note) {
    const auto tell = [&note](const std::string& text) {
        if (note) {
            note(text);
        }
    };
    LinkTestReport report;
    const std::string name = session.device_name();
    report.began_in_bootloader = session.in_bootloader();
    // The other firmware, then back to the first.
    if (report.began_in_bootloader) {
        report.bootloader = measure(session, echoes, burst);
        session.enter_bootloader();  // confirmed, so that it stays meanwhile
        tell("Starting the application");
        session.go_to_app();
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

}  // namespace velk
