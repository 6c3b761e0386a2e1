/*
 * Declares the emulator's command line with CLI11 and turns the parsed result into one SimOptions
 * per device. The constructor binds each option to a member and attaches checks that refuse bad
 * text during parsing. After a successful parse, options() converts those members into typed
 * settings and relies on the checks having run, since it dereferences the parse results untested.
 * devices() calls options() once and copies the result for each device, giving every copy its own
 * link, trace file and UID. The same small parsers serve both the checks and the conversion, so
 * the two agree on what is valid.
 */
#include "sim/sim_command_line.h"

#include <charconv>

#include <fmt/format.h>

#include "connect/protocol.h"
#include "service/usage_words.h"
#include "sim/device_model.h"
#include "sim/link_swap.h"

namespace velk::sim {

namespace {

// The highest command code CMD may name; its range is 0 to 65535.
constexpr long long MAX_COMMAND = 0xFFFF;

// Takes only a whole decimal number in range. from_chars skips no spaces and accepts no '+',
// reports overflow as an error, and stops at the first foreign character: "12x" leaves `ptr` at
// the x, not at the end, and is refused.
std::optional<long long> parse_number(std::string_view text, long long low, long long high) {
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Exactly UID_SIZE bytes of hexadecimal, either case, as `velk info` shows
// a UID; ':' or '-' between bytes are allowed.
std::optional<Bytes> parse_uid(std::string_view text) {
    Bytes uid;
    // The first digit of a byte waits here for its second; -1 means none is waiting.
    int high = -1;
    for (const char c : text) {
        if (c == ':' || c == '-') {
            continue;
        }
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            // Two digits make a byte: for "4f", 4 * 16 + 15 = 79, which is 0x4F.
            uid.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit still waiting means an odd number of digits, so the text is refused even when enough
    // whole bytes came before it.
    if (high >= 0 || uid.size() != UID_SIZE) {
        return std::nullopt;
    }
    return uid;
}

// One parsed CMD=VALUE. The value stays a long long so that the same struct serves milliseconds,
// counts and codes; pairs() narrows it.
struct Pair {
    int command;
    long long value;
};

// "CMD=VALUE" with CMD a command code and VALUE within [low, high].
std::optional<Pair> parse_pair(std::string_view text, long long low, long long high) {
    // Splits at the first '='. A second one stays in the value, where parse_number() refuses it:
    // "5=1=2" gives the value "1=2".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const auto command = parse_number(text.substr(0, equals), 0, MAX_COMMAND);
    const auto value = parse_number(text.substr(equals + 1), low, high);
    if (!command || !value) {
        return std::nullopt;
    }
    return Pair{static_cast<int>(*command), *value};
}

// Builds the check for a CMD=VALUE option. CLI11 reads an empty string as accepted and any other
// as the error to show. The lambda captures by value because it runs during parsing, long after
// this function's arguments are gone.
CLI::Validator pair_validator(long long low, long long high, const std::string& what) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_pair(text, low, high)) {
                return {};
            }
            return "expected CMD=" + what + " with CMD 0..65535 and " + what + " " +
                   std::to_string(low) + ".." + std::to_string(high) + ", got '" + text + "'";
        },
        "CMD=" + what);
}

// Converts checked items into a map by command code. The parse result is dereferenced untested, so
// `low` and `high` must admit everything the option's own pair_validator() admits. A command given
// twice keeps its last value: "8=10" then "8=20" leaves 20. No items give an empty map.
template <typename Value, typename Convert>
std::map<int, Value> pairs(const std::vector<std::string>& items, long long low, long long high,
                           Convert convert) {
    std::map<int, Value> out;
    for (const auto& item : items) {
        const auto pair = parse_pair(item, low, high);
        out[pair->command] = convert(pair->value);
    }
    return out;
}

