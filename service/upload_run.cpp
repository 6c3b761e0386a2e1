#include "service/upload_run.h"

#include <QEventLoop>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "connect/identity.h"
#include "service/port_registry.h"
#include "service/wording.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

Failure failure_of(FailureKind kind, std::string message) {
    return Failure{kind, std::move(message), std::nullopt, std::nullopt};
}

class UploadRun {
public:
    UploadRun(std::shared_ptr<const FirmwareFile> firmware, const UploadOptions& options,
              const UploadHooks& hooks)
        : firmware_(std::move(firmware)), options_(options), hooks_(hooks) {
        // Until the worker reports an outcome, the run counts as cut short.
        report_.failure = failure_of(FailureKind::Unexpected, "the upload was interrupted");
    }

    UploadReport run(std::unique_ptr<VelkConnect> link) {
        DeviceWorker worker(std::move(link));
        // Progress goes to the hooks, never to the script's standard output.
        worker.set_block_progress([](int) {});
        // A script waits for the device, not for the clock.
        worker.set_restarts_end_on_events(true);
        // As in `velk flash`: set, the worker confirms a bootloader it finds
        // instead of sending it to an application first, and keeps it there
        // after the upload; the return is then asked for once the digest
        // has matched.
        if (options_.started_in_bootloader || options_.stay_in_bootloader) {
            worker.activate_bootloader(true);
        }
        if (options_.uid) {
            worker.bind_to_uid(*options_.uid);
        }
        worker_ = &worker;
        QObject context;
        connect_signals(worker.signals(), &context);
        QTimer tick;
        tick.setInterval(static_cast<int>(timing::TICK.count()));
        QObject::connect(&tick, &QTimer::timeout, &context, [this] {
            check_interrupted();
            check_search();
        });

        worker.add_command(QueuedCommand::update_firmware(QString::fromStdString(firmware_->path),
                                                          firmware_, options_.skip_if_current,
                                                          options_.write_window));
        start_ = Clock::now();
        pool_.setMaxThreadCount(1);
        pool_.start(&worker);
        tick.start();
        check_interrupted();
        if (!finished_) {
            loop_.exec();
        }
        tick.stop();
        worker.stop();
        pool_.waitForDone();
        worker_ = nullptr;
        report_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        close_stage(Clock::now());
        if (write_start_ && write_end_) {
            report_.write_seconds =
                std::chrono::duration<double>(*write_end_ - *write_start_).count();
        }
        return report_;
    }

private:
    enum class Phase { Uploading, Returning };

    void connect_signals(DeviceWorkerSignals* sig, QObject* context) {
        const auto queued = Qt::QueuedConnection;
        QObject::connect(
            sig, &DeviceWorkerSignals::link_state_changed, context,
            [this](LinkState state) {
                // Time without a device counts from the first drop, and a
                // connection ends it only once the upload goes on: a unit
                // that answers its name but breaks every echo or
                // confirmation is connected and lost again and again, and
                // would otherwise hold the run for ever.
                if ((state == LinkState::Searching || state == LinkState::Lost) &&
                    !searching_since_) {
                    searching_since_ = Clock::now();
                }
            },
            queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::device_announced, context,
            [this](const ProbedDevice& device) { on_device(device); }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::upload_progress, context,
            [this](const UploadProgress& progress) { on_progress(progress); }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::upload_firmware_result, context,
            [this](const UploadResult& result) { on_result(result); }, queued);
        QObject::connect(
            sig, &DeviceWorkerSignals::application_does_not_start, context,
            [this] {
                if (phase_ == Phase::Returning) {
                    finish(failure_of(FailureKind::WrongDevice,
                                      "the firmware was written and its digest matched, but the "
                                      "device's application does not start; the device is kept "
                                      "in its bootloader"));
                }
            },
            queued);
    }

    // A stage lasts from its first progress to the next stage's.
    void close_stage(Clock::time_point now) {
        if (stage_start_) {
            report_.stage_seconds.emplace_back(
                last_progress_.stage, std::chrono::duration<double>(now - *stage_start_).count());
            stage_start_.reset();
        }
    }

