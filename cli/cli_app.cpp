#include "cli/cli_app.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/version.h"
#include "connect/failure.h"
#include "connect/identity.h"
#include "connect/logging.h"
#include "service/wording.h"

namespace velk::cli {

namespace {

constexpr std::uint64_t U16_MAX = 0xFFFF;
constexpr std::uint64_t U32_MAX = 0xFFFFFFFF;
constexpr double MAX_TIMEOUT_SECONDS = 3600.0;

struct Arguments {
    GlobalOptions global;
    FlashOptions flash;
    StationArgs station;
    bool no_probe = false;
    std::string file;
    std::string output;
    std::string number;
    std::string value;
    bool as_float = false;
    bool force = false;
    std::string slot;
    std::string sound_id;
    std::string address;
    std::string length;
    std::string product, major, minor, patch;
    std::vector<std::string> hw_version;  // none: read; four: write
    std::vector<std::string> help_topic;  // `velk help param get`
    // --adapter as typed; checked against the names, then read into
    // global.adapter once the command line has parsed.
    std::string adapter{adapter_kind_name(AdapterKind::PlainSerial)};
};

std::vector<std::string> adapter_names() {
    std::vector<std::string> names;
    for (const AdapterKind kind : ADAPTER_KINDS) {
        names.emplace_back(adapter_kind_name(kind));
    }
    return names;
}

struct Chosen {
    std::function<ExitCode(Context&)> run;
    std::string name;  // "flash", "param get"
};
using Action = Chosen;

CLI::App* subcommand(CLI::App& parent, const std::string& name, const std::string& description,
                     Action& action, std::function<ExitCode(Context&)> handler) {
    CLI::App* sub = parent.add_subcommand(name, description);
    const std::string full = parent.get_parent() != nullptr ? parent.get_name() + " " + name : name;
    // Callbacks run from the innermost command out: the first one chosen
    // is the one asked for (`hw-version write`, not `hw-version`).
    sub->callback([&action, full, handler = std::move(handler)] {
        if (!action.run) {
            action = {handler, full};
        }
    });
    return sub;
}

CLI::Option* add_uint(CLI::App* app, const std::string& name, std::string& target,
                      const std::string& description, std::uint64_t max) {
    return app->add_option(name, target, description)
        ->required()
        ->type_name("UINT")
        ->check(uint_range(max));
}

ExitCode show_help(Context& ctx, const CLI::App& app, const std::vector<std::string>& topic);

void build(CLI::App& app, Arguments& args, Action& action) {
    app.description(
        "Service tool for Velk devices (Velk Tank, Velk Unit and their bootloader) on USB "
        "serial ports.");
    app.require_subcommand(1);
    app.fallthrough();

    GlobalOptions& g = args.global;
    app.add_option("--port", g.ports,
                   "Use this serial port without a USB-ID search, and follow it across "
                   "re-enumeration (a bare name such as ttyACM0 is looked up in /dev); given "
                   "more than once, the candidate ports")
        ->type_name("PATH")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                return text.empty() ? "wants a path; leave it out to search by USB IDs"
                                    : std::string();
            },
            ""));
    app.add_option("--uid", g.uid,
                   "Choose the device by its UID (hex, as `velk info` and `velk list` show it); "
                   "it is followed by it across restarts")
        ->type_name("HEX")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return parse_uid_hex(text) ? std::string()
                                           : "expected the UID in hexadecimal, got '" + text + "'";
            },
            "HEX"));
    app.add_option("--serial", g.serial, "Choose the device by its USB serial number")
        ->type_name("SN")
        ->excludes("--port");
    app.add_option("--adapter", args.adapter, "Serial port adapter")
        ->check(CLI::IsMember(adapter_names()))
        ->capture_default_str();
    app.add_flag("--json", g.json,
                 "One JSON object per result on stdout; progress, warnings, log lines and "
                 "frames as JSON lines on stderr; nothing else on either");
    app.add_flag("-v,--verbose", g.verbosity, "Log to stderr: -v info, -vv debug");
    app.add_flag("--trace", g.trace, "Every frame in hex with a timestamp on stderr");
    app.add_option("--timeout", g.timeout_seconds, "Seconds to wait for a device to appear")
        ->type_name("SECONDS")
        ->check(seconds_range(MAX_TIMEOUT_SECONDS))
        ->capture_default_str();

    CLI::App* list = subcommand(
        app, "list",
        "List serial ports with path, VID:PID, serial number and description; Velk devices "
        "are marked, and asked for their name, UID and versions",
        action, [&args](Context& ctx) { return cmd_list(ctx, !args.no_probe); });
    list->add_flag("--no-probe", args.no_probe,
                   "Open nothing: list the ports as the system reports them");
    subcommand(app, "info", "Show the device's name, UID and versions", action, cmd_info);
    subcommand(app, "ping", "Send an echo and time the reply", action, cmd_ping);
    subcommand(app, "reset", "Reset the device and wait until its application answers again",
               action, cmd_reset);
    subcommand(app, "bootloader", "Reset the device and keep it in its bootloader", action,
               cmd_bootloader);
    subcommand(app, "app", "Send a device in its bootloader on to its application", action,
               cmd_app);

    CLI::App* flash = subcommand(
        app, "flash",
        "Upload firmware: checks the file, erases, writes, has the device check the MD5, and "
        "returns the device to its application",
        action, [&args](Context& ctx) { return cmd_flash(ctx, args.flash); });
    flash->add_option("FILE", args.flash.file, "Firmware file (.velkf)")->required();
    flash->add_flag("--stay-in-bootloader", args.flash.stay_in_bootloader,
                    "Leave the device in its bootloader after the upload");
    flash->add_flag("--all", args.flash.all,
                    "Every Velk device present at the start, in parallel, each followed by its "
                    "UID");
    flash->add_flag("--skip-if-current", args.flash.skip_if_current,
                    "In the bootloader, before erasing: a device whose digest already matches "
                    "the file's is verified, not written, and sent back to its application");
    flash
        ->add_option("--record", args.flash.record,
                     "Append one JSON line per device and attempt to FILE")
        ->type_name("FILE");

    CLI::App* station = subcommand(
        app, "station",
        "Production mode: until Ctrl+C, flash every Velk device that is plugged in, once per "
        "UID, one line per unit as it starts and ends; a summary at the end",
        action, [&args](Context& ctx) { return cmd_station(ctx, args.station); });
    station->add_option("FILE", args.station.file, "Firmware file (.velkf) for every unit");
    station
        ->add_option("--firmware", args.station.firmware,
                     "Choose the file by the application's name: \"Velk Tank=tank.velkf\"; "
                     "more than once for several kinds of unit")
        ->type_name("NAME=FILE")
        ->allow_extra_args(false);
    station
        ->add_option("--bootloader-file", args.station.bootloader_file,
                     "With --firmware: the file for a unit that arrives in its bootloader "
                     "(otherwise such a unit is reported and left alone)")
        ->type_name("FILE");
    station->add_flag("--repeat", args.station.repeat,
                      "Flash a unit again when it is unplugged and plugged in again");
    station->add_flag("--skip-if-current", args.station.skip_if_current,
                      "Verify, without writing, a unit that already holds the image");
    station
        ->add_option("--record", args.station.record,
                     "Append one JSON line per unit and attempt to FILE (synced before the "
                     "unit's verdict is printed)")
        ->type_name("FILE");

    CLI::App* pack = subcommand(
        app, "pack", "Make a .velkf firmware file from a raw application image", action,
        [&args](Context& ctx) { return cmd_pack(ctx, args.file, args.output, args.force); });
    pack->add_option("IMAGE", args.file, "Raw image (.bin)")->required();
    pack->add_option("-o,--output", args.output, "Firmware file to write")
        ->required()
        ->type_name("FILE");
    pack->add_flag("--force", args.force, "Pack IMAGE even if it already is a .velkf file");

    CLI::App* inspect =
        subcommand(app, "inspect", "Check a .velkf file: size field, digest, blocks, verdict",
                   action, [&args](Context& ctx) { return cmd_inspect(ctx, args.file); });
    inspect->add_option("FILE", args.file, "Firmware file (.velkf)")->required();

    subcommand(app, "status", "Show battery and 5 V voltages, free memory and player load", action,
               cmd_status);

    CLI::App* param = app.add_subcommand("param", "Read and write numbered parameters");
    param->require_subcommand(1);
    CLI::App* param_get =
        subcommand(*param, "get", "Read parameter N", action,
                   [&args](Context& ctx) { return cmd_param_get(ctx, args.number); });
    add_uint(param_get, "N", args.number, "Parameter number", U16_MAX);
    CLI::App* param_set =
        subcommand(*param, "set", "Write parameter N", action, [&args](Context& ctx) {
            return cmd_param_set(ctx, args.number, args.value, args.as_float);
        });
    add_uint(param_set, "N", args.number, "Parameter number", U16_MAX);
    param_set->add_option("VALUE", args.value, "Integer 0..65535, or a number with --float")
        ->required();
    param_set->add_flag("--float", args.as_float, "Send VALUE as a 32-bit float");
    subcommand(*param, "save", "Store the parameters in the device's flash", action,
               cmd_param_save);
    subcommand(*param, "reset", "Restore the parameters' defaults", action, cmd_param_reset);

    CLI::App* sound = app.add_subcommand("sound", "Sound slots");
    sound->require_subcommand(1);
    CLI::App* sound_write = subcommand(
        *sound, "write", "Upload a file into sound slot SLOT", action, [&args](Context& ctx) {
            return cmd_sound_write(ctx, args.slot, args.file, args.sound_id);
        });
    add_uint(sound_write, "SLOT", args.slot, "Sound slot", U16_MAX);
    sound_write->add_option("FILE", args.file, "Sound file, sent unchanged")->required();
    add_uint(sound_write, "--id", args.sound_id, "Sound identifier", U16_MAX);
    CLI::App* sound_info =
        subcommand(*sound, "info", "Show what sound slot SLOT holds", action,
                   [&args](Context& ctx) { return cmd_sound_info(ctx, args.slot); });
    add_uint(sound_info, "SLOT", args.slot, "Sound slot", U16_MAX);
    subcommand(*sound, "reset", "Erase all sounds", action, cmd_sound_reset);

    CLI::App* read_flash =
        subcommand(app, "read-flash", "Read LEN bytes of the device's flash from ADDR into a file",
                   action, [&args](Context& ctx) {
                       return cmd_read_flash(ctx, args.address, args.length, args.output);
                   });
    add_uint(read_flash, "ADDR", args.address, "Flash address", U32_MAX);
    add_uint(read_flash, "LEN", args.length,
             "Number of bytes, any length (read in requests that fit one frame)", U32_MAX);
    read_flash->add_option("-o,--output", args.output, "File to write")
        ->required()
        ->type_name("FILE");

    CLI::App* hw = subcommand(
        app, "hw-version",
        "Read the device's hardware version; with four numbers, write it and read it back", action,
        [&args](Context& ctx) {
            if (args.hw_version.empty()) {
                return cmd_hw_version_read(ctx);
            }
            return cmd_hw_version_write(ctx, args.hw_version[0], args.hw_version[1],
                                        args.hw_version[2], args.hw_version[3]);
        });
    hw->add_option("VERSION", args.hw_version, "Product, major, minor, patch (0..65535 each)")
        ->type_name("UINT")
        ->expected(4)
        ->check(uint_range(U16_MAX));
    hw->require_subcommand(0, 1);
    CLI::App* hw_write = subcommand(
        *hw, "write", "Write the hardware version and read it back", action, [&args](Context& ctx) {
            return cmd_hw_version_write(ctx, args.product, args.major, args.minor, args.patch);
        });
    add_uint(hw_write, "P", args.product, "Product", U16_MAX);
    add_uint(hw_write, "MA", args.major, "Major", U16_MAX);
    add_uint(hw_write, "MI", args.minor, "Minor", U16_MAX);
    add_uint(hw_write, "PA", args.patch, "Patch", U16_MAX);

    subcommand(app, "jump-stm-bootloader",
               "Start the STM32 ROM bootloader (the serial port goes away)", action,
               cmd_jump_stm_bootloader);
    subcommand(app, "start-tests", "Start the device's self-tests", action, cmd_start_tests);

    CLI::App* help =
        subcommand(app, "help", "Show the help of velk or of a command", action,
                   [&args, &app](Context& ctx) { return show_help(ctx, app, args.help_topic); });
    help->add_option("COMMAND", args.help_topic, "A command, e.g. flash or param get");

    app.set_version_flag("--version", std::string("velk ") + version_text());

    // Set last: subcommands copy the footer when they are added, and the
    // table belongs once, under the top-level help.
    app.footer(EXIT_CODES_HELP);
}

