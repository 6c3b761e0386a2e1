#include "service/device_worker.h"

#include <fmt/format.h>

#include "connect/identity.h"
#include "connect/logging.h"
#include "connect/timing.h"

namespace velk {

namespace {

// A bootloader sent on to its application this many times in a row, and
// found again as the bootloader, has no application that starts.
constexpr int APPLICATION_START_ATTEMPTS = 2;

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString error_code_text(std::uint64_t code) {
    return QStringLiteral("Received error from device, code: %1").arg(code);
}

// Why an upload stopped, in words for the person at the bench.
QString failure_reason(const Failure& failure) {
    const QString detail = QString::fromStdString(failure.message);
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            return error_code_text(failure.device_error.value_or(0));
        case FailureKind::NoReply:
            return QStringLiteral("the device did not answer in time");
        case FailureKind::LinkLost:
            return QStringLiteral("the device was disconnected (%1)").arg(detail);
        case FailureKind::ProtocolViolation:
            return QStringLiteral("broken or unexpected reply from the device (%1)").arg(detail);
        default:
            return detail;
    }
}

// The user's cancel, caught by the upload alone.
class UploadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the upload was cancelled"; }
};

bool is_link_failure(FailureKind kind) {
    return kind == FailureKind::LinkLost || kind == FailureKind::NoReply ||
           kind == FailureKind::ProtocolViolation;
}

}  // namespace

DeviceWorker::DeviceWorker(std::unique_ptr<VelkConnect> link)
    : _signals(std::make_unique<DeviceWorkerSignals>()),
      connect(link ? std::move(link) : std::make_unique<VelkConnect>()) {
    qRegisterMetaType<DeviceInfo>("velk::DeviceInfo");
    qRegisterMetaType<UploadResult>("velk::UploadResult");
    qRegisterMetaType<LinkState>("velk::LinkState");
    qRegisterMetaType<UploadProgress>("velk::UploadProgress");
    qRegisterMetaType<ProbedDevice>("velk::ProbedDevice");
    setAutoDelete(false);
    connect->set_identity_check([this](VelkConnect& link) {
        const auto uid = bound_uid();
        return !uid || read_uid(link) == *uid;
    });
}

void DeviceWorker::bind_to_uid(std::optional<Bytes> uid) {
    {
        std::lock_guard lock(_mutex);
        if (_bound_uid == uid) {
            return;
        }
        _bound_uid = std::move(uid);
        if (!_bound_uid) {
            // Any unit will do, so the one held now is as good as any.
            return;
        }
    }
    _rebind = true;
    _wake.notify_all();
}

std::optional<Bytes> DeviceWorker::bound_uid() const {
    std::lock_guard lock(_mutex);
    return _bound_uid;
}

DeviceWorker::~DeviceWorker() = default;

bool DeviceWorker::add_command(const QString& command_name, const QString& command_params) {
    if (command_name == COMMAND_RESET) {
        add_command(QueuedCommand::reset());
    } else if (command_name == COMMAND_UPDATE_FIRMWARE) {
        add_command(QueuedCommand::update_firmware(command_params));
    } else {
        logger()->warn("Unknown command refused: {}", command_name.toStdString());
        return false;
    }
    return true;
}

void DeviceWorker::add_command(QueuedCommand command) {
    {
        const std::lock_guard lock(_mutex);
        queue.push_back(std::move(command));
    }
    _wake.notify_all();
}

std::vector<QueuedCommand> DeviceWorker::pending_commands() const {
    const std::lock_guard lock(_mutex);
    return {queue.begin(), queue.end()};
}

void DeviceWorker::activate_bootloader(bool activate) {
    is_activate_bootloader = activate;
    _sent_to_application = 0;
    if (std::this_thread::get_id() == _worker_thread.load()) {
        _pending_reset = NO_PENDING_RESET;
        if (connect->is_connect() && cmd) {
            cmd->system_reset();
        }
    } else if (connect->is_connect()) {
        _pending_reset = _connection_generation.load();
    }
    Q_EMIT _signals->disconnected();
}

bool DeviceWorker::cancel_upload() {
    {
        const std::lock_guard lock(_mutex);
        if (!_upload_running) {
            return false;
        }
        _cancel_requested = true;
    }
    _wake.notify_all();
    return true;
}

void DeviceWorker::_check_cancel() const {
    if (_cancel_requested) {
        throw UploadCancelled();
    }
}

void DeviceWorker::set_bootloader_flag(bool keep) {
    if (is_activate_bootloader.exchange(keep) != keep) {
        Q_EMIT _signals->bootloader_switch_changed(keep);
    }
}

