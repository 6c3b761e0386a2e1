// The list of `velk`'s subcommands.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "cli/numbers.h"
#include "cli/subcommand.h"
#include "connect/bootloader.h"
#include "connect/link_probe.h"
#include "service/completion_mark.h"

namespace velk::cli {

using command_line::completion_mark;
using command_line::CompletionMark;

namespace {

// The largest 16-bit and 32-bit unsigned values, held as uint64_t so that either fits add_uint's
// single `max` parameter. add_uint also compares against U16_MAX to choose how a range is printed.
constexpr std::uint64_t U16_MAX = 0xFFFF;
constexpr std::uint64_t U32_MAX = 0xFFFFFFFF;

// A required number up to `max`, its range said in the help. An option's
// value is named after the option ("--id ID").
CLI::Option* add_uint(CLI::App& app, const std::string& name, std::string& target,
                      const std::string& description, std::uint64_t max) {
    // Strips the leading dashes: "--id" gives "id", and a positional such as "SLOT" stays whole.
    // The name needs at least one character that is not a dash, as find_first_not_of otherwise
    // returns npos and substr throws std::out_of_range.
    std::string value = name.substr(name.find_first_not_of('-'));
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold. "id" becomes "ID".
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A limit above 16 bits is printed in hex, where it is easier to read: U32_MAX gives "0 to
    // 0xffffffff", while U16_MAX, not being greater than itself, gives "0 to 65535".
    const std::string range =
        max > U16_MAX ? fmt::format("0 to {:#x}", max) : fmt::format("0 to {}", max);
    // The option is bound to a string, so the command gets the number as the user typed it and
    // converts it itself; uint_range is attached as a check on that text. CLI11 keeps a reference
    // to `target`, which therefore has to stay in place until parsing is over. The option structs
    // held by with_options and table_subcommand see to that.
    return app.add_option(name, target, fmt::format("{} ({})", description, range))
        ->required()
        ->type_name(value)
        ->check(uint_range(max));
}

// Marks an argument that takes a firmware file, for the shell completion.
// It refuses nothing: the file is checked as a whole by the command itself,
// which also tells a raw image how to be packed.
CLI::Validator firmware_file() {
    return completion_mark(CompletionMark::Kind::File, ".velkf");
}

// FILE, the firmware file a command works on.
CLI::Option* add_firmware_argument(CLI::App& app, std::string& file,
                                   const std::string& description = "Firmware file (.velkf)") {
    // Makes FILE required. `station` declares its own FILE instead of calling this, since there
    // the argument may be left out.
    return app.add_option("FILE", file, description)->required()->check(firmware_file());
}

// --release, where a release is read from or written to beside FILE.
void add_release_option(CLI::App& app, std::string& release) {
    // `flash` declares a --release of its own with other help text, so a change made here does not
    // reach it.
    app.add_option("--release", release, "The release file (default: FILE.release)")
        ->type_name("FILE");
}

// --window N|auto: block writes in flight at once during the upload; `auto`
// is WRITE_WINDOW_AUTO, chosen by an echo burst in the bootloader.
void add_window_option(CLI::App& app, int& window) {
    // The validator is attached with transform, not check, because it has to rewrite the text:
    // CLI11 runs it before converting to int, and "auto" would fail that conversion. The help
    // writes the upper bound out as 64 while the validator uses MAX_WRITE_WINDOW, so change the
    // two together.
    app.add_option("--window", window,
                   "Block writes in flight at once, 1 to 64, or auto, the default: chosen by a "
                   "burst of echoes in the bootloader before the erase (any echo lost: 1). At "
                   "the first missing reply the upload goes on with one. 1 waits for each reply "
                   "before the next block")
        ->type_name("N|auto")
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                // The match is exact, so "Auto" goes on to the number parsing and is refused.
                // Returning here keeps WRITE_WINDOW_AUTO out of the range test below, which
                // applies to windows a user typed as numbers.
                if (text == "auto") {
                    text = std::to_string(WRITE_WINDOW_AUTO);
                    return {};
                }
                // Parsed here just to be judged; CLI11 converts the accepted text into `window`
                // itself afterwards.
                int value = 0;
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), value);
                // from_chars stops at the first character it cannot use, so "16x" yields 16
                // without an error; comparing `end` with the end of the text is what refuses it.
                // Empty text and numbers too large for int come back as an error, and 0 or a
                // negative number fails the lower bound.
                if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
                    value > MAX_WRITE_WINDOW) {
                    // A non-empty string is how a CLI11 validator refuses a value, and it becomes
                    // the error message. `text` has not been changed on this path, so the message
                    // quotes what was typed.
                    return fmt::format("expected 1 to {} or auto, got '{}'", MAX_WRITE_WINDOW,
                                       text);
                }
                return {};
            },
            ""));
}

