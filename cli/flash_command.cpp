// `velk flash`: the window's upload, carried out by the same DeviceWorker
// through the shared upload run; the tool adds the progress display, Ctrl+C
// and the exit code.
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "service/upload_run.h"
#include "cli/commands.h"
#include "service/wording.h"
#include "cli/interrupt.h"
#include "connect/firmware_file.h"
#include "connect/output.h"

namespace velk::cli {

namespace {

// A file named as anything but a firmware file that fails the check is most
// likely the raw image itself: say how to make a firmware file of it.
FirmwareFile load_checked(const std::string& path) {
    try {
        return load_firmware_file(path);
    } catch (const FirmwareFileError& error) {
        const std::filesystem::path file(path);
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

void report_success(Context& ctx, const FlashOptions& options, const FirmwareFile& file,
                    const UploadReport& report) {
    const double rate = report.write_seconds > 0
                            ? static_cast<double>(file.image.size()) / report.write_seconds
                            : 0;
    QJsonObject object{{QStringLiteral("command"), QStringLiteral("flash")},
                       {QStringLiteral("file"), QString::fromStdString(options.file)},
                       {QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size)},
                       {QStringLiteral("md5"), QString::fromStdString(to_hex(file.md5))},
                       {QStringLiteral("image_bytes"), static_cast<qint64>(file.image.size())},
                       {QStringLiteral("blocks"), static_cast<qint64>(file.blocks())},
                       {QStringLiteral("digest_matched"), true},
                       {QStringLiteral("seconds"), std::round(report.seconds * 1000.0) / 1000.0},
                       {QStringLiteral("write_bytes_per_second"), std::round(rate)},
                       {QStringLiteral("device"), QString::fromStdString(report.device)},
                       {QStringLiteral("stayed_in_bootloader"), options.stay_in_bootloader}};
    if (!options.stay_in_bootloader && !report.software_version.empty()) {
        object.insert(QStringLiteral("soft_version"),
                      QString::fromStdString(report.software_version));
    }
    std::string text =
        fmt::format("{}: {} bytes written and verified (md5 {}) in {:.1f} s\n", options.file,
                    file.image.size(), to_hex(file.md5), report.seconds);
    text += options.stay_in_bootloader
                ? "device: Velk Bootloader (kept in its bootloader)\n"
                : fmt::format("device: {} {}\n", report.device, report.software_version);
    ctx.out().result(object, text);
}

}  // namespace

ExitCode cmd_flash(Context& ctx, const FlashOptions& options) {
    if (options.all) {
        return cmd_flash_all(ctx, options);
    }
    // The file first, read once: a bad one must not cost the device its
    // application, and what was checked is what the worker writes.
    auto firmware = std::make_shared<const FirmwareFile>(load_checked(options.file));
    Session session(ctx.link_options());
    session.open();
    const bool in_bootloader = session.in_bootloader();
    ctx.out().note(fmt::format("Found {} on {}", session.device_name(), session.port().path));

    UploadOptions upload;
    upload.started_in_bootloader = in_bootloader;
    upload.stay_in_bootloader = options.stay_in_bootloader;
    upload.search_limit = ctx.link_options().choice.timeout;
    upload.uid = session.uid();
    upload.skip_if_current = options.skip_if_current;
    ProgressMeter meter(firmware->file_size, DeviceWorker::PROGRESS_WRITE_FLASH);
    UploadHooks hooks;
    hooks.progress = [&](const QString& text, std::string_view stage, int percent) {
        // The end of the upload is the start of the step back to the
        // application, unless the device stays in its bootloader.
        const std::string_view name =
            stage == "done" && !options.stay_in_bootloader ? std::string_view("app") : stage;
        ctx.out().progress(meter.update(text, name, percent, std::chrono::steady_clock::now()));
    };
    hooks.device = [&](const std::string& name, const std::string& version) {
        ctx.out().note(fmt::format("Connected: {} {}", name, version));
    };
    // Asked at every tick of the run: also the moment to keep a terminal's
    // spinner and time left moving while the worker reports nothing.
    hooks.interrupted = [&ctx] {
        ctx.out().tick();
        return InterruptGuard::count() > 0;
    };

    const InterruptGuard interrupt;
    const UploadReport report = run_upload(session.release_link(), firmware, upload, hooks);
    ctx.out().end_progress();
    if (report.interrupted) {
        CliError error(interrupted_at(report));
        if (report.stage) {
            error.stage = std::string(upload_stage_name(*report.stage));
        }
        throw error;
    }
    if (report.failure) {
        Failure failure = *report.failure;
        failure.message = describe_upload_failure(report, failure);
        CliError error(failure);
        if (report.stage) {
            error.stage = std::string(upload_stage_name(*report.stage));
        }
        throw error;
    }
    report_success(ctx, options, *firmware, report);
    return ExitCode::Success;
}

}  // namespace velk::cli