void DeviceWorker::stop() {
    {
        const std::lock_guard lock(_mutex);
        is_stop = true;
    }
    _wake.notify_all();
}

bool DeviceWorker::is_bootloader() const {
    return cmd && cmd->role() == FirmwareRole::Bootloader;
}

bool DeviceWorker::is_essential() const {
    return cmd && cmd->role() == FirmwareRole::Application;
}

bool DeviceWorker::wait_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(_mutex);
    return _wake.wait_for(lock, duration, [this] { return is_stop.load(); });
}

std::optional<QueuedCommand> DeviceWorker::take_command() {
    const std::lock_guard lock(_mutex);
    if (queue.empty()) {
        return std::nullopt;
    }
    auto command = std::move(queue.front());
    queue.pop_front();
    return command;
}

void DeviceWorker::report_loop_error(const QString& text) {
    if (text == _last_loop_error) {
        logger()->debug("{}", text.toStdString());
        return;
    }
    logger()->error("{}", text.toStdString());
    _last_loop_error = text;
    Q_EMIT _signals->error_message(text);
}

void DeviceWorker::emit_progress(UploadStage stage, int percent, const UploadResult& result) {
    Q_EMIT _signals->upload_firmware_progress(upload_stage_text(stage), percent);
    Q_EMIT _signals->upload_progress(
        UploadProgress{stage, percent, result.bytes_written, result.image_bytes});
}

void DeviceWorker::emit_upload_done(const UploadResult& result) {
    Q_EMIT _signals->upload_firmware_progress(PROGRESS_FIRMWARE_DONE, 100);
    Q_EMIT _signals->upload_progress(
        UploadProgress{UploadStage::App, 0, result.bytes_written, result.image_bytes});
}

void DeviceWorker::drop_link() {
    _announced = false;
    connect->disconnect();
    Q_EMIT _signals->disconnected();
    Q_EMIT _signals->link_state_changed(LinkState::Lost);
}

VelkBootloaderCommands& DeviceWorker::bootloader() {
    auto* commands = cmd ? cmd->as_bootloader() : nullptr;
    if (commands == nullptr) {
        throw VelkFailure(FailureKind::WrongDevice, "the device is not in its bootloader");
    }
    return *commands;
}

void DeviceWorker::run() {
    _worker_thread = std::this_thread::get_id();
    while (true) {
        try {
            if (_rebind.exchange(false) && connect->is_connect() && !holds_bound_unit()) {
                logger()->info("Bound to another device: searching for it");
                drop_link();
            }
            if (connect->is_connect()) {
                connected_pass();
            } else {
                _run_connecting();
            }
        } catch (const VelkConnectCommandsMismatch& error) {
            if (_announced) {
                connect->clear();
            } else {
                // While a device is being connected a reply to another
                // request is a link failure like any other: a link kept
                // open but never announced would serve a device the panel
                // never showed.
                logger()->info("Link failure while connecting: {}", error.what());
                drop_link();
            }
        } catch (const VelkConnectError& error) {
            // A lost or broken reply leaves the link in doubt: close it and
            // search again, so a device that still answers is announced anew
            // instead of being shown as gone while it is echoed to.
            logger()->info("Link failure: {}", error.what());
            drop_link();
        } catch (const VelkConnectGotErrorCode& error) {
            // A device that refuses a step of the connection cannot be
            // served; search again rather than keep it half open.
            report_loop_error(error_code_text(error.error_code));
            if (connect->is_connect()) {
                drop_link();
            }
            wait_stop(timing::SEARCH_INTERVAL);
        } catch (const std::exception& error) {
            report_loop_error(
                QStringLiteral("Device error: %1").arg(QString::fromStdString(error.what())));
            drop_link();
            wait_stop(timing::SEARCH_INTERVAL);
        }
        if (is_stop) {
            break;
        }
    }
    connect->disconnect();
    cmd.reset();
}

void DeviceWorker::connected_pass() {
    if (_pending_reset.exchange(NO_PENDING_RESET) == _connection_generation.load() && cmd) {
        cmd->system_reset();
        return;
    }
    const double now = clock_seconds();
    if (now - ping_elapsed_time > std::chrono::duration<double>(timing::PING_INTERVAL).count()) {
        ping_elapsed_time = now;
        try {
            cmd->ping();
            _last_loop_error.clear();
        } catch (const VelkConnectGotErrorCode& error) {
            // The device is there and answering; it only refuses the echo.
            // Keep the link and say so once, not with every echo.
            report_loop_error(error_code_text(error.error_code));
        }
    }
    if (connect->is_connect()) {
        if (auto command = take_command()) {
            try {
                run_command(*command);
            } catch (const VelkConnectGotErrorCode& error) {
                Q_EMIT _signals->error_message(error_code_text(error.error_code));
            }
        }
    }
    // A command queued meanwhile ends the pause: the user waits for nothing.
    std::unique_lock lock(_mutex);
    _wake.wait_for(lock, timing::CONNECTED_PASS_SLEEP,
                   [this] { return is_stop.load() || !queue.empty(); });
}