// The subcommand of `parent` called `name`, or null.
const CLI::App* find_command(const CLI::App& parent, const std::string& name) {
    for (const CLI::App* sub : parent.get_subcommands({})) {
        if (sub->get_name() == name) {
            return sub;
        }
    }
    return nullptr;
}

std::string command_list(const CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) {
        names += names.empty() ? "" : ", ";
        names += sub->get_name();
    }
    return names;
}

CliError unknown_command(const CLI::App& parent, const std::string& name) {
    const std::string prefix = parent.get_parent() != nullptr ? parent.get_name() + " " : "";
    return CliError(FailureKind::Usage, fmt::format("unknown command '{}{}'; the commands are: {}",
                                                    prefix, name, command_list(parent)));
}

ExitCode show_help(Context& ctx, const CLI::App& app, const std::vector<std::string>& topic) {
    const CLI::App* command = &app;
    for (const std::string& name : topic) {
        const CLI::App* next = find_command(*command, name);
        if (next == nullptr) {
            throw unknown_command(*command, name);
        }
        command = next;
    }
    // Through the formatter: App::help() would show the help of the
    // command that was run, `help` itself.
    std::string path = app.get_name();
    for (const std::string& name : topic) {
        path += " " + name;
    }
    const std::string text =
        app.get_formatter()->make_help(command, path, CLI::AppFormatMode::Normal);
    ctx.out().result(QJsonObject{{QStringLiteral("subcommand"), QStringLiteral("help")},
                                 {QStringLiteral("text"), QString::fromStdString(text)}},
                     text);
    return ExitCode::Success;
}

