// The device velk_sim would be with these switches, in this process: parsed
// by velk_sim's own command line, so that a test can ask the same device of
// the program and of the sim library.
#pragma once

#include <QStringList>

#include <string>
#include <vector>

#include "sim/sim_command_line.h"
#include "support/emulated_device.h"

namespace velk::testing {

// `velk_sim --link LINK ARGS...` with the quick restarts of the tests;
// switches it refuses are a test's fault, thrown as CLI::ParseError.
inline sim::SimOptions sim_options_of(const std::string& link, const QStringList& args) {
    std::vector<std::string> argv{"velk_sim", "--link", link};
    for (const QString& arg : args) {
        argv.push_back(arg.toStdString());
    }
    std::vector<const char*> raw;
    for (const auto& arg : argv) {
        raw.push_back(arg.c_str());
    }
    sim::SimCommandLine line;
    line.app().parse(static_cast<int>(raw.size()), raw.data());
    sim::SimOptions options = line.options();
    options.reenumerate_delay = QUICK_REENUMERATE;
    return options;
}

}  // namespace velk::testing