void DeviceWorker::run_command(const QueuedCommand& command) {
    switch (command.kind) {
        case QueuedCommand::Kind::Reset:
            cmd->system_reset();
            wait_stop(timing::AFTER_RESET_SLEEP);
            Q_EMIT _signals->disconnected();
            break;
        case QueuedCommand::Kind::UpdateFirmware: {
            const UploadResult result = _upload_firmware(command);
            // The procedure came to its end (a cancel is a stop, not an end).
            if (result.outcome == UploadResult::Outcome::Verified ||
                result.outcome == UploadResult::Outcome::DigestMismatch) {
                Q_EMIT _signals->upload_firmware_done();
            }
            Q_EMIT _signals->upload_firmware_result(result);
            break;
        }
    }
}

DeviceInfo device_info_record(const ProbedDevice& device) {
    DeviceInfo info;
    info.insert(QStringLiteral("name"), QString::fromStdString(device.name));
    info.insert(QStringLiteral("uid"), QString::fromStdString(to_hex(device.uid)));
    if (device.software_version) {
        info.insert(QStringLiteral("soft_version"),
                    QString::fromStdString(dotted(*device.software_version)));
    }
    if (device.hardware_version) {
        info.insert(QStringLiteral("hard_version"),
                    QString::fromStdString(dotted(*device.hardware_version)));
    }
    return info;
}

ProbedDevice DeviceWorker::read_info() {
    ProbedDevice device;
    device.state = ProbeState::Velk;
    device.port.port_obj.path = connect->port_path();
    device.name = cmd->get_name();
    device.role = cmd->role();
    read_identity(*cmd, device);
    _held_uid = device.uid;
    return device;
}

bool DeviceWorker::holds_bound_unit() const {
    const auto uid = bound_uid();
    return uid && _held_uid == uid;
}

bool DeviceWorker::settle_found_device() {
    _held_uid.reset();
    try {
        cmd = build_commands(*connect);
    } catch (const UnknownDeviceError& error) {
        report_loop_error(
            QStringLiteral("Unsupported device: \"%1\"").arg(QString::fromStdString(error.name)));
        connect->disconnect();
        wait_stop(timing::SEARCH_INTERVAL);
        return false;
    }
    bool kept_without_application = false;
    if (is_bootloader() && !is_activate_bootloader) {
        if (_sent_to_application < APPLICATION_START_ATTEMPTS) {
            ++_sent_to_application;
            bootloader().go_to_app();
            wait_stop(timing::AFTER_GO_TO_APP_SLEEP);
            return false;
        }
        // Sent on twice and back as the bootloader both times: its
        // application does not start. Sending it on for ever would leave the
        // user nothing to act on; kept, it can take new firmware.
        logger()->warn("The application does not start; keeping the bootloader");
        set_bootloader_flag(true);
        kept_without_application = true;
    }
    if (!is_bootloader()) {
        _sent_to_application = 0;
    }
    try {
        if (is_bootloader()) {
            bootloader().confirm();
        }
        // Read before it is announced: a device whose information cannot be
        // read is not shown as connected.
        const ProbedDevice device = read_info();
        Q_EMIT _signals->status(QStringLiteral("Connected"));
        Q_EMIT _signals->connected();
        Q_EMIT _signals->link_state_changed(LinkState::Connected);
        Q_EMIT _signals->connected_port(QString::fromStdString(device.port.port_obj.path));
        Q_EMIT _signals->device_announced(device);
        Q_EMIT _signals->info(device_info_record(device));
        _announced = true;
    } catch (const VelkConnectGotErrorCode&) {
        // Refused while being confirmed or read: not kept half open and
        // unannounced. The caller reports the refusal.
        drop_link();
        throw;
    } catch (const VelkConnectProtocolError& error) {
        // The device answers, but not as a device should: say what it sent
        // (once), rather than show a device that is neither there nor gone.
        report_loop_error(QStringLiteral("The device on the port sent a broken reply while it was "
                                         "being connected: %1")
                              .arg(QString::fromStdString(error.what())));
        drop_link();
        wait_stop(timing::SEARCH_INTERVAL);
        return false;
    }
    if (kept_without_application) {
        Q_EMIT _signals->application_does_not_start();
        Q_EMIT _signals->info_message(QStringLiteral(
            "The device's application does not start: it came back as the bootloader twice. "
            "It is kept in its bootloader, and firmware can be uploaded now."));
    }
    return true;
}

