// `velk flash`: the window's upload, carried out by the same DeviceWorker.
// The tool queues the upload, follows the worker's signals in an event loop,
// and ends when the outcome is known and the device is where it should be.
#include <QEventLoop>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "app/device_worker.h"
#include "cli/commands.h"
#include "cli/firmware_check.h"
#include "connect/output.h"
#include "connect/timing.h"

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The worker's outcome messages, as it emits them.
const QString MESSAGE_UPDATED = QStringLiteral("Firmware updated successfully.");
const QString MESSAGE_MISMATCH = QStringLiteral("Firmware checksum mismatch!");
const QString STATUS_WAITING = QStringLiteral("Wait for device...");

// Besides --timeout, a restart includes the worker's own fixed pauses (two
// after the reset into the bootloader, one after sending a bootloader on).
constexpr auto WORKER_RESTART_PAUSES =
    2 * timing::AFTER_RESET_SLEEP + timing::AFTER_GO_TO_APP_SLEEP;
constexpr std::chrono::milliseconds WATCHDOG_TICK{100};

// The block writer's own "N%" lines would only repeat the progress display:
// silenced for the upload, whatever the stream was before.
class QuietBlockWriter {
public:
    QuietBlockWriter() : previous_(&velk_out()) { set_velk_out(&null_); }
    ~QuietBlockWriter() { set_velk_out(previous_); }
    QuietBlockWriter(const QuietBlockWriter&) = delete;
    QuietBlockWriter& operator=(const QuietBlockWriter&) = delete;

private:
    std::ostream null_{nullptr};
    std::ostream* previous_;
};

class FlashRun {
public:
    FlashRun(Context& ctx, const FlashOptions& options, const FirmwareCheck& check,
             bool started_in_bootloader)
        : ctx_(ctx),
          options_(options),
          check_(check),
          started_in_bootloader_(started_in_bootloader),
          meter_(check.file.file_size, DeviceWorker::PROGRESS_WRITE_FLASH),
          search_limit_(ctx.link_options().choice.timeout + WORKER_RESTART_PAUSES) {}

    ExitCode run(std::unique_ptr<VelkConnect> link) {
        DeviceWorker worker(std::move(link));
        // The worker confirms a bootloader only with this flag set: without
        // it, a device found in its bootloader would be sent to an
        // application first (one that may not even start). Set, the upload
        // also keeps the device in the bootloader; the return is then asked
        // for here, through the worker, once the digest has matched.
        if (started_in_bootloader_ || options_.stay_in_bootloader) {
            worker.activate_bootloader(true);
        }
        worker_ = &worker;
        QObject context;
        connect_signals(worker.signals(), &context);
        QTimer watchdog;
        watchdog.setInterval(static_cast<int>(WATCHDOG_TICK.count()));
        QObject::connect(&watchdog, &QTimer::timeout, &context, [this] { check_search(); });

        const QuietBlockWriter quiet;
        worker.add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE,
                           QString::fromStdString(options_.file));
        start_ = Clock::now();
        searching_since_ = start_;
        QThreadPool pool;
        pool.setMaxThreadCount(1);
        pool.start(&worker);
        watchdog.start();
        loop_.exec();
        watchdog.stop();
        worker.stop();
        pool.waitForDone();
        worker_ = nullptr;
        ctx_.out().end_progress();
        if (outcome_ != ExitCode::Success) {
            throw CliError(outcome_, failure_);
        }
        report_success();
        return ExitCode::Success;
    }

