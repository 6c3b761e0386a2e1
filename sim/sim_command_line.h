// velk_sim's command line: the role, the link and one switch per fault.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/emulated_device.h"

namespace velk::sim {

// A request the emulated firmware answers, for the fault switches' help:
// the rows of the command table, with their titles.
struct CommandCode {
    int code;
    const char* roles;  // the firmwares that answer it: "all", "tank, unit", "bootloader"
};

const std::vector<CommandCode>& command_codes();
// The table of codes printed under velk_sim --help.
std::string command_codes_help();

// velk_sim's line on standard output when a device comes or goes: "port
// PATH link LINK" or "gone PATH link LINK", with "udc UDC" instead of the
// link for a USB gadget's device (`udc` not empty). PATH is the device
// side's node; the name after the key is the rest of the line, spaces and all.
std::string presence_line(const PresenceChange& change, const std::string& udc);

class SimCommandLine {
public:
    SimCommandLine();

    // Parse with app().parse(...); errors are CLI::ParseError for app().exit().
    CLI::App& app() { return app_; }
    // The options the parsed command line asks for: one device, or with
    // --count N the N devices, each with its own link ("LINK-1" ...) and UID.
    std::vector<SimOptions> devices() const;
    SimOptions options() const;
    // --count was given: each device is named by its link in the output.
    bool counted() const { return count_ > 0; }
    // --usb-gadget was given: devices() leave their UDC for
    // place_on_controllers() (usb_gadget.h) to fill in.
    bool usb_gadget() const { return usb_gadget_; }
    // --udc: the controllers to take, in order; empty: every one there is.
    const std::vector<std::string>& controllers() const { return controllers_; }

private:
    CLI::App app_;
    std::string role_ = "tank";
    std::string application_ = "tank";
    std::string link_;
    std::string trace_;
    long long erase_ms_ = -1;
    long long reenumerate_ms_ = -1;
    std::vector<std::string> latency_;
    std::vector<std::string> late_first_;
    std::vector<std::string> silent_first_;
    int corrupt_reply_ = 0;
    std::vector<std::string> wrong_command_;
    std::vector<std::string> error_reply_;
    int truncate_ = -1;
    int unplug_after_writes_ = -1;
    int corrupt_write_ = -1;
    bool no_valid_app_ = false;
    std::string uid_;  // empty: the fixed UID
    std::vector<int> lose_write_;
    long long usb_frame_us_ = 0;
    long long program_us_ = 0;
    std::string busy_ = "queue";
    int count_ = 0;  // 0: --count not given
    bool swap_links_ = false;
    bool usb_gadget_ = false;
    std::vector<std::string> controllers_;
    long long replug_ms_ = -1;
    std::string app_version_;
    std::string bootloader_version_;
    std::string hard_version_;
    std::string flashed_version_;
};

}  // namespace velk::sim