// The first word where a command was expected that names none, with the
// command it was given to, or no value.
std::optional<CliError> misnamed_command(const CLI::App& app) {
    const CLI::App* parent = &app;
    while (true) {
        const auto chosen = parent->get_subcommands();
        if (chosen.empty()) {
            break;
        }
        parent = chosen.front();
    }
    // A command that runs by itself (hw-version) takes its words as
    // arguments, and CLI11's own message says what is wrong with them.
    if (parent->get_require_subcommand_min() == 0) {
        return std::nullopt;
    }
    // Words a command did not take fall through to the ones above it.
    for (const CLI::App* level = parent; level != nullptr; level = level->get_parent()) {
        for (const std::string& word : level->remaining()) {
            if (!word.empty() && word.front() != '-') {
                return unknown_command(*parent, word);
            }
        }
    }
    const std::string prefix = parent->get_parent() != nullptr ? parent->get_name() + ": " : "";
    return CliError(FailureKind::Usage, fmt::format("{}which command? The commands are: {}", prefix,
                                                    command_list(*parent)));
}

// Every failure leaves through here, classified once, as its documented
// exit code.
ExitCode run_action(const Action& action, Context& ctx) {
    try {
        return action.run(ctx);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        Failure failure = classify_failure(error);
        // The tool's own failures are worded where they arise; the library's
        // errors are worded here, once.
        bool worded = false;
        std::optional<std::string> stage;
        try {
            std::rethrow_exception(error);
        } catch (const CliError& own) {
            worded = true;
            stage = own.stage;
        } catch (const SeveralDevices&) {
            worded = true;
            failure.message += "\nname one with --uid UID, --port PATH or --serial SN";
        } catch (const NeedsApplication&) {
            worded = true;
            failure.message += " (\"velk app\" starts the application)";
        } catch (const VelkFailure&) {
            worded = true;
        } catch (...) {
        }
        if (!worded) {
            failure.message = describe_failure(failure);
        }
        ctx.out().failure(failure, stage);
        return exit_code_for(failure.kind);
    }
}

