// The handlers behind each `velk` subcommand. Each reports its result through
// the Reporter and returns the exit code; failures it cannot handle itself
// are thrown (CliError, the link's errors) and mapped in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "connect/bootloader.h"
#include "connect/command_table.h"
#include "connect/interfaces/adapters.h"
#include "connect/link_probe.h"
#include "connect/release.h"
#include "service/link_test.h"
#include "service/session.h"
#include "service/timing.h"
#include "service/unit_record.h"

namespace velk::cli {

struct GlobalOptions {
    std::vector<std::string> ports;  // empty: search by USB IDs
    std::string uid;                 // empty: any UID
    std::string serial;              // empty: any serial number
    AdapterKind adapter = AdapterKind::PlainSerial;
    bool json = false;
    int verbosity = 0;
    bool trace = false;
    double timeout_seconds = std::chrono::duration<double>(timing::DEVICE_TIMEOUT).count();
};

struct Context {
    GlobalOptions global;
    Reporter* reporter = nullptr;

    LinkOptions link_options() const;
    Reporter& out() const { return *reporter; }
};

// What a subcommand needs before it can run.
enum class DeviceNeed {
    None,         // no device: files, the port list, help
    Any,          // a device in any firmware
    Application,  // a device running its application (refused in its bootloader)
    Bootloader,   // a device in its bootloader
};

// Ports and devices.
ExitCode cmd_list(Context& ctx, bool probe);
ExitCode cmd_info(Context& ctx);
ExitCode cmd_ping(Context& ctx);
ExitCode cmd_reset(Context& ctx);
ExitCode cmd_bootloader(Context& ctx);
ExitCode cmd_app(Context& ctx);

// The trust and policy options of every upload.
struct ReleaseArgs {
    std::vector<std::string> trust;  // --trust KEYFILE, besides the trusted folders
    bool allow_downgrade = false;
};
ReleasePolicy release_policy(const ReleaseArgs& args);
// The release a file is flashed under, for --json results.
QJsonObject release_json(const ReleaseGate& gate);

// Firmware files and the upload.
struct FlashOptions {
    std::string file;
    bool stay_in_bootloader = false;
    bool skip_if_current = false;
    bool all = false;    // every Velk device present at the start, in parallel
    std::string record;  // --record FILE: one JSON line per unit
    // Block writes in flight at once.
    int window = DEFAULT_TOOL_WRITE_WINDOW;
    ReleaseArgs release;
    std::string release_file;  // --release FILE; empty: FILE.release beside the firmware
};
// `velk flash --all`.
ExitCode cmd_flash_all(Context& ctx, const FlashOptions& options);

// A firmware file read and checked once, before any device is touched; a
// file that fails the check and is not named .velkf is most likely the raw
// image, and the failure says how to pack it.
// Its release (`release_file`, or the one beside it) is checked under `policy`:
// a refusal is thrown with its own kind.
std::shared_ptr<const FirmwareFile> load_checked_firmware(const std::string& path,
                                                          const ReleasePolicy& policy,
                                                          const std::string& release_file = {});
// --record: opened before any unit is flashed (CliError BadFile when it
// cannot be written); no value without the option.
std::unique_ptr<RecordFile> open_record(const std::string& path);
// One attempt's line; a line that cannot be written is a warning and the
// run's BadFile, never the end of the other units.
ExitCode append_record(Reporter& out, RecordFile* record, const UnitOutcome& outcome);

struct StationArgs {
    std::string file;                   // for every unit, unless chosen by name
    std::vector<std::string> firmware;  // "NAME=FILE"
    std::string bootloader_file;
    bool repeat = false;
    bool skip_if_current = false;
    std::string record;
    int window = DEFAULT_TOOL_WRITE_WINDOW;  // block writes in flight at once
    ReleaseArgs release;
};
ExitCode cmd_station(Context& ctx, const StationArgs& args);

// `velk release ...`.
struct ReleaseCreateArgs {
    std::string file;
    std::string output;  // empty: FILE.release
    std::vector<std::string> targets;
    int hardware_product = 0;
    std::string hardware_min;
    std::string hardware_max;  // empty: hardware_min
    std::string min_bootloader;
    std::string version;
    std::string title;
};
struct ReleaseSignArgs {
    std::string file;
    std::string release;  // empty: FILE.release
    std::string key;
    std::string password_file;
};
struct ReleaseVerifyArgs {
    std::string file;
    std::string release;
    std::vector<std::string> trust;
};
struct ReleaseShowArgs {
    std::string file;
    std::string release;
    std::vector<std::string> trust;
    bool trusted_comment = false;  // only the manifest's line, for an outside signer
};
ExitCode cmd_release_create(Context& ctx, const ReleaseCreateArgs& args);
ExitCode cmd_release_sign(Context& ctx, const ReleaseSignArgs& args);
ExitCode cmd_release_verify(Context& ctx, const ReleaseVerifyArgs& args);
ExitCode cmd_release_show(Context& ctx, const ReleaseShowArgs& args);

// `velk link-test`: echo round trip and an echo burst, in the application
// and in the bootloader.
struct LinkTestOptions {
    int echoes = DEFAULT_LINK_ECHOES;
    int burst = DEFAULT_LINK_BURST;
};
ExitCode cmd_link_test(Context& ctx, const LinkTestOptions& options);
ExitCode cmd_flash(Context& ctx, const FlashOptions& options);
// `force`: pack even a file that already is a valid firmware file.
ExitCode cmd_pack(Context& ctx, const std::string& image, const std::string& output, bool force);
ExitCode cmd_inspect(Context& ctx, const std::string& file);

// A device command of the table from its row: `numbers` are its arguments as
// typed (already checked against their fields' widths); the reply is shown
// in the row's line and as "value" in JSON.
ExitCode cmd_table(Context& ctx, const protocol::Command& command, DeviceNeed needs,
                   const std::vector<std::string>& numbers);

// The application's command set.
ExitCode cmd_status(Context& ctx);
ExitCode cmd_param_set(Context& ctx, const std::string& number, const std::string& value,
                       bool as_float);
ExitCode cmd_sound_write(Context& ctx, const std::string& slot, const std::string& file,
                         const std::string& id);
ExitCode cmd_sound_info(Context& ctx, const std::string& slot);
ExitCode cmd_read_flash(Context& ctx, const std::string& address, const std::string& length,
                        const std::string& output);
ExitCode cmd_hw_version_read(Context& ctx);
ExitCode cmd_hw_version_write(Context& ctx, const std::string& product, const std::string& major,
                              const std::string& minor, const std::string& patch);

}  // namespace velk::cli
