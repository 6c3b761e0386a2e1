// `velk flash`: the window's upload, carried out by the same DeviceWorker.
// The tool queues the upload, follows the worker's signals in an event loop,
// and ends when the outcome is known and the device is where it should be.
#include <QEventLoop>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include <signal.h>
#include <cmath>
#include <memory>
#include <optional>

#include "app/device_worker.h"
#include "cli/commands.h"
#include "connect/firmware_file.h"
#include "connect/output.h"

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds WATCHDOG_TICK{100};

// Set by SIGINT, read by the watchdog: the only thing a handler may do.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int /*signal*/) {
    interrupted.store(true);
}

// Ctrl+C during a flash stops the upload through the worker instead of
// killing the process mid-block; the previous handler comes back afterwards.
class InterruptGuard {
public:
    InterruptGuard() {
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptGuard() { ::sigaction(SIGINT, &previous_, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction previous_ {};
};

const char* stage_name(UploadStage stage) {
    switch (stage) {
        case UploadStage::Bootloader:
            return "while the device was brought into its bootloader";
        case UploadStage::Erase:
            return "during the erase";
        case UploadStage::Write:
            return "during the write";
        case UploadStage::Verify:
            return "during the check";
        case UploadStage::App:
            return "on the way back to the application";
    }
    return "";
}

class FlashRun {
public:
    FlashRun(Context& ctx, const FlashOptions& options,
             std::shared_ptr<const FirmwareFile> firmware, bool started_in_bootloader)
        : ctx_(ctx),
          options_(options),
          firmware_(std::move(firmware)),
          started_in_bootloader_(started_in_bootloader),
          meter_(firmware_->file_size, DeviceWorker::PROGRESS_WRITE_FLASH),
          search_limit_(ctx.link_options().choice.timeout) {}

    ExitCode run(std::unique_ptr<VelkConnect> link) {
        DeviceWorker worker(std::move(link));
        // The progress display shows the writer's percentages already.
        worker.set_block_progress([](int) {});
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

        worker.add_command(
            QueuedCommand::update_firmware(QString::fromStdString(options_.file), firmware_));
        start_ = Clock::now();
        const InterruptGuard interrupt;
        pool_.setMaxThreadCount(1);
        pool_.start(&worker);
        watchdog.start();
        loop_.exec();
        watchdog.stop();
        worker.stop();
        pool_.waitForDone();
        worker_ = nullptr;
        ctx_.out().end_progress();
        if (failure_) {
            throw CliError(*failure_);
        }
        report_success();
        return ExitCode::Success;
    }

private:
    enum class Phase { Uploading, Returning };

    void connect_signals(DeviceWorkerSignals* sig, QObject* context) {
        const auto queued = Qt::QueuedConnection;
        QObject::connect(
            sig, &DeviceWorkerSignals::link_state_changed, context,
            [this](LinkState state) {
                if (state == LinkState::Searching) {
                    start_searching();
                } else if (state == LinkState::Connected) {
                    searching_since_.reset();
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
            sig, &DeviceWorkerSignals::upload_firmware_result, context,
            [this](const UploadResult& result) { on_result(result); }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::application_does_not_start, context,
            [this] {
                if (phase_ == Phase::Returning) {
                    finish(Failure{FailureKind::WrongDevice,
                                   "the firmware was written and its digest matched, but the "
                                   "device's application does not start; the device is kept in "
                                   "its bootloader",
                                   std::nullopt, std::nullopt});
                }
            },
            queued);
    }

    // Only time in which no device answers counts against --timeout: the
    // worker's own pauses around a restart are its business.
    void start_searching() {
        if (!searching_since_) {
            searching_since_ = Clock::now();
        }
    }

    void check_search() {
        if (interrupted.load() && !stopping_) {
            stopping_ = true;
            worker_->stop();
        }
        // Stopped before the upload could report: the worker has ended.
        if (stopping_ && pool_.activeThreadCount() == 0) {
            finish(Failure{FailureKind::Stopped,
                           phase_ == Phase::Returning
                               ? "interrupted on the way back to the application: the firmware "
                                 "is written and verified; `velk app` starts it"
                               : "interrupted before the upload began: the device was not touched",
                           std::nullopt, std::nullopt});
            return;
        }
        if (!searching_since_ || Clock::now() - *searching_since_ <= search_limit_) {
            return;
        }
        const double seconds = std::chrono::duration<double>(search_limit_).count();
        const std::string message =
            phase_ == Phase::Returning
                ? fmt::format(
                      "the firmware was written and its digest matched, but the device "
                      "did not return to its application within {} s",
                      seconds)
                : fmt::format("the device was not found again within {} s", seconds);
        finish(Failure{FailureKind::LinkLost, message, std::nullopt, std::nullopt});
    }

    void on_info(const DeviceInfo& info) {
        const std::string name = info.value(QStringLiteral("name")).toStdString();
        ctx_.out().note(fmt::format("Connected: {} {}", name,
                                    info.value(QStringLiteral("soft_version")).toStdString()));
        if (phase_ == Phase::Returning && is_essential_device(name)) {
            final_device_ = name;
            final_version_ = info.value(QStringLiteral("soft_version")).toStdString();
            finish(std::nullopt);
        }
    }

    void on_result(const UploadResult& result) {
        switch (result.outcome) {
            case UploadResult::Outcome::Failed:
                if (result.failure && result.failure->kind == FailureKind::Stopped) {
                    finish(interrupted_at(result));
                    return;
                }
                finish(result.failure.value_or(Failure{FailureKind::Unexpected, "the upload failed",
                                                       std::nullopt, std::nullopt}));
                return;
            case UploadResult::Outcome::DigestMismatch:
                finish(Failure{FailureKind::DigestMismatch,
                               fmt::format("the device's digest does not match the file's ({}); "
                                           "the device stays in its bootloader",
                                           to_hex(firmware_->md5)),
                               std::nullopt, std::nullopt});
                return;
            case UploadResult::Outcome::Verified:
                break;
        }
        if (options_.stay_in_bootloader) {
            final_device_ = std::string(DEVICE_BOOTLOADER);
            finish(std::nullopt);
            return;
        }
        phase_ = Phase::Returning;
        ctx_.out().note("Returning to the application");
        if (!result.returning_to_application) {
            worker_->activate_bootloader(false);
        }
    }

    // Where the upload stopped, the state it leaves the device in, and what next.
    static Failure interrupted_at(const UploadResult& result) {
        std::string where = stage_name(result.stage);
        if (result.stage == UploadStage::Write && result.image_bytes > 0) {
            where += fmt::format(" at 0x{:06x} of 0x{:06x} bytes ({}%)", result.bytes_written,
                                 result.image_bytes,
                                 progress_percent(result.bytes_written, result.image_bytes));
        }
        const bool touched = result.stage != UploadStage::Bootloader;
        return Failure{FailureKind::Stopped,
                       fmt::format("interrupted {}: {}", where,
                                   touched ? "the device is in its bootloader without a complete "
                                             "application; run `velk flash` again"
                                           : "the device's application was not erased; it may "
                                             "be in its bootloader (`velk app` starts it)"),
                       std::nullopt, std::nullopt};
    }

    void finish(std::optional<Failure> failure) {
        if (finished_) {
            return;
        }
        finished_ = true;
        failure_ = std::move(failure);
        loop_.exit(0);
    }

    void report_success() {
        const FirmwareFile& file = *firmware_;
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
    const std::shared_ptr<const FirmwareFile> firmware_;
    const bool started_in_bootloader_;
    ProgressMeter meter_;
    const std::chrono::milliseconds search_limit_;

    DeviceWorker* worker_ = nullptr;
    QThreadPool pool_;
    bool stopping_ = false;
    QEventLoop loop_;
    Phase phase_ = Phase::Uploading;
    Clock::time_point start_;
    std::optional<Clock::time_point> searching_since_;
    std::optional<Clock::time_point> write_start_;
    std::optional<Clock::time_point> write_end_;
    bool finished_ = false;
    std::optional<Failure> failure_ =
        Failure{FailureKind::Unexpected, "the upload was interrupted", std::nullopt, std::nullopt};
    std::string final_device_;
    std::string final_version_;
};

}  // namespace

ExitCode cmd_flash(Context& ctx, const FlashOptions& options) {
    // The file first, read once: a bad one must not cost the device its
    // application, and what was checked is what the worker writes.
    auto firmware = std::make_shared<const FirmwareFile>(load_firmware_file(options.file));
    Session session(ctx.link_options());
    session.open();
    const bool in_bootloader = session.in_bootloader();
    ctx.out().note(fmt::format("Found {} on {}", session.device_name(), session.port().path));
    FlashRun run(ctx, options, std::move(firmware), in_bootloader);
    return run.run(session.release_link());
}

}  // namespace velk::cli