// Looked for in the raw arguments: a command line that does not parse may
// not have set the option yet.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// Help, the version, and a command line that does not parse. With --json,
// these too are one JSON object on stdout and nothing on stderr.
int parse_failure(const CLI::App& app, const CLI::ParseError& error, bool json) {
    if (!json) {
        const int code = app.exit(error);
        return code == 0 ? to_int(ExitCode::Success) : to_int(ExitCode::Usage);
    }
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err);
    Reporter reporter(true, Reporter::ProgressStyle::Lines);
    if (code == 0) {
        const bool version = dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr;
        reporter.result(QJsonObject{{QStringLiteral("subcommand"),
                                     version ? QStringLiteral("version") : QStringLiteral("help")},
                                    {QStringLiteral("text"), QString::fromStdString(out.str())}},
                        "");
        return to_int(ExitCode::Success);
    }
    reporter.failure(Failure{FailureKind::Usage, error.what(), std::nullopt, std::nullopt});
    return to_int(ExitCode::Usage);
}

}  // namespace

void visit_command_line(const std::function<void(const CLI::App&)>& visit) {
    CLI::App app("", "velk");
    Arguments args;
    Action action;
    build(app, args, action);
    visit(app);
}

int run_cli(int argc, char** argv) {
    CLI::App app("", "velk");
    Arguments args;
    Action action;
    build(app, args, action);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (auto misnamed = error.get_exit_code() != 0 ? misnamed_command(app) : std::nullopt) {
            Reporter reporter(asks_for_json(argc, argv), Reporter::ProgressStyle::Lines);
            reporter.failure(classify_failure(*misnamed));
            return to_int(ExitCode::Usage);
        }
        return parse_failure(app, error, asks_for_json(argc, argv));
    }
    // The option's check let only the names through.
    args.global.adapter = parse_adapter_kind(args.adapter).value();
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // A redrawn bar only where nothing else writes lines to the terminal.
    const bool bar = terminal && args.global.verbosity == 0 && !args.global.trace;
    Reporter reporter(args.global.json,
                      bar ? Reporter::ProgressStyle::Bar : Reporter::ProgressStyle::Lines);
    reporter.set_command(action.name);
    route_log(reporter, args.global.verbosity);
    Context ctx{args.global, &reporter};
    const ExitCode code = run_action(action, ctx);
    // The reporter goes with this frame; the logger outlives it.
    logger()->sinks().clear();
    return to_int(code);
}

}  // namespace velk::cli