    void on_progress(const UploadProgress& progress) {
        searching_since_.reset();
        if (!finished_ && (!stage_start_ || progress.stage != last_progress_.stage)) {
            const Clock::time_point now = Clock::now();
            close_stage(now);
            stage_start_ = now;
        }
        if (progress.stage == UploadStage::Write && !write_start_) {
            write_start_ = Clock::now();
        }
        if (progress.stage == UploadStage::Verify && write_start_ && !write_end_) {
            write_end_ = Clock::now();
        }
        last_progress_ = progress;
        // The worker's App is where its upload ends; the run's App, kept in
        // the bootloader, is its end too, reported by finish().
        if (progress.stage != UploadStage::App || !options_.stay_in_bootloader) {
            report_progress(progress);
        }
        check_interrupted();
    }

    void report_progress(const UploadProgress& progress) {
        // Events already posted can still be delivered after the loop was told to exit; the hook
        // hears nothing once the run is finished.
        if (hooks_.progress && !finished_) {
            hooks_.progress(progress);
        }
    }

    void on_device(const ProbedDevice& device) {
        report_.device = device.name;
        report_.software_version =
            device.software_version ? dotted(*device.software_version) : std::string();
        if (hooks_.device && !finished_) {
            hooks_.device(report_.device, report_.software_version);
        }
        if (phase_ == Phase::Returning &&
            firmware_role(report_.device) == FirmwareRole::Application) {
            finish(pending_failure_ ? pending_failure_ : check_version_after_upload(device));
        }
    }

    // Back in its application, the unit must report the release's version.
    std::optional<Failure> check_version_after_upload(const ProbedDevice& device) {
        const ReleaseManifest* manifest =
            firmware_->release ? firmware_->release->manifest() : nullptr;
        if (manifest == nullptr) {
            return std::nullopt;
        }
        const ReleaseCheck check = check_version_after(*manifest, device.software_version);
        report_.release_checks.push_back(check);
        if (check.status == CheckStatus::Passed) {
            return std::nullopt;
        }
        return failure_of(FailureKind::VersionMismatch,
                          fmt::format("the firmware was written and its digest matched, but the "
                                      "unit's application reports software version {}, the "
                                      "release {}; the unit runs that application",
                                      check.unit_value, check.release_value));
    }

    void on_result(const UploadResult& result) {
        report_.release_checks = result.release_checks;
        report_.bytes_written = result.bytes_written;
        report_.write_window = result.write_window;
        report_.write_fell_back = result.write_fell_back;
        report_.image_bytes = result.image_bytes;
        report_.stage = result.stage;
        report_.device_md5 = result.device_md5;
        report_.already_current = result.outcome == UploadResult::Outcome::AlreadyCurrent;
        report_.verified =
            result.outcome == UploadResult::Outcome::Verified || report_.already_current;
        switch (result.outcome) {
            case UploadResult::Outcome::Failed:
                if (result.returning_to_application && result.failure &&
                    result.failure->kind == FailureKind::ReleaseRefused) {
                    // Refused in the bootloader: the unit goes back to its
                    // application, and the run ends once it is there.
                    pending_failure_ = result.failure;
                    phase_ = Phase::Returning;
                    return;
                }
                [[fallthrough]];
            case UploadResult::Outcome::Cancelled:
                finish(result.failure.value_or(
                    failure_of(FailureKind::Unexpected, "the upload failed")));
                return;
            case UploadResult::Outcome::DigestMismatch:
                finish(
                    failure_of(FailureKind::DigestMismatch,
                               checksum_mismatch(firmware_->md5, result.device_md5, Reader::Cli)));
                return;
            case UploadResult::Outcome::Verified:
            case UploadResult::Outcome::AlreadyCurrent:
                break;
        }
        if (options_.stay_in_bootloader) {
            report_.device = std::string(DEVICE_BOOTLOADER);
            finish(std::nullopt);
            return;
        }
        phase_ = Phase::Returning;
        if (!result.returning_to_application) {
            worker_->activate_bootloader(false);
        }
    }