// --trust KEYFILE: a public key trusted besides the trusted folders.
void add_trust_option(CLI::App& app, std::vector<std::string>& trust) {
    // A vector option normally takes all the plain words that follow it. allow_extra_args(false)
    // limits each --trust to one value, so in `flash --trust key.pub tank.velkf` the last word is
    // still FILE. Repeating the option adds to the vector.
    app.add_option("--trust", trust,
                   "Trust this minisign public key, besides those in /etc/velk/trusted-keys/ and "
                   "~/.config/velk/trusted-keys/; more than once for several")
        ->type_name("KEYFILE")
        ->allow_extra_args(false);
}

// With any trusted key, only releases signed by one are flashed, each
// checked against the unit before the erase.
void add_release_options(CLI::App& app, ReleaseArgs& release) {
    // Holds what `flash` and `station` have in common. --release is left out because it names the
    // release of a single file: `flash` adds it separately and `station` has none.
    add_trust_option(app, release.trust);
    app.add_flag("--allow-downgrade", release.allow_downgrade,
                 "Flash a signed release older than what the unit runs");
}

// For a subcommand without options. Its add_options stays an empty std::function, and calling one
// throws std::bad_function_call, so test it before the call.
Subcommand plain(std::string path, std::string help, DeviceNeed needs, std::vector<int> commands,
                 ExitCode (*run)(Context&)) {
    // The braces fill Subcommand's members in their declared order, here and in the entries of
    // written(). Reordering the struct's fields means changing them all.
    Subcommand sub{std::move(path), std::move(help), needs, std::move(commands)};
    sub.run = run;
    return sub;
}

// Leaves `run` empty, which is what is_group() tests. The path is what ties members to the group:
// "param set" belongs to "param" because group_of() cuts it at the space.
Subcommand group(std::string path, std::string help) {
    return Subcommand{std::move(path), std::move(help)};
}

// `code` must be one the table has a row for, since the result is dereferenced at once. The
// reference is kept for long: table_subcommand stores the row's address in the Subcommand and in
// its lambdas.
const protocol::Command& row(int code) {
    return *protocol::find_command(code);
}

// The table's row, made into its subcommand where the list places it.
Subcommand from_table(int code) {
    // The entry's path is the row's `cli` name, by which subcommands() later sees that the row is
    // already placed and does not add it a second time.
    return table_subcommand(row(code));
}

// This and the structs below each hold one subcommand's options. with_options puts the struct in a
// shared_ptr captured by both of its lambdas: the parser writes the fields and `run` reads them. A
// default given here is what `run` sees when the option is absent.
struct ListOptions {
    // Stored the way the flag is worded and negated when passed to cmd_list, so that probing is
    // the default.
    bool no_probe = false;
};

struct PackOptions {
    std::string image;
    std::string output;
    bool force = false;
};

struct FileOptions {
    std::string file;
};

// Both numbers stay text because how `value` is to be read depends on `as_float`, a separate
// option; cmd_param_set gets all three together.
struct ParamSetOptions {
    std::string number;
    std::string value;
    bool as_float = false;
};

struct SoundWriteOptions {
    std::string slot;
    std::string file;
    std::string sound_id;
};

struct SlotOptions {
    std::string slot;
};

// Address and length are each checked against 32 bits by add_uint and handed to cmd_read_flash as
// text.
struct ReadFlashOptions {
    std::string address;
    std::string length;
    std::string output;
};

struct HwVersionOptions {
    std::vector<std::string> version;  // none: read; four: write
};

// Four separate fields where HwVersionOptions has one vector, so that each number gets a name and
// a range of its own in the help.
struct HwWriteOptions {
    std::string product, major, minor, patch;
};

struct HelpOptions {
    std::vector<std::string> topic;  // `velk help param get`
    // Not set from the command line: help_subcommand's add_options fills it in, and it is null
    // until then. It does not own the parser it points to.
    const CLI::App* root = nullptr;
};

