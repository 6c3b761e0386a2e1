#include "cli/cli_app.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/subcommand.h"
#include "cli/version.h"
#include "connect/failure.h"
#include "connect/identity.h"
#include "connect/logging.h"
#include "service/completion_mark.h"
#include "service/usage_words.h"
#include "service/wording.h"

namespace velk::cli {

using command_line::chosen_command;
using command_line::completion_mark;
using command_line::CompletionMark;
using command_line::help_formatter;
using command_line::one_of;
using command_line::tell_refusals_in_usage_words;
using command_line::usage_words;

namespace {

constexpr double MAX_TIMEOUT_SECONDS = 3600.0;

// The options before the subcommand.
struct RootOptions {
    GlobalOptions global;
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

// The subcommand the command line chose.
struct Action {
    std::function<ExitCode(Context&)> run;
    std::string name;  // "flash", "param get"
};

void add_root_options(CLI::App& app, RootOptions& root) {
    GlobalOptions& g = root.global;
    app.add_option("--port", g.ports,
                   "Use this serial port without a USB-ID search, and follow it across "
                   "re-enumeration (a bare name such as ttyACM0 is looked up in /dev); given "
                   "more than once, the candidate ports; not with --serial")
        ->type_name("PATH")
        ->option_text("PATH ...")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                return text.empty() ? "wants a path; leave it out to search by USB IDs"
                                    : std::string();
            },
            ""))
        ->check(completion_mark(CompletionMark::Kind::Port));
    app.add_option("--uid", g.uid,
                   "Choose the device by its UID (24 hex digits, as `velk info` and `velk list` "
                   "show it); it is followed by it across restarts")
        ->type_name("HEX")
        ->option_text("HEX")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A Velk device's UID is the STM32's 96-bit unique ID: a
                // shorter or longer one names no device and would only
                // wait out the timeout.
                constexpr std::size_t uid_bytes = 12;
                const auto uid = parse_uid_hex(text);
                return uid && uid->size() == uid_bytes
                           ? std::string()
                           : fmt::format(
                                 "wants the device's UID, {} hex digits as `velk list` "
                                 "shows it, got '{}'",
                                 2 * uid_bytes, text);
            },
            "HEX"));
    app.add_option("--serial", g.serial,
                   "Choose the device by its USB serial number; not with --port")
        ->type_name("SN")
        ->option_text("SN")
        ->excludes("--port");
    app.add_option("--adapter", root.adapter,
                   "How ports are listed: plain_serial (the default, libserialport) or "
                   "qt_serial (Qt's own port list); both open ports the same way")
        ->check(one_of(adapter_names()))
        ->option_text("NAME")
        ->capture_default_str();
    app.add_flag("--json", g.json,
                 "One JSON object per result on stdout; progress, warnings, log lines and "
                 "frames as JSON lines on stderr; nothing else on either");
    app.add_flag("-v,--verbose", g.verbosity, "Log to stderr: -v info, -vv debug");
    app.add_flag("--trace", g.trace, "Every frame in hex with a timestamp on stderr");
    app.add_option("--timeout", g.timeout_seconds,
                   "Seconds to wait for a device to appear, 0 to 3600 (default 10)")
        ->type_name("SECONDS")
        ->option_text("SECONDS")
        ->check(seconds_range(MAX_TIMEOUT_SECONDS))
        ->capture_default_str();
}

// The command line from the list: the root options, then each subcommand in
// its place under its group, each choosing `action` when it is run.
void build(CLI::App& app, RootOptions& root, const std::vector<Subcommand>& list, Action& action) {
    app.description(
        "Service tool for Velk devices (Velk Tank, Velk Unit and their bootloader) on USB "
        "serial ports.");
    app.formatter(help_formatter());
    app.require_subcommand(1);
    app.fallthrough();
    add_root_options(app, root);

    for (const Subcommand& sub : list) {
        CLI::App* parent = &app;
        std::string name = sub.path;
        if (const auto space = sub.path.rfind(' '); space != std::string::npos) {
            parent = app.get_subcommand(sub.path.substr(0, space));
            name = sub.path.substr(space + 1);
        }
        CLI::App* command = parent->add_subcommand(name, sub.help);
        if (sub.is_group()) {
            command->require_subcommand(1);
            continue;
        }
        // Callbacks run from the innermost command out: the first one chosen
        // is the one asked for (`hw-version write`, not `hw-version`).
        command->callback([&action, path = sub.path, run = sub.run] {
            if (!action.run) {
                action = {run, path};
            }
        });
        if (sub.add_options) {
            sub.add_options(*command);
        }
    }

    app.set_version_flag("--version", std::string("velk ") + version_text());
    // A command line CLI11 refuses is told as every other failure is, so a
    // script that looks for "velk: error:" finds it.
    tell_refusals_in_usage_words(app);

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
    // Words a command did not take fall through to the ones above it. An
    // option no command knows is the fault before a missing command.
    std::optional<std::string> misnamed;
    for (const CLI::App* level = parent; level != nullptr; level = level->get_parent()) {
        for (const std::string& word : level->remaining()) {
            if (!word.empty() && word.front() == '-') {
                return std::nullopt;
            }
            if (!word.empty() && !misnamed) {
                misnamed = word;
            }
        }
    }
    if (misnamed) {
        return unknown_command(*parent, *misnamed);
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
    // Named, as every failure is, by the subcommand it was for.
    reporter.set_command(chosen_command(app));
    reporter.failure(
        Failure{FailureKind::Usage, usage_words(app, error), std::nullopt, std::nullopt});
    return to_int(ExitCode::Usage);
}

}  // namespace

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

void visit_command_line(const std::function<void(const CLI::App&)>& visit) {
    CLI::App app("", "velk");
    RootOptions root;
    Action action;
    const std::vector<Subcommand> list = subcommands();
    build(app, root, list, action);
    visit(app);
}

int run_cli(int argc, char** argv) {
    CLI::App app("", "velk");
    RootOptions root;
    Action action;
    const std::vector<Subcommand> list = subcommands();
    build(app, root, list, action);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A command missing or misspelt; an option short of its value is
        // the parser's to tell.
        const bool command_fault = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr ||
                                   dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
        if (auto misnamed = command_fault ? misnamed_command(app) : std::nullopt) {
            Reporter reporter(asks_for_json(argc, argv), Reporter::ProgressStyle::Lines);
            reporter.failure(classify_failure(*misnamed));
            return to_int(ExitCode::Usage);
        }
        return parse_failure(app, error, asks_for_json(argc, argv));
    }
    // The option's check let only the names through.
    root.global.adapter = parse_adapter_kind(root.adapter).value();
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // A redrawn bar only where nothing else writes lines to the terminal.
    const bool bar = terminal && root.global.verbosity == 0 && !root.global.trace;
    Reporter reporter(root.global.json,
                      bar ? Reporter::ProgressStyle::Bar : Reporter::ProgressStyle::Lines);
    reporter.set_command(action.name);
    route_log(reporter, root.global.verbosity);
    Context ctx{root.global, &reporter};
    const ExitCode code = run_action(action, ctx);
    // The reporter goes with this frame; the logger outlives it.
    logger()->sinks().clear();
    return to_int(code);
}

}  // namespace velk::cli
