// `velk flash`: one device is a fleet of one. Its attempt goes through the
// same unit run, record line and verdict as each unit of `flash --all` and
// the station; the tool adds the progress bar, Ctrl+C and the exit code.
#include <signal.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "connect/firmware_file.h"
#include "connect/output.h"
#include "service/fleet.h"
#include "service/unit_record.h"
#include "service/wording.h"

namespace velk::cli {

namespace {

// Reached only when `report.failure` is empty, which is why `digest_matched` can be a constant. It
// covers two endings, a fresh write and a device that already held this image, and
// `already_current` tells them apart in both the JSON object and the text.
void report_success(Context& ctx, const FlashOptions& options, const FirmwareFile& file,
                    const UnitOutcome& outcome) {
    const UploadReport& report = outcome.report;
    // The guard keeps a run that spent no time writing from dividing by zero; its rate is then 0.
    // Otherwise 262144 image bytes in 4.0 s of writing give 65536 bytes per second. The time is
    // that of the write alone, not the whole run's `seconds`.
    const double rate = report.write_seconds > 0
                            ? static_cast<double>(file.image.size()) / report.write_seconds
                            : 0;
    QJsonObject object{
        {QStringLiteral("subcommand"), QStringLiteral("flash")},
        {QStringLiteral("file"), QString::fromStdString(options.file)},
        {QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size)},
        {QStringLiteral("md5"), QString::fromStdString(to_hex(file.md5))},
        {QStringLiteral("image_bytes"), static_cast<qint64>(file.image.size())},
        {QStringLiteral("blocks"), static_cast<qint64>(file.blocks())},
        {QStringLiteral("digest_matched"), true},
        {QStringLiteral("outcome"), QString::fromStdString(outcome_name(report))},
        {QStringLiteral("already_current"), report.already_current},
        {QStringLiteral("bytes_written"), static_cast<qint64>(report.bytes_written)},
        {QStringLiteral("uid"), QString::fromStdString(uid_hex(outcome.job.device.uid))},
        {QStringLiteral("seconds"), std::round(report.seconds * 1000.0) / 1000.0},
        {QStringLiteral("write_bytes_per_second"), std::round(rate)},
        {QStringLiteral("device"), QString::fromStdString(report.device)},
        {QStringLiteral("stayed_in_bootloader"), options.stay_in_bootloader},
        {QStringLiteral("release"), release_json(*file.release)}};
    insert_write_window(object, report.write_window, report.write_fell_back);
    // The key is left out, rather than sent empty, when the unit was kept in its bootloader or
    // gave no version, so a reader of the JSON must treat it as optional.
    if (!options.stay_in_bootloader && !report.software_version.empty()) {
        object.insert(QStringLiteral("software_version"),
                      QString::fromStdString(report.software_version));
    }
    std::string text =
        report.already_current
            ? fmt::format(
                  "{}: already up to date (md5 {}): nothing erased or written, checked "
                  "in {:.1f} s\n",
                  options.file, to_hex(file.md5), report.seconds)
            : fmt::format("{}: {} bytes written and verified (md5 {}) in {:.1f} s\n", options.file,
                          file.image.size(), to_hex(file.md5), report.seconds);
    text += options.stay_in_bootloader
                ? "device: Velk Bootloader (kept in its bootloader)\n"
                : fmt::format("device: {} {}\n", report.device, report.software_version);
    ctx.out().result(object, text);
}

}  // namespace