// The subcommands written by hand, in their order, with the table's rows
// placed among them where the reference lists them.
std::vector<Subcommand> written() {
    using namespace protocol;
    // The order of the pushes is the order of the help, so put a new entry where it should be
    // listed, with a group before its members. An entry whose path equals a table row's `cli`
    // stands in for that row, as subcommands() then leaves the row out.
    std::vector<Subcommand> list;
    // Just the options type is spelled out; the types of the two lambdas are deduced. The first
    // lambda declares the options and the second runs after parsing, on the same ListOptions
    // object.
    list.push_back(with_options<ListOptions>(
        {"list",
         "List serial ports with path, VID:PID, serial number and description; Velk devices "
         "are marked, and asked for their name, UID and versions",
         DeviceNeed::None,
         {COMMAND_GET_NAME, COMMAND_GET_UID, COMMAND_GET_SOFTWARE_VERSION,
          COMMAND_GET_HARDWARE_VERSION}},
        [](CLI::App& app, ListOptions& options) {
            app.add_flag("--no-probe", options.no_probe,
                         "Open nothing: list the ports as the system reports them");
        },
        [](Context& ctx, const ListOptions& options) { return cmd_list(ctx, !options.no_probe); }));
    list.push_back(plain("info", "Show the device's name, UID and versions", DeviceNeed::Any,
                         {COMMAND_GET_NAME, COMMAND_GET_UID, COMMAND_GET_SOFTWARE_VERSION,
                          COMMAND_GET_HARDWARE_VERSION},
                         cmd_info));
    list.push_back(plain("ping", "Send an echo and time the reply", DeviceNeed::Any, {COMMAND_ECHO},
                         cmd_ping));
    list.push_back(plain("reset", "Reset the device and wait until its application answers again",
                         DeviceNeed::Any,
                         {COMMAND_SYSTEM_RESET, COMMAND_GO_TO_APP, COMMAND_GET_NAME,
                          COMMAND_GET_SOFTWARE_VERSION, COMMAND_GET_HARDWARE_VERSION},
                         cmd_reset));
    list.push_back(plain("bootloader", "Reset the device and keep it in its bootloader",
                         DeviceNeed::Any,
                         {COMMAND_SYSTEM_RESET, COMMAND_CONFIRM_BOOTLOADER, COMMAND_GET_NAME,
                          COMMAND_GET_SOFTWARE_VERSION},
                         cmd_bootloader));
    list.push_back(plain("app", "Send a device in its bootloader on to its application",
                         DeviceNeed::Any,
                         {COMMAND_GO_TO_APP, COMMAND_GET_NAME, COMMAND_GET_SOFTWARE_VERSION,
                          COMMAND_GET_HARDWARE_VERSION},
                         cmd_app));
    // FlashOptions comes from the command headers because cmd_flash takes the struct whole, as do
    // the station, link-test and release commands. The structs declared in this file serve
    // commands whose functions take separate values.
    list.push_back(with_options<FlashOptions>(
        {"flash",
         "Upload firmware: checks the file, erases, writes, has the device check the MD5, and "
         "returns the device to its application",
         DeviceNeed::Any,
         {COMMAND_SYSTEM_RESET, COMMAND_CONFIRM_BOOTLOADER, COMMAND_ERASE, COMMAND_WRITE,
          COMMAND_CALC_MD5, COMMAND_GO_TO_APP}},
        [](CLI::App& app, FlashOptions& options) {
            add_firmware_argument(app, options.file);
            app.add_flag("--stay-in-bootloader", options.stay_in_bootloader,
                         "Leave the device in its bootloader after the upload");
            app.add_flag("--all", options.all,
                         "Every Velk device present at the start, in parallel, each followed by "
                         "its UID");
            app.add_flag("--skip-if-current", options.skip_if_current,
                         "In the bootloader, before erasing: a device whose digest already "
                         "matches the file's is verified, not written, and sent back to its "
                         "application");
            app.add_option("--record", options.record,
                           "Append one JSON line per device and attempt to FILE")
                ->type_name("FILE");
            add_window_option(app, options.window);
            add_release_options(app, options.release);
            // Goes into `release_file`, next to `release`, which holds the trust keys and the
            // downgrade flag set by add_release_options.
            app.add_option("--release", options.release_file,
                           "The release file of FILE (default: FILE.release beside it)")
                ->type_name("FILE");
        },
        [](Context& ctx, const FlashOptions& options) { return cmd_flash(ctx, options); }));
    list.push_back(with_options<StationArgs>(
        {"station",
         "Production mode: until Ctrl+C, flash every Velk device that is plugged in, once per "
         "UID, one line per unit as it starts and ends; a summary at the end",
         DeviceNeed::Any,
         {COMMAND_SYSTEM_RESET, COMMAND_CONFIRM_BOOTLOADER, COMMAND_ERASE, COMMAND_WRITE,
          COMMAND_CALC_MD5, COMMAND_GO_TO_APP}},
        [](CLI::App& app, StationArgs& options) {
            // Not required, because --firmware can name the files by application instead. The
            // parser sets no rule between the two; cmd_station receives both fields as they were
            // given.
            app.add_option("FILE", options.file, "Firmware file (.velkf) for every unit")
                ->check(firmware_file());
            // One NAME=FILE per option, or a --firmware written before FILE would swallow it. The
            // completion mark is NamedFile, not File, since the path begins after the `=`.
            app.add_option("--firmware", options.firmware,
                           "Choose the file by the application's name: \"Velk Tank=tank.velkf\"; "
                           "more than once for several kinds of unit")
                ->type_name("NAME=FILE")
                ->allow_extra_args(false)
                ->check(completion_mark(CompletionMark::Kind::NamedFile, ".velkf"));
            // A unit in its bootloader is not matched through the application names of --firmware,
            // hence a file of its own. That it goes with --firmware is said in the help but not
            // declared to the parser.
            app.add_option("--bootloader-file", options.bootloader_file,
                           "With --firmware: the file for a unit that arrives in its bootloader "
                           "(otherwise such a unit is reported and left alone)")
                ->type_name("FILE")
                ->check(firmware_file());
            app.add_flag("--repeat", options.repeat,
                         "Flash a unit again when it is unplugged and plugged in again");
            app.add_flag("--skip-if-current", options.skip_if_current,
                         "Verify, without writing, a unit that already holds the image");
            app.add_option("--record", options.record,
                           "Append one JSON line per unit and attempt to FILE (synced before the "
                           "unit's verdict is printed)")
                ->type_name("FILE");
            add_window_option(app, options.window);
            add_release_options(app, options.release);
        },
        [](Context& ctx, const StationArgs& options) { return cmd_station(ctx, options); }));
    list.push_back(with_options<LinkTestOptions>(
        {"link-test",
         "Measure the link without touching the flash: the echo round trip and a burst of "
         "echoes sent back to back, in the application and in the bootloader; one line to paste "
         "into a bug report",
         DeviceNeed::Any,
         {COMMAND_ECHO, COMMAND_SYSTEM_RESET, COMMAND_CONFIRM_BOOTLOADER, COMMAND_GO_TO_APP,
          COMMAND_GET_NAME}},
        [](CLI::App& app, LinkTestOptions& options) {
            // Both ends of the range are accepted. CLI11 would append the validator's description
            // to the option's type in the help; the empty description leaves it as a bare N. The
            // same is done for the other ranges and for --window.
            app.add_option("--echoes", options.echoes, "Echoes timed one after the other")
                ->check(CLI::Range(1, MAX_LINK_ECHOES).description(""))
                ->type_name("N");
            app.add_option("--burst", options.burst,
                           "Echoes sent back to back: all answered, the device queues requests "
                           "that arrive while it is busy; fewer, it drops them")
                ->check(CLI::Range(1, MAX_LINK_BURST).description(""))
                ->type_name("N");
        },
        [](Context& ctx, const LinkTestOptions& options) { return cmd_link_test(ctx, options); }));
    // With just a path and a help text, `needs` keeps its default None and `commands` stays empty:
    // the entry works on files without a device. The same goes for `inspect` and the `release`
    // commands.
    list.push_back(with_options<PackOptions>(
        {"pack", "Make a .velkf firmware file from a raw application image"},
        [](CLI::App& app, PackOptions& options) {
            // Carries no firmware_file() mark, as that would have the shell complete .velkf names
            // where a raw image is expected.
            app.add_option("IMAGE", options.image, "Raw image (.bin)")->required();
            app.add_option("-o,--output", options.output, "Firmware file to write")
                ->required()
                ->type_name("FILE");
            app.add_flag("--force", options.force,
                         "Replace an existing output file, and pack IMAGE even if it already "
                         "is a .velkf file");
        },
        [](Context& ctx, const PackOptions& options) {
            return cmd_pack(ctx, options.image, options.output, options.force);
        }));
    list.push_back(with_options<FileOptions>(
        {"inspect", "Check a .velkf file: size field, digest, blocks, verdict"},
        [](CLI::App& app, FileOptions& options) { add_firmware_argument(app, options.file); },
        [](Context& ctx, const FileOptions& options) { return cmd_inspect(ctx, options.file); }));

    // Has to be in the list for any table row named "release ..." to find its place; subcommands()
    // throws for a row whose group is missing.
    list.push_back(group("release",
                         "Signed releases: a manifest beside a .velkf that says which units it is "
                         "for, signed in minisign's format"));
    list.push_back(with_options<ReleaseCreateArgs>(
        {"release create", "Write FILE.release, the unsigned release of a firmware file"},
        [](CLI::App& app, ReleaseCreateArgs& options) {
            add_firmware_argument(app, options.file);
            // required() asks for at least one target. Without allow_extra_args(false), `--target
            // "Velk Tank" tank.velkf` would take the firmware file as a second target and leave
            // FILE missing.
            app.add_option("--target", options.targets,
                           "An application the release is for (\"Velk Tank\", \"Velk Unit\"); "
                           "more than once for both")
                ->required()
                ->type_name("NAME")
                ->allow_extra_args(false);
            // CLI::Range wants both ends in one type, so the bound is written as the int 65535 and
            // not as the 64-bit U16_MAX.
            app.add_option("--hardware-product", options.hardware_product,
                           "The hardware product number it is for")
                ->required()
                ->check(CLI::Range(0, 65535).description(""))
                ->type_name("N");
            // type_name changes the help and checks nothing: the MA.MI.PA form is not enforced by
            // the parser here or for --hardware-max.
            app.add_option("--hardware-min", options.hardware_min,
                           "The oldest hardware version it is for")
                ->required()
                ->type_name("MA.MI.PA");
            // No default is set on the option, so falling back to --hardware-min is up to
            // cmd_release_create, which has to tell an absent value from a given one.
            app.add_option("--hardware-max", options.hardware_max,
                           "The newest hardware version it is for (default: --hardware-min)")
                ->type_name("MA.MI.PA");
            app.add_option("--min-bootloader", options.min_bootloader,
                           "The oldest bootloader version it can be flashed by")
                ->required()
                ->type_name("VERSION");
            app.add_option("--version", options.version,
                           "The software version the application reports once running")
                ->required()
                ->type_name("VERSION");
            app.add_option("--title", options.title, "The release's title")
                ->required()
                ->type_name("TITLE");
            app.add_option("-o,--output", options.output, "Release file (default: FILE.release)")
                ->type_name("FILE");
        },
        [](Context& ctx, const ReleaseCreateArgs& options) {
            return cmd_release_create(ctx, options);
        }));
    // No option takes the password itself: an argument shows up in the process list and in the
    // shell's history. Keep to the three sources the help names.
    list.push_back(with_options<ReleaseSignArgs>(
        {"release sign",
         "Sign FILE's release with a minisign secret key; its password from --password-file, "
         "VELK_KEY_PASSWORD or the terminal"},
        [](CLI::App& app, ReleaseSignArgs& options) {
            add_firmware_argument(app, options.file);
            app.add_option("--key", options.key, "minisign secret key file (password-protected)")
                ->required()
                ->type_name("KEYFILE");
            app.add_option("--password-file", options.password_file,
                           "Read the key's password from the first line of FILE")
                ->type_name("FILE");
            add_release_option(app, options.release);
        },
        [](Context& ctx, const ReleaseSignArgs& options) {
            return cmd_release_sign(ctx, options);
        }));
    // The help spells the exit code out as a number, so it has to be kept in step with ExitCode.
    list.push_back(with_options<ReleaseVerifyArgs>(
        {"release verify",
         "Check that FILE's release is signed by a trusted key and describes FILE; exit code 6 "
         "otherwise"},
        [](CLI::App& app, ReleaseVerifyArgs& options) {
            add_firmware_argument(app, options.file);
            add_release_option(app, options.release);
            add_trust_option(app, options.trust);
        },
        [](Context& ctx, const ReleaseVerifyArgs& options) {
            return cmd_release_verify(ctx, options);
        }));
    list.push_back(with_options<ReleaseShowArgs>(
        {"release show", "Show FILE's release: what it is for, its signature and its verdict"},
        [](CLI::App& app, ReleaseShowArgs& options) {
            add_firmware_argument(app, options.file);
            add_release_option(app, options.release);
            add_trust_option(app, options.trust);
            // The escaped quotes matter in the printed example: they make the shell pass the whole
            // line from the inner `velk` call to minisign as one -t argument, though it may
            // contain spaces.
            app.add_flag("--trusted-comment", options.trusted_comment,
                         "Print only the manifest's line, for a signer outside velk: minisign -S "
                         "-m FILE -x FILE.release -t \"$(velk release show FILE "
                         "--trusted-comment)\"");
        },
        [](Context& ctx, const ReleaseShowArgs& options) {
            return cmd_release_show(ctx, options);
        }));
    list.push_back(plain("status", "Show battery and 5 V voltages, free memory and player load",
                         DeviceNeed::Application,
                         {COMMAND_GET_VOLTAGE_BATTERY, COMMAND_GET_VOLTAGE_5V, COMMAND_GET_FREE_MEM,
                          COMMAND_GET_PLAYER_PERFORMANCE},
                         cmd_status));

    list.push_back(group("param", "Read and write numbered parameters"));
    // Placing a row here fixes its position in the help. Removing this line would not remove the
    // command: subcommands() would add it at the end of the `param` group.
    list.push_back(from_table(COMMAND_GET_PARAM));
    list.push_back(with_options<ParamSetOptions>(
        {"param set", "Write parameter N", DeviceNeed::Application, {COMMAND_SET_PARAM}},
        [](CLI::App& app, ParamSetOptions& options) {
            add_uint(app, "N", options.number, "Parameter number", U16_MAX);
            // No range check is attached because the valid values depend on --float: 1.5 is fine
            // with it and wrong without it. The check is left to cmd_param_set, which knows both.
            app.add_option("VALUE", options.value, "Integer 0..65535, or a number with --float")
                ->required();
            app.add_flag("--float", options.as_float, "Send VALUE as a 32-bit float");
        },
        [](Context& ctx, const ParamSetOptions& options) {
            return cmd_param_set(ctx, options.number, options.value, options.as_float);
        }));
    list.push_back(from_table(COMMAND_SAVE_PARAMS));
    list.push_back(from_table(COMMAND_RESET_PARAMS));

    list.push_back(group("sound", "Sound slots"));
    list.push_back(with_options<SoundWriteOptions>(
        {"sound write",
         "Upload a file into sound slot SLOT",
         DeviceNeed::Application,
         {COMMAND_WRITE_SOUND_INFO, COMMAND_WRITE_SOUND_FILE}},
        [](CLI::App& app, SoundWriteOptions& options) {
            add_uint(app, "SLOT", options.slot, "Sound slot", U16_MAX);
            app.add_option("FILE", options.file, "Sound file, sent unchanged")->required();
            // Written as an option but still mandatory, since add_uint marks whatever it adds as
            // required. The help shows it as `--id ID`.
            add_uint(app, "--id", options.sound_id, "Sound identifier", U16_MAX);
        },
        [](Context& ctx, const SoundWriteOptions& options) {
            return cmd_sound_write(ctx, options.slot, options.file, options.sound_id);
        }));
    list.push_back(with_options<SlotOptions>(
        {"sound info",
         "Show what sound slot SLOT holds",
         DeviceNeed::Application,
         {COMMAND_GET_SOUND_INFO}},
        [](CLI::App& app, SlotOptions& options) {
            add_uint(app, "SLOT", options.slot, "Sound slot", U16_MAX);
        },
        [](Context& ctx, const SlotOptions& options) {
            return cmd_sound_info(ctx, options.slot);
        }));
    list.push_back(from_table(COMMAND_RESET_SOUNDS));

    list.push_back(with_options<ReadFlashOptions>(
        {"read-flash",
         "Read LEN bytes of the device's flash from ADDR into a file",
         DeviceNeed::Application,
         {COMMAND_READ_FLASH}},
        [](CLI::App& app, ReadFlashOptions& options) {
            // With U32_MAX as the limit, the help gives the range in hex, which suits an address.
            add_uint(app, "ADDR", options.address, "Flash address", U32_MAX);
            add_uint(app, "LEN", options.length,
                     "Number of bytes, any length (read in requests that fit one frame)", U32_MAX);
            app.add_option("-o,--output", options.output, "File to write")
                ->required()
                ->type_name("FILE");
        },
        [](Context& ctx, const ReadFlashOptions& options) {
            return cmd_read_flash(ctx, options.address, options.length, options.output);
        }));
    list.push_back(with_options<HwVersionOptions>(
        {"hw-version",
         "Read the device's hardware version; with four numbers, write it and read it back",
         DeviceNeed::Application,
         {COMMAND_GET_HARDWARE_VERSION, COMMAND_WRITE_HARDWARE_VERSION}},
        [](CLI::App& app, HwVersionOptions& options) {
            // expected(4) without required() means four numbers or none: `hw-version 1 2 3` is
            // refused, and a bare `hw-version` leaves the vector empty. The range check is applied
            // to each number.
            app.add_option("VERSION", options.version,
                           "Product, major, minor, patch (0 to 65535 each)")
                ->type_name("N")
                ->expected(4)
                ->check(uint_range(U16_MAX));
            // Runs by itself, or as `hw-version write`.
            app.require_subcommand(0, 1);
        },
        [](Context& ctx, const HwVersionOptions& options) {
            // The vector holds either nothing or four texts, thanks to expected(4) above, so the
            // indexing below stays in bounds once the empty case has returned. Loosening that
            // count means adding a size check here.
            if (options.version.empty()) {
                return cmd_hw_version_read(ctx);
            }
            return cmd_hw_version_write(ctx, options.version[0], options.version[1],
                                        options.version[2], options.version[3]);
        }));
    // A member under an entry that has a run of its own, unlike those under a group. It ends in
    // the same cmd_hw_version_write as `hw-version` with four numbers, so the two forms behave
    // alike.
    list.push_back(with_options<HwWriteOptions>(
        {"hw-version write",
         "Write the hardware version and read it back",
         DeviceNeed::Application,
         {COMMAND_WRITE_HARDWARE_VERSION, COMMAND_GET_HARDWARE_VERSION}},
        [](CLI::App& app, HwWriteOptions& options) {
            // Positionals are filled in the order they are declared, so these four calls set the
            // order the user types: `hw-version write 1 2 3 4` is product 1, major 2, minor 3,
            // patch 4.
            add_uint(app, "P", options.product, "Product", U16_MAX);
            add_uint(app, "MA", options.major, "Major", U16_MAX);
            add_uint(app, "MI", options.minor, "Minor", U16_MAX);
            add_uint(app, "PA", options.patch, "Patch", U16_MAX);
        },
        [](Context& ctx, const HwWriteOptions& options) {
            return cmd_hw_version_write(ctx, options.product, options.major, options.minor,
                                        options.patch);
        }));
    list.push_back(from_table(COMMAND_JUMP_TO_STM_BOOTLOADER));
    list.push_back(from_table(COMMAND_START_TESTS));
    return list;
}