void DeviceWorker::_run_connecting() {
    _announced = false;
    while (true) {
        ++_connection_generation;
        if (connect->find_and_connect()) {
            if (settle_found_device()) {
                return;
            }
            if (is_stop || _cancel_requested) {
                return;
            }
            continue;
        }
        // A cancel is only ever pending during an upload: it ends the wait
        // for a bootloader that may never come.
        if (is_stop || _cancel_requested) {
            return;
        }
        // A port that is there but cannot be opened is named with its reason
        // and remedy: waiting would not help, and a log line alone is missed.
        const auto problem = connect->serial().last_open_problem();
        Q_EMIT _signals->status(
            problem && !problem->waiting_helps()
                ? QStringLiteral("Cannot open the device's port: %1")
                      .arg(QString::fromStdString(describe_open_problem(*problem)))
                : QStringLiteral("Wait for device..."));
        Q_EMIT _signals->link_state_changed(LinkState::Searching);
        if (wait_stop(timing::SEARCH_INTERVAL)) {
            return;
        }
    }
}

void DeviceWorker::erase_and_write(VelkBootloaderCommands& boot,
                                   const std::shared_ptr<const FirmwareFile>& firmware,
                                   UploadResult& result) {
    result.stage = UploadStage::Erase;
    _check_cancel();
    logger()->info("Erasing flash");
    emit_progress(UploadStage::Erase, 0, result);
    // An erase under way cannot be called back: a cancel meanwhile takes
    // effect once it is over.
    boot.flash_erase();

    result.stage = UploadStage::Write;
    _check_cancel();
    logger()->info("Writing to flash");
    emit_progress(UploadStage::Write, 0, result);
    const auto image_bytes = static_cast<qint64>(result.image_bytes);
    Q_EMIT _signals->upload_write_progress(0, image_bytes);
    FlashWriter writer = boot.flash_write_async(firmware, _block_progress);
    while (true) {
        std::optional<int> percentage;
        try {
            percentage = writer.next();
        } catch (...) {
            // A refused or lost block is reported where it was, not at the
            // last percentage handed over.
            result.bytes_written = writer.bytes_written();
            throw;
        }
        result.bytes_written = writer.bytes_written();
        if (!percentage) {
            break;
        }
        emit_progress(UploadStage::Write, *percentage, result);
        Q_EMIT _signals->upload_write_progress(static_cast<qint64>(result.bytes_written),
                                               image_bytes);
        if (is_stop) {
            throw VelkFailure(FailureKind::Stopped, "stopped before the whole image was written");
        }
        _check_cancel();
    }
}

UploadResult DeviceWorker::_cancelled_upload(UploadResult result) {
    result.outcome = UploadResult::Outcome::Cancelled;
    // Kept there whatever the switch said: a half-written application must
    // not be started, and the user chooses what comes next.
    set_bootloader_flag(true);
    QString where;
    QString message;
    if (!connect->is_connect()) {
        where = QStringLiteral("before the device answered as its bootloader");
        message = QStringLiteral(
            "Upload cancelled before the device answered as its bootloader; it will be kept in "
            "its bootloader when it does. Clear the bootloader switch to let it start its "
            "application.");
    } else if (result.stage == UploadStage::Erase) {
        where = QStringLiteral("before the flash was erased");
        message = QStringLiteral(
            "Upload cancelled before the flash was erased: the device is in its bootloader with "
            "its application intact. Clear the bootloader switch to start it, or upload again.");
    } else {
        const QString address =
            QStringLiteral("0x%1").arg(result.bytes_written, 8, 16, QLatin1Char('0'));
        where = QStringLiteral("at %1").arg(address);
        message = QStringLiteral(
                      "Upload cancelled at %1: the device is in its bootloader. Upload again, or "
                      "clear the bootloader switch.")
                      .arg(address);
    }
    logger()->info("Firmware upload cancelled {}", where.toStdString());
    result.failure = Failure{FailureKind::Stopped,
                             fmt::format("the upload was cancelled {}", where.toStdString()),
                             std::nullopt, std::nullopt};
    Q_EMIT _signals->info_message(message);
    return result;
}