// "1.2.3": N dot-separated numbers of 0 to 65535; no value for anything else.
template <std::size_t N>
std::optional<std::array<int, N>> version_numbers(const std::string& text) {
    std::array<int, N> numbers{};
    std::size_t position = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t end = i + 1 < N ? text.find('.', position) : text.size();
        // Refuses a missing dot (too few parts), an empty part as in "1..3", and more than five
        // characters. That length limit also keeps std::stoi from overflowing, as 99999 is the
        // largest number it can meet.
        if (end == std::string::npos || end == position || end - position > 5) {
            return std::nullopt;
        }
        const std::string part = text.substr(position, end - position);
        // std::stoi alone would accept a sign, leading spaces or trailing text, so only digits get
        // past here.
        if (part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers[i] = std::stoi(part);
        // Five digits can still exceed 16 bits: 65535 passes, 65536 does not.
        if (numbers[i] > 0xFFFF) {
            return std::nullopt;
        }
        position = end + 1;
    }
    return numbers;
}

// Chooses the template instance at run time, since its size must be a constant. Any count other
// than 3 is checked as four numbers, so `parts` must be 3 or 4 for the message to match the check.
CLI::Validator version_check(std::size_t parts) {
    return CLI::Validator(
        [parts](std::string& text) -> std::string {
            const bool ok = parts == 3 ? version_numbers<3>(text).has_value()
                                       : version_numbers<4>(text).has_value();
            return ok ? std::string()
                      : fmt::format("expected {} numbers separated by dots, got '{}'", parts, text);
        },
        "");
}

}  // namespace

// Lists the protocol's commands with the roles that answer them, in table order. The list is built
// on the first call and kept for the life of the program, so the returned reference stays valid.
// The help text draws on it, so a command added to the table appears there without a change here.
const std::vector<CommandCode>& command_codes() {
    static const std::vector<CommandCode> codes = [] {
        std::vector<CommandCode> out;
        for (const protocol::Command& command : protocol::COMMAND_TABLE) {
            // No default case: a new AnsweredBy value needs its own case, or its commands are left
            // out of the list.
            switch (command.answered_by) {
                case protocol::AnsweredBy::All:
                    out.push_back({command.code, "all"});
                    break;
                case protocol::AnsweredBy::Application:
                    out.push_back({command.code, "tank, unit"});
                    break;
                case protocol::AnsweredBy::Bootloader:
                    out.push_back({command.code, "bootloader"});
                    break;
            }
        }
        return out;
    }();
    return codes;
}

std::string command_codes_help() {
    std::string text = "Command codes for CMD (answered in):\n";
    for (const auto& code : command_codes()) {
        // Pads the code to 6 columns and the title to 28 so that the roles line up.
        text += fmt::format("  {:<6}{:<28}{}\n", code.code, protocol::command_title(code.code),
                            code.roles);
    }
    return text;
}

// Formats one event for standard output. An empty `udc` selects the link form: present, port
// "/dev/pts/4" and link "unit-1" give "port /dev/pts/4 link unit-1". With a UDC named, the link is
// not used. Scripts may read these lines, and the footer below documents them, so change both
// together.
std::string presence_line(const PresenceChange& change, const std::string& udc) {
    return fmt::format("{} {} {} {}", change.present ? "port" : "gone", change.port,
                       udc.empty() ? "link" : "udc", udc.empty() ? change.link : udc);
}

