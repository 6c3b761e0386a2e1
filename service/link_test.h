// The link measured in both firmwares without touching the flash: in the
// one the device runs, then, handed over through the session, in the other,
// and back to where it began. `velk link-test` and Python's link_test() both
// run it.
#pragma once

#include <functional>
#include <string>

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

// `note` is told each hand-off before it is made.
LinkTestReport run_link_test(Session& session, int echoes, int burst,
                             const std::function<void(const std::string&)>& note = {});

}  // namespace velk