    // An interruption stops the worker, which then reports where its upload
    // ended; a worker stopped before it began the upload reports nothing,
    // and the run ends when the worker has.
    void check_interrupted() {
        // The interrupted mark lets the hook's yes stop the worker once. An interruption while
        // Returning ends as a failure, though verified stays true in the report.
        if (!finished_ && !report_.interrupted && hooks_.interrupted && hooks_.interrupted()) {
            report_.interrupted = true;
            worker_->stop();
        }
        if (!finished_ && report_.interrupted && pool_.activeThreadCount() == 0) {
            finish(failure_of(FailureKind::Stopped, "the upload was interrupted"));
        }
    }

    // Only time from a drop until the upload goes on again counts against
    // the limit: the worker's own pauses around a restart are short beside it.
    void check_search() {
        if (finished_ || !searching_since_ ||
            Clock::now() - *searching_since_ <= options_.search_limit) {
            return;
        }
        const double seconds = std::chrono::duration<double>(options_.search_limit).count();
        const std::string unit =
            options_.uid ? fmt::format(" with UID {}", uid_hex(*options_.uid)) : std::string();
        finish(failure_of(
            FailureKind::LinkLost,
            phase_ == Phase::Returning
                ? fmt::format("the firmware was written and its digest matched, but the device{} "
                              "did not return to its application within {} s ({})",
                              unit, seconds, what_is_there())
                : fmt::format("the device{} was not found again, or its link kept failing, "
                              "within {} s ({}); {}",
                              unit, seconds, what_is_there(), UNIT_NOT_BACK_ADVICE)));
    }

    // Who is on the ports the worker looks at, as the process's registry
    // knows them (a port a worker holds is not opened to ask).
    std::string what_is_there() const {
        const std::optional<PortSource>& source = worker_->port_source();
        if (!source || !source->lister) {
            return "no port list to look at";
        }
        std::vector<std::string> listed;
        std::vector<PortAnswer> answers;
        for (const PortLook& look :
             worker_->port_registry().look(source->lister(), source->serial_class)) {
            listed.push_back(look.port.port_obj.path);
            if (look.answer && look.answer->state == ProbeState::Velk) {
                answers.push_back({look.port.port_obj.path, look.answer->name, look.answer->uid});
            }
        }
        return ports_seen(listed, answers, false);
    }

    // The first call decides; later ones change nothing. An empty failure means success and clears
    // the one set at construction. The closing 100% must go out before finished_ is set, because
    // report_progress() is silent afterwards.
    void finish(std::optional<Failure> failure) {
        if (finished_) {
            return;
        }
        if (!failure) {
            UploadProgress done = last_progress_;
            done.stage = UploadStage::App;
            done.percent = 100;
            report_progress(done);
        }
        finished_ = true;
        report_.failure = std::move(failure);
        loop_.exit(0);
    }

    const std::shared_ptr<const FirmwareFile> firmware_;
    const UploadOptions options_;
    const UploadHooks& hooks_;

    DeviceWorker* worker_ = nullptr;
    QThreadPool pool_;
    QEventLoop loop_;
    Phase phase_ = Phase::Uploading;
    Clock::time_point start_;
    std::optional<Clock::time_point> searching_since_;
    std::optional<Clock::time_point> write_start_;
    std::optional<Clock::time_point> write_end_;
    UploadProgress last_progress_;
    std::optional<Clock::time_point> stage_start_;
    std::optional<Failure> pending_failure_;
    bool finished_ = false;
    UploadReport report_;
};

}  // namespace

// Takes over the link and blocks until the run has ended. Other events of the calling thread are
// also served meanwhile, so its handlers can run during this call.
UploadReport run_upload(std::unique_ptr<VelkConnect> link,
                        std::shared_ptr<const FirmwareFile> firmware, const UploadOptions& options,
                        const UploadHooks& hooks) {
    UploadRun run(std::move(firmware), options, hooks);
    return run.run(std::move(link));
}

}  // namespace velk
