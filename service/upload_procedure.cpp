#include "service/upload_procedure.h"

#include <fmt/format.h>

#include <utility>

#include "connect/errors.h"
#include "connect/link_probe.h"
#include "connect/logging.h"
#include "connect/timing.h"
#include "service/wording.h"

namespace velk {

namespace {

// The user's cancel, caught by the procedure alone.
class UploadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the upload was cancelled"; }
};

bool is_link_failure(FailureKind kind) {
    return kind == FailureKind::LinkLost || kind == FailureKind::NoReply ||
           kind == FailureKind::ProtocolViolation;
}

}  // namespace

UploadProcedure::UploadProcedure(UploadLink& link, QString path,
                                 std::shared_ptr<const FirmwareFile> firmware, bool skip_if_current,
                                 int write_window)
    : link_(link),
      firmware_(std::move(firmware)),
      skip_if_current_(skip_if_current),
      write_window_(write_window) {
    result_.path = std::move(path);
}

UploadResult UploadProcedure::run() {
    logger()->info("Starting upload firmware");
    Step current = Step::ReadFile;
    try {
        while (current != Step::Finished) {
            current = step(current);
        }
    } catch (const UploadCancelled&) {
        return cancelled();
    } catch (...) {
        Failure failure = classify_failure(std::current_exception());
        // A stop someone asked for (Ctrl+C, closing the window) is no fault.
        logger()->log(
            failure.kind == FailureKind::Stopped ? spdlog::level::info : spdlog::level::err,
            "Firmware upload failed: {}",
            worker_words::upload_failure_reason(failure).toStdString());
        // Past the file, the device has been asked something: say where the
        // upload stood, what state it leaves the device in and what next.
        std::optional<worker_words::UploadAt> at;
        if (current != Step::ReadFile) {
            at = worker_words::UploadAt{result_.stage, result_.bytes_written, result_.image_bytes};
        }
        Q_EMIT link_.events().error_message(worker_words::upload_failed(failure, at));
        if (is_link_failure(failure.kind)) {
            link_.link_failed();
        }
        result_.outcome = UploadResult::Outcome::Failed;
        result_.failure = std::move(failure);
    }
    return result_;
}

UploadProcedure::Step UploadProcedure::step(Step current) {
    switch (current) {
        case Step::ReadFile:
            return read_file();
        case Step::EnterBootloader:
            return enter_bootloader();
        case Step::AwaitBootloader:
            return await_bootloader();
        case Step::CheckRelease:
            return check_release_in_bootloader();
        case Step::CheckCurrent:
            return check_current();
        case Step::Erase:
            return erase();
        case Step::Write:
            return write();
        case Step::Verify:
            return verify();
        case Step::ReturnToApplication:
            return return_to_application();
        case Step::Finished:
            break;
    }
    return Step::Finished;
}

UploadProcedure::Step UploadProcedure::read_file() {
    // Everything about the file is settled before the device is touched: a
    // bad file must not cost the device its application. It is read once;
    // the bytes checked are the bytes written.
    if (!firmware_) {
        // Under the trusted folders' policy, as every front end's file is.
        firmware_ = load_released_firmware(result_.path.toStdString(), {},
                                           default_release_policy({}, false));
    }
    result_.image_bytes = firmware_->image.size();
    logger()->info("Firmware file {}: {} blocks", firmware_->path, firmware_->blocks());
    emit_progress(UploadStage::Bootloader, 0);
    return_to_application_ = !link_.keep_in_bootloader();
    found_in_application_ = !link_.in_bootloader();
    check_release_on_unit();
    return link_.in_bootloader() ? Step::CheckRelease : Step::EnterBootloader;
}

void UploadProcedure::check_release_on_unit() {
    const ReleaseManifest* manifest = firmware_->release ? firmware_->release->manifest() : nullptr;
    if (manifest == nullptr) {
        return;
    }
    UnitFacts unit;
    unit.name = link_.device_name();
    unit.in_bootloader = link_.in_bootloader();
    if (!unit.in_bootloader) {
        ProbedDevice probed;
        read_identity(link_.commands(), probed);
        unit.hardware = probed.hardware_version;
        unit.software = probed.software_version;
    }
    result_.release_checks = check_unit(*manifest, unit, firmware_->release->allow_downgrade);
    for (const auto& check : result_.release_checks) {
        logger()->info("Release check {}: {} (unit {}, release {}){}", check.check,
                       check_status_name(check.status), check.unit_value, check.release_value,
                       check.note.empty() ? std::string() : "; " + check.note);
    }
    if (auto refusal =
            check_refusal(result_.release_checks,
                          unit.in_bootloader ? "in its bootloader" : "in its application")) {
        throw VelkFailure(*refusal);
    }
}