private:
    enum class Phase { Uploading, Returning };

    void connect_signals(DeviceWorkerSignals* sig, QObject* context) {
        const auto queued = Qt::QueuedConnection;
        QObject::connect(
            sig, &DeviceWorkerSignals::connected, context, [this] { searching_ = false; }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::disconnected, context, [this] { start_searching(); },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::status, context,
            [this](const QString& text) {
                if (text == STATUS_WAITING) {
                    start_searching();
                }
            },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::info, context,
            [this](const DeviceInfo& info) { on_info(info); }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::upload_firmware_progress, context,
            [this](const QString& stage, int percent) {
                ctx_.out().progress(meter_.update(stage, percent, Clock::now()));
                if (stage == DeviceWorker::PROGRESS_WRITE_FLASH && !write_start_) {
                    write_start_ = Clock::now();
                }
                if (stage == DeviceWorker::PROGRESS_CHECK_FLASH && write_start_) {
                    write_end_ = Clock::now();
                }
            },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::info_message, context,
            [this](const QString& text) {
                if (text == MESSAGE_UPDATED) {
                    digest_matched_ = true;
                }
            },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::error_message, context,
            [this](const QString& text) {
                if (text == MESSAGE_MISMATCH) {
                    finish(ExitCode::DigestMismatch,
                           fmt::format("the device's digest does not match the file's ({}); the "
                                       "device stays in its bootloader",
                                       to_hex(check_.file.md5)));
                } else {
                    finish(ExitCode::DeviceFailure, text.toStdString());
                }
            },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::upload_firmware_done, context, [this] { on_done(); },
            queued);
    }

    void start_searching() {
        if (!searching_) {
            searching_ = true;
            searching_since_ = Clock::now();
        }
    }

    void check_search() {
        if (!searching_ || Clock::now() - searching_since_ <= search_limit_) {
            return;
        }
        const double seconds = std::chrono::duration<double>(search_limit_).count();
        if (phase_ == Phase::Returning) {
            finish(ExitCode::DeviceFailure,
                   fmt::format("the firmware was written and its digest matched, but the device "
                               "did not return to its application within {} s",
                               seconds));
        } else {
            finish(ExitCode::DeviceFailure,
                   fmt::format("the device was not found again within {} s", seconds));
        }
    }

    void on_info(const DeviceInfo& info) {
        const std::string name = info.value(QStringLiteral("name")).toStdString();
        ctx_.out().note(fmt::format("Connected: {} {}", name,
                                    info.value(QStringLiteral("soft_version")).toStdString()));
        if (phase_ == Phase::Returning && is_essential_device(name)) {
            final_device_ = name;
            final_version_ = info.value(QStringLiteral("soft_version")).toStdString();
            finish(ExitCode::Success, {});
        }
    }

    void on_done() {
        if (!digest_matched_) {
            // A mismatch or a failure has been reported already.
            finish(ExitCode::DeviceFailure, "the upload ended without a result");
            return;
        }
        if (options_.stay_in_bootloader) {
            final_device_ = std::string(DEVICE_BOOTLOADER);
            finish(ExitCode::Success, {});
            return;
        }
        phase_ = Phase::Returning;
        ctx_.out().note("Returning to the application");
        if (started_in_bootloader_) {
            worker_->activate_bootloader(false);
        }
    }

    void finish(ExitCode code, const std::string& message) {
        if (finished_) {
            return;
        }
        finished_ = true;
        outcome_ = code;
        failure_ = message;
        loop_.exit(0);
    }

    void report_success() {
        const FirmwareFile& file = check_.file;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        double write_seconds = 0;
        if (write_start_ && write_end_) {
            write_seconds = std::chrono::duration<double>(*write_end_ - *write_start_).count();
        }
        const double rate =
            write_seconds > 0 ? static_cast<double>(file.image.size()) / write_seconds : 0;
        QJsonObject object{
            {QStringLiteral("command"), QStringLiteral("flash")},
            {QStringLiteral("file"), QString::fromStdString(options_.file)},
            {QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size)},
            {QStringLiteral("md5"), QString::fromStdString(to_hex(file.md5))},
            {QStringLiteral("image_bytes"), static_cast<qint64>(file.image.size())},
            {QStringLiteral("blocks"), static_cast<qint64>(file.blocks())},
            {QStringLiteral("digest_matched"), true},
            {QStringLiteral("seconds"), std::round(seconds * 1000.0) / 1000.0},
            {QStringLiteral("write_bytes_per_second"), std::round(rate)},
            {QStringLiteral("device"), QString::fromStdString(final_device_)},
            {QStringLiteral("stayed_in_bootloader"), options_.stay_in_bootloader}};
        if (!final_version_.empty()) {
            object.insert(QStringLiteral("soft_version"), QString::fromStdString(final_version_));
        }
        std::string text = fmt::format("{}: {} bytes written and verified (md5 {}) in {:.1f} s\n",
                                       options_.file, file.image.size(), to_hex(file.md5), seconds);
        text += options_.stay_in_bootloader
                    ? "device: Velk Bootloader (kept in its bootloader)\n"
                    : fmt::format("device: {} {}\n", final_device_, final_version_);
        ctx_.out().result(object, text);
    }

    Context& ctx_;
    const FlashOptions& options_;
    const FirmwareCheck& check_;
    const bool started_in_bootloader_;
    ProgressMeter meter_;
    const std::chrono::milliseconds search_limit_;

    DeviceWorker* worker_ = nullptr;
    QEventLoop loop_;
    Phase phase_ = Phase::Uploading;
    bool searching_ = true;
    Clock::time_point start_;
    Clock::time_point searching_since_;
    std::optional<Clock::time_point> write_start_;
    std::optional<Clock::time_point> write_end_;
    bool digest_matched_ = false;
    bool finished_ = false;
    ExitCode outcome_ = ExitCode::DeviceFailure;
    std::string failure_ = "the upload was interrupted";
    std::string final_device_;
    std::string final_version_;
};

}  // namespace

ExitCode cmd_flash(Context& ctx, const FlashOptions& options) {
    // The file first: a bad one must not cost the device its application.
    const FirmwareCheck check = check_firmware(options.file);
    if (!check.digest_matches) {
        throw CliError(ExitCode::BadFile, fmt::format("{}: {}", options.file, check.verdict));
    }
    Session session(ctx.link_options());
    session.open();
    const bool in_bootloader = session.in_bootloader();
    ctx.out().note(fmt::format("Found {} on {}", session.device_name(), session.port().path));
    FlashRun run(ctx, options, check, in_bootloader);
    return run.run(session.release_link());
}

}  // namespace velk::cli