// The options write straight into this object's members and the final callback captures `this`, so
// the object must stay where it was built until parsing is done.
SimCommandLine::SimCommandLine()
    : app_("Emulated Velk device on a pseudo-terminal or a USB gadget", "velk_sim") {
    app_.formatter(command_line::help_formatter());
    const auto role_names = command_line::one_of({"bootloader", "tank", "unit"});
    app_.add_option("--role", role_, "Firmware the device starts in: bootloader, tank or unit")
        ->type_name("ROLE")
        ->check(role_names)
        ->capture_default_str();
    app_.add_option("--app", application_,
                    "Application that go-to-app starts when the role is the bootloader: tank "
                    "or unit")
        ->type_name("APP")
        ->check(command_line::one_of({"tank", "unit"}))
        ->capture_default_str();
    // Kept in a variable because --usb-gadget needs the option itself for its excludes() below.
    auto* link = app_.add_option("--link", link_,
                                 "Symlink kept pointing at the current pseudo-terminal (not with "
                                 "--usb-gadget)")
                     ->type_name("LINK");
    app_.add_flag("--usb-gadget", usb_gadget_,
                  "Serve the device side of a configfs USB gadget (CDC ACM, 0483:5740, the UID "
                  "as serial number, the firmware's name as product) instead of a "
                  "pseudo-terminal, one UDC per device in name order; a restart unbinds and "
                  "binds it again. SIGUSR1 pulls the cable, SIGUSR2 plugs it back in (the device "
                  "powers up in its application, or its bootloader after an upload cut short)")
        ->excludes(link);
    app_.add_option("--udc", controllers_,
                    "With --usb-gadget: the USB device controller to bind to (a name in "
                    "/sys/class/udc), more than once for several devices; without it, every "
                    "one in name order")
        ->type_name("UDC")
        ->needs("--usb-gadget");
    // One of the two says where the device is; CLI11 cannot require either.
    app_.final_callback([this] {
        // Runs once parsing is over, when both values are known. An empty LINK counts as none
        // given. Both together are already refused by excludes(), so exactly one remains.
        if (link_.empty() && !usb_gadget_) {
            throw CLI::RequiredError("--link or --usb-gadget");
        }
    });
    app_.add_option("--trace", trace_,
                    "Write every frame to FILE, one per line (with --count, device N's to "
                    "FILE-N)")
        ->type_name("FILE");
    // The range starts at 0, which leaves negative numbers free to mean "not given" in options().
    // The other millisecond settings of this kind work the same way.
    app_.add_option("--erase-ms", erase_ms_, "Time an erase takes before its reply (0 to 3600000)")
        ->type_name("MS")
        ->check(command_line::in_range(0, 3'600'000));
    app_.add_option("--reenumerate-ms", reenumerate_ms_,
                    "Time the device is gone on a restart (0 to 3600000)")
        ->type_name("MS")
        ->check(command_line::in_range(0, 3'600'000));
    // options() repeats these bounds when it converts the items. Widening them only here would let
    // through a value that pairs() then fails to parse.
    app_.add_option("--latency", latency_, "Delay replies to CMD by MS milliseconds")
        ->type_name("CMD=MS")
        ->check(pair_validator(0, 3'600'000, "MS"));
    app_.add_option("--late-first", late_first_,
                    "Answer the first request of CMD MS milliseconds late (an application still "
                    "starting), the later ones on time")
        ->type_name("CMD=MS")
        ->check(pair_validator(0, 3'600'000, "MS"));
    app_.add_option("--silent-first", silent_first_, "Ignore the first K requests of CMD")
        ->type_name("CMD=K")
        ->check(pair_validator(0, 1'000'000'000, "K"));
    // Replies count from 1, so options() can read anything not above 0 as "no reply chosen".
    app_.add_option("--corrupt-reply", corrupt_reply_,
                    "Send the Nth reply (from 1) with a bad checksum")
        ->type_name("N")
        ->check(command_line::in_range(1, 1'000'000'000));
    app_.add_option("--wrong-command", wrong_command_, "Answer CMD with command code CODE")
        ->type_name("CMD=CODE")
        ->check(pair_validator(0, MAX_COMMAND, "CODE"));
    app_.add_option("--error-reply", error_reply_, "Answer CMD with an error reply CODE")
        ->type_name("CMD=CODE")
        ->check(pair_validator(0, 0xFFFF, "CODE"));
    app_.add_option("--truncate", truncate_,
                    "Cut every reply to command code CMD short (CMD 0..65535, as in the table "
                    "below)")
        ->type_name("CMD")
        ->check(command_line::in_range(0, MAX_COMMAND));
    app_.add_option("--unplug-after-writes", unplug_after_writes_,
                    "Unplug for good at the first request after N block writes")
        ->type_name("N")
        ->check(command_line::in_range(0, 1'000'000'000));
    app_.add_option("--replug-ms", replug_ms_,
                    "An unplug (--unplug-after-writes, or a pulled cable) ends after MS "
                    "milliseconds: the cable is put back and the device powers up (in its "
                    "bootloader after an upload cut short)")
        ->type_name("MS")
        ->check(command_line::in_range(0, 3'600'000));
    app_.add_option("--corrupt-write", corrupt_write_,
                    "Store the Nth block write with its first byte inverted (answered as usual)")
        ->type_name("N")
        ->check(command_line::in_range(1, 1'000'000'000));
    app_.add_flag("--no-valid-app", no_valid_app_,
                  "Go-to-app brings the bootloader back: no valid application");
    // The check runs the same parser that options() uses later, so a UID accepted here is certain
    // to convert there.
    app_.add_option("--uid", uid_,
                    "The device's UID, 12 bytes in hexadecimal (24 digits), so that emulators "
                    "started apart are told apart; with --count, its last two bytes are each "
                    "device's number")
        ->type_name("HEX")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return parse_uid(text) ? std::string()
                                       : fmt::format(
                                             "expected {} bytes in hexadecimal ({} "
                                             "digits), got '{}'",
                                             UID_SIZE, 2 * UID_SIZE, text);
            },
            ""));
    // Can be repeated: the numbers collect in a list, which options() hands on unchanged.
    app_.add_option("--lose-write", lose_write_,
                    "Lose the Nth block write (from 1) on the way: not carried out, no reply "
                    "(more than once for several)")
        ->type_name("N")
        ->check(command_line::in_range(1, 1'000'000'000));
    // The USB timing model: off unless one of these is given.
    app_.add_option("--usb-frame-us", usb_frame_us_,
                    "USB bus model: replies leave only on frame boundaries US microseconds "
                    "apart (1000 for full speed)")
        ->type_name("US")
        ->check(command_line::in_range(0, 1'000'000));
    app_.add_option("--program-us", program_us_,
                    "USB bus model: each block write takes US microseconds to program before "
                    "its reply")
        ->type_name("US")
        ->check(command_line::in_range(0, 1'000'000));
    app_.add_option("--busy", busy_,
                    "USB bus model: a request that arrives while the device handles the "
                    "previous one is queued (queue: handled in order) or dropped (drop: lost "
                    "without a reply)")
        ->type_name("MODE")
        ->check(command_line::one_of({"queue", "drop"}))
        ->capture_default_str();
    // 0 is refused here, so a count of 0 can stand for "no --count" in devices(), which tells that
    // apart from --count 1.
    app_.add_option("--count", count_,
                    "Serve N devices (1 to 64), each with its own UID, on LINK-1 ... LINK-N")
        ->type_name("N")
        ->check(command_line::in_range(1, 64));
    // Needs --count because the links trade between devices of one process, and excludes the
    // gadget because a device there has no link to trade.
    app_.add_flag("--swap-links", swap_links_,
                  "With --count, not with --usb-gadget: devices 1 and 2 (3 and 4, ...) trade "
                  "links at each restart")
        ->needs("--count")
        ->excludes("--usb-gadget");
    // Checked here but stored as text; options() leaves the built-in version in place while the
    // text is empty. The three version options below follow the same pattern.
    app_.add_option("--app-version", app_version_,
                    "Software version the application reports (default 1.2.3)")
        ->type_name("MA.MI.BUILD")
        ->check(version_check(3));
    app_.add_option("--bootloader-version", bootloader_version_,
                    "Software version the bootloader reports (default 0.9.1)")
        ->type_name("MA.MI.BUILD")
        ->check(version_check(3));
    app_.add_option("--hard-version", hard_version_,
                    "Hardware version the application reports (default 5.1.0.10)")
        ->type_name("P.MA.MI.PA")
        ->check(version_check(4));
    app_.add_option("--flashed-version", flashed_version_,
                    "Software version the application reports once an image has been erased "
                    "and written (default: unchanged)")
        ->type_name("MA.MI.BUILD")
        ->check(version_check(3));
    app_.set_version_flag("--version", std::string("velk_sim ") + VELK_SIM_VERSION);
    // The command table comes first in the footer, so the "table below" that the help for
    // --truncate mentions follows the options directly.
    app_.footer(
        command_codes_help() +
        "\nStandard output:\n"
        "  port PATH link LINK  the device is up on PATH and LINK leads to it: at the "
        "start, after each restart and each replug\n"
        "  gone PATH link LINK  the device left PATH (a restart, a pulled cable); LINK "
        "is gone until the next port line\n"
        "One line per event, as it happens; on a USB gadget \"udc UDC\" stands in "
        "place of \"link LINK\". Errors go to standard error as \"velk_sim: error: "
        "...\".\n"
        "\nExit codes:\n"
        "  0  stopped by SIGINT, SIGTERM or SIGHUP (its links and gadgets removed), or --help "
        "or --version answered\n"
        "  1  could not start, and nothing left running: a link in use by another "
        "velk_sim, a path that is no symlink, no USB device controller, a trace file "
        "it cannot write\n"
        "  2  usage: bad arguments\n");
    // A refused command line is told as `velk` tells it, in the same words.
    command_line::tell_refusals_in_usage_words(app_);
}

// Call only after a successful parse. Settings not given on the command line are mostly skipped
// here, so they keep the defaults that SimOptions and Faults bring along.
SimOptions SimCommandLine::options() const {
    SimOptions options;
    // one_of() let only the listed role words through, so the results are dereferenced untested. A
    // word added to those lists must be known to parse_role() too.
    options.role = *parse_role(role_);
    options.application = *parse_role(application_);
    options.link_path = link_;
    if (!uid_.empty()) {
        // The option's check let only a whole UID through.
        options.uid = *parse_uid(uid_);
    }
    if (!trace_.empty()) {
        options.trace_file = trace_;
    }
    if (reenumerate_ms_ >= 0) {
        options.reenumerate_delay = std::chrono::milliseconds(reenumerate_ms_);
    }
    Faults& faults = options.faults;
    // 0 is a real setting, an erase that takes no time, so the test is for negative rather than
    // for zero.
    if (erase_ms_ >= 0) {
        faults.erase_duration = std::chrono::milliseconds(erase_ms_);
    }
    // The bounds repeat those of the option's pair_validator(); with equal bounds no item can fail
    // to parse here.
    faults.latency = pairs<std::chrono::milliseconds>(
        latency_, 0, 3'600'000, [](long long ms) { return std::chrono::milliseconds(ms); });
    faults.late_first = pairs<std::chrono::milliseconds>(
        late_first_, 0, 3'600'000, [](long long ms) { return std::chrono::milliseconds(ms); });
    // The cast loses nothing: the bound of 1,000,000,000 is below the 2,147,483,647 a 32-bit int
    // holds.
    faults.silent_first = pairs<int>(silent_first_, 0, 1'000'000'000,
                                     [](long long k) { return static_cast<int>(k); });
    if (corrupt_reply_ > 0) {
        faults.corrupt_checksum_reply = corrupt_reply_;
    }
    faults.wrong_command = pairs<int>(wrong_command_, 0, MAX_COMMAND,
                                      [](long long code) { return static_cast<int>(code); });
    // The bound 0xFFFF is the largest value a uint16_t holds, so no code is cut.
    faults.error_reply = pairs<std::uint16_t>(
        error_reply_, 0, 0xFFFF, [](long long code) { return static_cast<std::uint16_t>(code); });
    if (truncate_ >= 0) {
        faults.truncate_reply = truncate_;
    }
    if (unplug_after_writes_ >= 0) {
        faults.unplug_after_writes = unplug_after_writes_;
    }
    if (corrupt_write_ > 0) {
        faults.corrupt_write = corrupt_write_;
    }
    if (replug_ms_ >= 0) {
        faults.replug_after = std::chrono::milliseconds(replug_ms_);
    }
    faults.no_valid_application = no_valid_app_;
    if (!app_version_.empty()) {
        options.app_soft_version = *version_numbers<3>(app_version_);
    }
    if (!bootloader_version_.empty()) {
        options.bootloader_soft_version = *version_numbers<3>(bootloader_version_);
    }
    if (!hard_version_.empty()) {
        options.hard_version = *version_numbers<4>(hard_version_);
    }
    if (!flashed_version_.empty()) {
        options.flashed_soft_version = *version_numbers<3>(flashed_version_);
    }
    faults.lost_writes = lose_write_;
    options.bus.frame = std::chrono::microseconds(usb_frame_us_);
    options.bus.program = std::chrono::microseconds(program_us_);
    options.bus.busy = *parse_busy_mode(busy_);
    // Setting the field at all is what marks gadget mode; the options placed in it are defaults.
    if (usb_gadget_) {
        options.usb_gadget = UsbGadgetOptions{};
    }
    return options;
}

// Expands the command line into one SimOptions per device. With --count 3, link "velk" and trace
// "log" the devices get velk-1 to velk-3 and log-1 to log-3; everything else is copied from the
// shared settings except the UID's last two bytes and the link swap.
std::vector<SimOptions> SimCommandLine::devices() const {
    const SimOptions one = options();
    // Without --count the one device keeps LINK itself; with it, even one
    // device is LINK-1, as a script that counts expects.
    if (count_ == 0) {
        return {one};
    }
    std::vector<SimOptions> all;
    for (int number = 1; number <= count_; ++number) {
        SimOptions device = one;
        // Without a link, as on a USB gadget, the path stays empty rather than becoming a bare
        // "-1".
        if (!one.link_path.empty()) {
            device.link_path = one.link_path + "-" + std::to_string(number);
        }
        // A trace of its own, named as the link is: several devices on one
        // file would each truncate it and write over the others' frames.
        if (one.trace_file) {
            device.trace_file = *one.trace_file + "-" + std::to_string(number);
        }
        // The fixed UID (or --uid's) with the device's number in its last
        // bytes: distinct, and the same every run, so a script can name a unit.
        if (device.uid.empty()) {
            // Without --uid the base comes from a blank DeviceState that complete_state() fills
            // in, so the default UID is not repeated here.
            DeviceState state;
            complete_state(state);
            device.uid = state.uid;
        }
        // The number goes in high byte first, over whatever the UID held there: device 3 ends in
        // 00 03. The count stops at 64, so the high byte is 0.
        device.uid[UID_SIZE - 2] = static_cast<std::uint8_t>(number >> 8);
        device.uid[UID_SIZE - 1] = static_cast<std::uint8_t>(number);
        all.push_back(std::move(device));
    }
    if (swap_links_) {
        // Pairs neighbours: five devices give 1 with 2 and 3 with 4, while the fifth keeps its
        // link because first + 1 = 5 is no longer below the size. A single device gets no pair.
        for (std::size_t first = 0; first + 1 < all.size(); first += 2) {
            // Both devices hold the same LinkSwap, so a restart of either moves both names, and
            // shared ownership keeps it alive until the last one lets go. The slots must follow
            // the order of the constructor's links: slot 0 starts on the first, slot 1 on the
            // second.
            auto swap = std::make_shared<LinkSwap>(all[first].link_path, all[first + 1].link_path);
            all[first].link_swap = swap;
            all[first].link_swap_slot = 0;
            all[first + 1].link_swap = swap;
            all[first + 1].link_swap_slot = 1;
        }
    }
    return all;
}

}  // namespace velk::sim