UploadProcedure::Step UploadProcedure::check_release_in_bootloader() {
    const ReleaseManifest* manifest = firmware_->release ? firmware_->release->manifest() : nullptr;
    if (manifest == nullptr) {
        return Step::CheckCurrent;
    }
    // Asked once the unit is in its bootloader, and before anything is erased.
    const ReleaseCheck check = check_bootloader(*manifest, bootloader().get_software_version());
    result_.release_checks.push_back(check);
    logger()->info("Release check bootloader: {} (unit {}, release {})",
                   check_status_name(check.status), check.unit_value, check.release_value);
    const bool was_in_application = found_in_application_;
    refusal_ = check_refusal(
        {check}, was_in_application ? "in its application, sent back there" : "in its bootloader");
    if (!refusal_) {
        return Step::CheckCurrent;
    }
    logger()->error("Firmware upload refused: {}", refusal_->message);
    Q_EMIT link_.events().error_message(worker_words::upload_failed(*refusal_, std::nullopt));
    result_.outcome = UploadResult::Outcome::Failed;
    result_.failure = refusal_;
    return was_in_application ? Step::ReturnToApplication : Step::Finished;
}

UploadProcedure::Step UploadProcedure::enter_bootloader() {
    logger()->info("Reset to bootloader");
    const PortWatch watch = link_.watch_port();
    link_.commands().system_reset();
    Q_EMIT link_.events().disconnected();
    // Each pause ends early once the port has gone (where waits end on
    // events); the second then returns at once.
    if (link_.await_restart(watch, timing::AFTER_RESET_SLEEP)) {
        throw VelkFailure(FailureKind::Stopped, "stopped while the device restarted");
    }
    emit_progress(UploadStage::Bootloader, 33);
    if (link_.await_restart(watch, timing::AFTER_RESET_SLEEP)) {
        throw VelkFailure(FailureKind::Stopped, "stopped while the device restarted");
    }
    emit_progress(UploadStage::Bootloader, 66);
    link_.set_keep_in_bootloader(true);
    link_.activate_bootloader(true);
    return Step::AwaitBootloader;
}

UploadProcedure::Step UploadProcedure::await_bootloader() {
    logger()->info("Connecting to bootloader");
    link_.reconnect();
    if (!link_.link_open()) {
        check_cancel();
        throw VelkFailure(FailureKind::Stopped, "stopped while waiting for the bootloader");
    }
    if (!link_.in_bootloader()) {
        throw VelkFailure(FailureKind::WrongDevice,
                          fmt::format("the device came back as \"{}\", not as the bootloader",
                                      link_.device_name()));
    }
    return Step::CheckRelease;
}

UploadProcedure::Step UploadProcedure::check_current() {
    if (!skip_if_current_) {
        return Step::Erase;
    }
    // A unit that already holds this image (its digest over the file's size
    // matches) keeps it: no erase, no write, and the digest just asked is its
    // verification.
    result_.device_md5 = bootloader().flash_digest(*firmware_);
    already_current_ = result_.device_md5 == firmware_->md5;
    if (!already_current_) {
        return Step::Erase;
    }
    logger()->info("Firmware already up to date");
    result_.outcome = UploadResult::Outcome::AlreadyCurrent;
    return Step::Verify;
}

UploadProcedure::Step UploadProcedure::erase() {
    result_.stage = UploadStage::Erase;
    check_cancel();
    logger()->info("Erasing flash");
    emit_progress(UploadStage::Erase, 0);
    if (write_window_ == WRITE_WINDOW_AUTO) {
        // Learnt before the erase, while a failure still costs nothing.
        const WindowChoice choice = choose_write_window(bootloader().connect);
        write_window_ = choice.window;
        probe_fell_back_ = choice.broken.has_value();
        if (choice.broken) {
            logger()->warn("Echo burst in the bootloader broke ({}); writing one block at a time",
                           *choice.broken);
        } else {
            logger()->info("Echo burst in the bootloader: {}; writing with {} blocks in flight",
                           describe(choice.burst), write_window_);
        }
    }
    // An erase under way cannot be called back: a cancel meanwhile takes
    // effect once it is over.
    bootloader().flash_erase();
    return Step::Write;
}