UploadResult DeviceWorker::_upload_firmware(const QueuedCommand& command) {
    {
        const std::lock_guard lock(_mutex);
        _upload_running = true;
        _cancel_requested = false;
    }
    struct EndOfUpload {
        DeviceWorker& worker;
        ~EndOfUpload() {
            const std::lock_guard lock(worker._mutex);
            worker._upload_running = false;
            worker._cancel_requested = false;
        }
    } end_of_upload{*this};
    UploadResult result;
    result.path = command.path;
    logger()->info("Starting upload firmware");
    bool is_return_to_essential = false;
    std::shared_ptr<const FirmwareFile> firmware = command.firmware;
    try {
        // Everything about the file is settled before the device is touched:
        // a bad file must not cost the device its application. It is read
        // once; the bytes checked are the bytes written.
        if (!firmware) {
            firmware = std::make_shared<const FirmwareFile>(
                load_firmware_file(command.path.toStdString()));
        }
        result.image_bytes = firmware->image.size();
        logger()->info("Firmware file {}: {} blocks", firmware->path, firmware->blocks());

        emit_progress(UploadStage::Bootloader, 0, result);
        is_return_to_essential = !is_activate_bootloader;
        if (!is_bootloader()) {
            logger()->info("Reset to bootloader");
            cmd->system_reset();
            Q_EMIT _signals->disconnected();
            if (wait_stop(timing::AFTER_RESET_SLEEP)) {
                throw VelkFailure(FailureKind::Stopped, "stopped while the device restarted");
            }
            emit_progress(UploadStage::Bootloader, 33, result);
            if (wait_stop(timing::AFTER_RESET_SLEEP)) {
                throw VelkFailure(FailureKind::Stopped, "stopped while the device restarted");
            }
            emit_progress(UploadStage::Bootloader, 66, result);
            set_bootloader_flag(true);
            activate_bootloader(true);
            logger()->info("Connecting to bootloader");
            _run_connecting();
            if (!connect->is_connect()) {
                _check_cancel();
                throw VelkFailure(FailureKind::Stopped, "stopped while waiting for the bootloader");
            }
            if (!is_bootloader()) {
                throw VelkFailure(FailureKind::WrongDevice,
                                  fmt::format("the device came back as \"{}\", not as the "
                                              "bootloader",
                                              connect->device_name()));
            }
        }
        VelkBootloaderCommands& boot = bootloader();

        // A unit that already holds this image (its digest over the file's
        // size matches) keeps it: no erase, no write, and the digest just
        // asked is its verification.
        bool already_current = false;
        if (command.skip_if_current) {
            result.device_md5 = boot.flash_digest(*firmware);
            already_current = result.device_md5 == firmware->md5;
        }
        if (already_current) {
            logger()->info("Firmware already up to date");
            result.outcome = UploadResult::Outcome::AlreadyCurrent;
        } else {
            erase_and_write(boot, firmware, result);
        }

        result.stage = UploadStage::Verify;
        logger()->info("Checking flash");
        emit_progress(UploadStage::Verify, 0, result);
        if (!already_current) {
            result.device_md5 = boot.flash_digest(*firmware);
        }
        if (result.device_md5 != firmware->md5) {
            Q_EMIT _signals->error_message(MESSAGE_MISMATCH);
            result.outcome = UploadResult::Outcome::DigestMismatch;
            return result;
        }
        Q_EMIT _signals->info_message(already_current ? MESSAGE_ALREADY_CURRENT : MESSAGE_UPDATED);
        emit_upload_done(result);
    } catch (const UploadCancelled&) {
        return _cancelled_upload(std::move(result));
    } catch (...) {
        Failure failure = classify_failure(std::current_exception());
        const QString reason = failure_reason(failure);
        logger()->error("Firmware upload failed: {}", reason.toStdString());
        Q_EMIT _signals->error_message(QStringLiteral("Firmware upload failed: %1").arg(reason));
        if (is_link_failure(failure.kind)) {
            drop_link();
        }
        result.outcome = UploadResult::Outcome::Failed;
        result.failure = std::move(failure);
        return result;
    }
    if (result.outcome != UploadResult::Outcome::AlreadyCurrent) {
        result.outcome = UploadResult::Outcome::Verified;
    }
    result.stage = UploadStage::App;
    if (is_return_to_essential) {
        result.returning_to_application = true;
        logger()->info("Returning to main firmware");
        set_bootloader_flag(false);
        try {
            activate_bootloader(false);
        } catch (const VelkConnectError& error) {
            // The image is in and verified: a link lost on the way back is
            // the main loop's to recover (it sends a bootloader found with
            // the flag clear on to the application), not a failed upload.
            logger()->warn("Reset to the main firmware not sent: {}", error.what());
            Q_EMIT _signals->disconnected();
        }
    }
    return result;
}

}  // namespace velk