// Runs in the order file, record, link, upload, record line, report. Everything up to `identify`
// leaves by exception; from `flash_unit` on, a failure comes back inside the outcome, so the
// record line is still appended before the failure is reported.
ExitCode cmd_flash(Context& ctx, const FlashOptions& options) {
    if (options.all) {
        return cmd_flash_all(ctx, options);
    }
    // The file first, read once: a bad one must not cost the device its
    // application, and what was checked is what the worker writes. The
    // record next: a line that cannot be written stops the run before the
    // device is touched, as it does for several units.
    const auto firmware =
        load_checked_firmware(options.file, release_policy(options.release), options.release_file);
    const auto record = open_record(options.record);
    // The session owns the link while the device is identified. `release_link` below then hands it
    // to `flash_unit`, so `identify` has to come first and the session can't be used for talking
    // to the device afterwards.
    Session session(ctx.link_options());
    session.open();
    const UnitJob job{session.identify(), firmware, options.stay_in_bootloader,
                      options.skip_if_current, options.window};
    ctx.out().note(fmt::format("{}: {}", options.file, firmware->release->status.summary()));
    ctx.out().note(fmt::format("Found {} on {}", job.device.name, job.device.port.port_obj.path));

    // The meter and the hooks are locals captured by reference, so they have to outlive the
    // `flash_unit` call that uses them.
    ProgressMeter meter;
    UploadHooks hooks;
    hooks.progress = [&](const UploadProgress& progress) {
        ctx.out().progress(meter.update(progress, std::chrono::steady_clock::now()));
    };
    hooks.device = [&](const std::string& name, const std::string& version) {
        ctx.out().note(fmt::format("Connected: {} {}", name, version));
    };
    // Asked at every tick of the run: also the moment to keep a terminal's
    // spinner and time left moving while the worker reports nothing.
    hooks.interrupted = [&ctx] {
        ctx.out().tick();
        // A single Ctrl+C is enough to stop this run, unlike `flash --all`, where the first one
        // lets the running uploads finish.
        return InterruptGuard::count() > 0;
    };

    const InterruptGuard interrupt;
    const UnitOutcome outcome =
        flash_unit(job, session.release_link(), ctx.link_options().choice.timeout, hooks);
    // The progress display is closed before anything else is printed, so that a warning from
    // `append_record` or the final result doesn't land in it.
    ctx.out().end_progress();
    // The outcome is recorded whether the upload worked or not. A line that can't be appended
    // doesn't undo a good upload: success is still reported, but the command returns the BadFile
    // code held in `recorded`.
    const ExitCode recorded = append_record(ctx.out(), record.get(), outcome);
    const UploadReport& report = outcome.report;
    if (!report.failure) {
        report_success(ctx, options, *firmware, outcome);
        return recorded;
    }
    // A copy, because only the message is reworded for the user. The kind stays as reported and
    // picks the exit code below.
    Failure failure = *report.failure;
    failure.message = report.interrupted ? interrupted_at(report).message
                                         : describe_upload_failure(report, failure);
    std::optional<std::string> stage;
    if (report.stage) {
        stage = std::string(upload_stage_name(*report.stage));
    }
    ctx.out().failure(failure, stage);
    // Both the upload and the record line may have gone wrong, so the exit code is the more
    // serious of the two, not simply the upload's.
    const std::array codes{exit_code_for(failure.kind), recorded};
    return most_serious(codes);
}

// Adds a hint to the plain loading error when the user probably named a raw image. For "tank.bin"
// the message suggests `velk pack tank.bin -o tank.velkf`. Both `flash` and `flash --all` load
// through here; the station uses `load` instead and gets the error without the hint.
std::shared_ptr<const FirmwareFile> load_checked_firmware(const std::string& path,
                                                          const ReleasePolicy& policy,
                                                          const std::string& release_file) {
    try {
        return load_released_firmware(path, release_file, policy);
    } catch (const FirmwareFileError& error) {
        const std::filesystem::path file(path);
        // The hint would mislead for a file already named .velkf, or for a path that is missing or
        // a directory, so the original error goes on with its own type and message.
        if (file.extension() == ".velkf" || !std::filesystem::is_regular_file(file)) {
            throw;
        }
        std::filesystem::path packed = file;
        packed.replace_extension(".velkf");
        throw CliError(FailureKind::BadFile,
                       fmt::format("{}: not a .velkf firmware file ({}); if it is a raw image, "
                                   "`velk pack {} -o {}` makes one of it",
                                   path, error.what(), path, packed.string()));
    }
}

}  // namespace velk::cli