UploadProcedure::Step UploadProcedure::write() {
    result_.stage = UploadStage::Write;
    check_cancel();
    logger()->info("Writing to flash");
    emit_progress(UploadStage::Write, 0);
    const auto image_bytes = static_cast<qint64>(result_.image_bytes);
    Q_EMIT link_.events().upload_write_progress(0, image_bytes);
    FlashWriter writer =
        bootloader().flash_write_async(firmware_, link_.block_progress(), write_window_);
    result_.write_window = writer.first_window();
    if (writer.window() > 1) {
        logger()->info("Writing with up to {} blocks in flight", writer.window());
    }
    while (true) {
        std::optional<int> percentage;
        try {
            percentage = writer.next();
        } catch (...) {
            // A refused or lost block is reported where it was, not at the
            // last percentage handed over.
            note_written(writer);
            throw;
        }
        note_written(writer);
        if (!percentage) {
            return Step::Verify;
        }
        emit_progress(UploadStage::Write, *percentage);
        Q_EMIT link_.events().upload_write_progress(static_cast<qint64>(result_.bytes_written),
                                                    image_bytes);
        if (link_.stop_requested() || link_.cancel_requested()) {
            // Between blocks: what is in flight is answered first, so the
            // link is fit for what comes next and the count is true.
            writer.stop();
            note_written(writer);
            if (link_.stop_requested()) {
                throw VelkFailure(FailureKind::Stopped,
                                  "stopped before the whole image was written");
            }
            check_cancel();
        }
    }
}

void UploadProcedure::note_written(const FlashWriter& writer) {
    result_.bytes_written = writer.bytes_written();
    result_.write_fell_back = probe_fell_back_ || writer.fell_back();
}

UploadProcedure::Step UploadProcedure::verify() {
    result_.stage = UploadStage::Verify;
    logger()->info("Checking flash");
    emit_progress(UploadStage::Verify, 0);
    if (!already_current_) {
        result_.device_md5 = bootloader().flash_digest(*firmware_);
    }
    if (result_.device_md5 != firmware_->md5) {
        Q_EMIT link_.events().error_message(
            worker_words::checksum_mismatch(firmware_->md5, result_.device_md5));
        result_.outcome = UploadResult::Outcome::DigestMismatch;
        return Step::Finished;
    }
    QString message = already_current_ ? MESSAGE_ALREADY_CURRENT : MESSAGE_UPDATED;
    if (!return_to_application_) {
        message += worker_words::stays_in_bootloader();
    }
    Q_EMIT link_.events().info_message(message);
    emit_upload_done();
    if (!already_current_) {
        result_.outcome = UploadResult::Outcome::Verified;
    }
    result_.stage = UploadStage::App;
    return return_to_application_ ? Step::ReturnToApplication : Step::Finished;
}

UploadProcedure::Step UploadProcedure::return_to_application() {
    result_.returning_to_application = true;
    logger()->info("Returning to main firmware");
    link_.set_keep_in_bootloader(false);
    const PortWatch watch = link_.watch_port();
    try {
        link_.activate_bootloader(false);
        if (link_.restarts_end_on_events()) {
            // The link to the restarting device is closed as soon as its
            // port has gone, rather than when the next echo finds it dead.
            link_.await_restart(watch, timing::AFTER_RESET_SLEEP);
            link_.link_failed();
        }
    } catch (const VelkConnectError& error) {
        // The image is in and verified: a link lost on the way back is the
        // supervisor's to recover (it sends a bootloader found with the flag
        // clear on to the application), not a failed upload.
        logger()->warn("Reset to the main firmware not sent: {}", error.what());
        Q_EMIT link_.events().disconnected();
    }
    return Step::Finished;
}

VelkBootloaderCommands& UploadProcedure::bootloader() {
    auto* commands = link_.link_open() ? link_.commands().as_bootloader() : nullptr;
    if (commands == nullptr) {
        throw VelkFailure(FailureKind::WrongDevice, "the device is not in its bootloader");
    }
    return *commands;
}

void UploadProcedure::check_cancel() const {
    if (link_.cancel_requested()) {
        throw UploadCancelled();
    }
}

UploadResult UploadProcedure::cancelled() {
    result_.outcome = UploadResult::Outcome::Cancelled;
    // Kept there whatever the switch said: a half-written application must
    // not be started, and the user chooses what comes next.
    link_.set_keep_in_bootloader(true);
    const auto words = worker_words::upload_cancelled(link_.link_open(), result_.stage,
                                                      result_.bytes_written, result_.image_bytes);
    logger()->info("Firmware upload cancelled {}", words.where.toStdString());
    result_.failure = Failure{FailureKind::Stopped,
                              fmt::format("the upload was cancelled {}", words.where.toStdString()),
                              std::nullopt, std::nullopt};
    Q_EMIT link_.events().info_message(words.message);
    return result_;
}

void UploadProcedure::emit_progress(UploadStage stage, int percent) {
    Q_EMIT link_.events().upload_firmware_progress(upload_stage_text(stage), percent);
    Q_EMIT link_.events().upload_progress(
        UploadProgress{stage, percent, result_.bytes_written, result_.image_bytes});
}

void UploadProcedure::emit_upload_done() {
    Q_EMIT link_.events().upload_firmware_progress(PROGRESS_FIRMWARE_DONE, 100);
    Q_EMIT link_.events().upload_progress(
        UploadProgress{UploadStage::App, 0, result_.bytes_written, result_.image_bytes});
}

}  // namespace velk