// Kept out of written() because it has to be added after the leftover table rows in order to stay
// last.
Subcommand help_subcommand() {
    return with_options<HelpOptions>(
        {"help", "Show the help of velk or of a command"},
        [](CLI::App& app, HelpOptions& options) {
            // `app` is the parser of `help` itself, and its parent is the root as long as `help`
            // stays at the top level; under a group it would be the group's parser. This has to
            // run before `run`, which dereferences the pointer, and the root parser must still
            // exist then.
            options.root = app.get_parent();
            // Takes all the remaining words, so `velk help param get` gives {"param", "get"}. It
            // is not required: a bare `velk help` passes an empty topic to show_help.
            app.add_option("COMMAND", options.topic, "A command, e.g. flash or param get");
        },
        [](Context& ctx, const HelpOptions& options) {
            return show_help(ctx, *options.root, options.topic);
        });
}

// Everything before the last space: "param get" gives "param", and "reset" gives an empty view,
// meaning the top level. The result points into the caller's text and must not outlive it.
std::string_view group_of(std::string_view path) {
    const auto space = path.rfind(' ');
    return space == std::string_view::npos ? std::string_view() : path.substr(0, space);
}

}  // namespace

// Builds the list in three steps: the hand-written entries, then the table rows they do not cover,
// then `help`. Each call creates new options structs, so the `run` of an entry must come from the
// same list whose add_options set up the parser; another list's would see nothing but defaults.
std::vector<Subcommand> subcommands() {
    std::vector<Subcommand> list = written();
    // The rows no entry above places go at the end of their group, in the
    // table's order: a new command needs nothing here.
    for (const protocol::Command& command : protocol::COMMAND_TABLE) {
        // Leaves out rows without a `velk` name and rows whose name is already in the list,
        // whether it came from from_table, from a hand-written entry or from an earlier round of
        // this loop.
        if (command.cli.empty() ||
            std::any_of(list.begin(), list.end(),
                        [&](const Subcommand& sub) { return sub.path == command.cli; })) {
            continue;
        }
        const std::string_view parent = group_of(command.cli);
        // The position for a top-level row: after everything so far, and still ahead of `help`,
        // which is not in the list yet.
        auto end = list.end();
        if (!parent.empty()) {
            // Searches from the back for the last entry that is the group itself or one of its
            // direct members. With "param", "param get", "param set", "sound" in the list, a
            // further "param" row stops at "param set". A group without members matches by its own
            // path.
            const auto last = std::find_if(list.rbegin(), list.rend(), [&](const Subcommand& sub) {
                return sub.path == parent || group_of(sub.path) == parent;
            });
            // A mistake in the program's own tables, not in user input, hence logic_error. Before
            // a row with a new first word goes into the table, its group has to be added to
            // written().
            if (last == list.rend()) {
                throw std::logic_error("no group '" + std::string(parent) + "' for '" +
                                       std::string(command.cli) + "'");
            }
            // The base of a reverse iterator points one past the element it refers to, which is
            // just where the new entry belongs: in the example, at "sound", so the row lands
            // between "param set" and "sound".
            end = last.base();
        }
        // Inserting can invalidate iterators into the vector, which is why `end` is worked out
        // afresh for each row. The next row of the same group finds this one as the last member
        // and follows it, so table order is kept.
        list.insert(end, table_subcommand(command));
    }
    list.push_back(help_subcommand());
    return list;
}

// Keeps the address of `command`, in both lambdas and in `row`, and copies no row. It must
// therefore be called with a row that outlives the Subcommand, such as one in COMMAND_TABLE, and
// not with a temporary.
Subcommand table_subcommand(const protocol::Command& command) {
    struct Numbers {
        std::vector<std::string> texts;
    };
    DeviceNeed needs = DeviceNeed::Any;
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when AnsweredBy grows. Until a case is added, such a row keeps the initial Any.
    switch (command.answered_by) {
        case protocol::AnsweredBy::All:
            needs = DeviceNeed::Any;
            break;
        case protocol::AnsweredBy::Application:
            needs = DeviceNeed::Application;
            break;
        case protocol::AnsweredBy::Bootloader:
            needs = DeviceNeed::Bootloader;
            break;
    }
    Subcommand sub = with_options<Numbers>(
        {std::string(command.cli), std::string(command.cli_help), needs, {command.code}},
        [&command](CLI::App& app, Numbers& options) {
            // Sized in full before the loop because add_uint leaves the parser holding a reference
            // to each element. Growing the vector while adding options could move the strings and
            // leave those references dangling.
            options.texts.resize(command.argument_count());
            for (std::size_t i = 0; i < command.argument_count(); ++i) {
                const protocol::Argument& argument = command.arguments[i];
                // A U16 field is limited to 65535 and any other field type to the 32-bit maximum,
                // so a narrower new type needs a case of its own here. The arguments become
                // required positionals in the row's order if their names have no dashes.
                add_uint(app, std::string(argument.cli_name), options.texts[i],
                         std::string(argument.cli_help),
                         argument.field == protocol::Field::U16 ? U16_MAX : U32_MAX);
            }
        },
        [&command, needs](Context& ctx, const Numbers& options) {
            // The texts arrive in the order of the row's arguments, one for each, since they are
            // all required. cmd_table gets the row as well, so one function serves all the
            // commands made this way.
            return cmd_table(ctx, command, needs, options.texts);
        });
    sub.row = &command;
    return sub;
}

}  // namespace velk::cli
