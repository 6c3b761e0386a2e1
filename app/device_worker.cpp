/*
 * Runs the device link on one thread: a loop searches for a device, then makes passes over the
 * open link that echo it and run queued commands one by one, a firmware upload included. Other
 * threads reach the loop through the mutex-guarded queue, the stop flag and a pending reset
 * request, and hear back through signals. One condition variable serves the pauses, so a stop cuts
 * them short. Failures travel as exceptions: the loop decides by their type whether the link is
 * kept or searched for again, while an upload words its own failure first.
 */
#include "app/device_worker.h"

#include <QStringList>

#include "connect/firmware_file.h"
#include "connect/logging.h"
#include "connect/timing.h"

namespace velk {

namespace {

// Reads the steady clock, so a change of the system time can neither hold back nor hurry the next
// ping.
double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Each element becomes an int first, so byte-sized ones print as numbers, not characters: 1, 4, 12
// gives "1.4.12". An empty range gives an empty string.
QString joined(const auto& numbers) {
    QStringList parts;
    for (const int number : numbers) {
        parts << QString::number(number);
    }
    return parts.join(QLatin1Char('.'));
}

QString error_code_text(const VelkConnectGotErrorCode& error) {
    return QStringLiteral("Received error from device, code: %1").arg(error.error_code);
}

// Why an upload stopped, in words for the person at the bench.
QString upload_failure_reason(const std::exception& error) {
    // The pointer form of dynamic_cast gives null on another type, so the tests fall through one
    // by one. The general VelkConnectError has to stay behind the specific types, or it would take
    // over the wording of any that derive from it.
    if (const auto* mismatch = dynamic_cast<const VelkConnectCommandsMismatch*>(&error)) {
        return QStringLiteral("unexpected reply from the device (expected command %1, received %2)")
            .arg(mismatch->send_command)
            .arg(mismatch->receive_command);
    }
    if (dynamic_cast<const VelkConnectResponseTimoutError*>(&error) != nullptr) {
        return QStringLiteral("the device did not answer in time");
    }
    if (dynamic_cast<const VelkConnectDisconnectedError*>(&error) != nullptr) {
        // What a repeat meets after the port failed: the device is gone.
        return QStringLiteral("the device was disconnected");
    }
    if (const auto* code = dynamic_cast<const VelkConnectGotErrorCode*>(&error)) {
        return error_code_text(*code);
    }
    if (dynamic_cast<const VelkConnectProtocolError*>(&error) != nullptr) {
        return QStringLiteral("broken reply from the device (%1)")
            .arg(QString::fromStdString(error.what()));
    }
    if (dynamic_cast<const VelkConnectError*>(&error) != nullptr) {
        return QStringLiteral("the device was disconnected (%1)")
            .arg(QString::fromStdString(error.what()));
    }
    // What is left, such as UploadAborted, already carries a readable text and is shown as it is.
    return QString::fromStdString(error.what());
}

// An upload that cannot go on for a reason of its own (no bootloader, a stop).
class UploadAborted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// A null link is replaced by a default VelkConnect, so the other methods use the connection
// without testing the pointer.
DeviceWorker::DeviceWorker(std::unique_ptr<VelkConnect> link)
    : _signals(std::make_unique<DeviceWorkerSignals>()),
      connect(link ? std::move(link) : std::make_unique<VelkConnect>()) {
    // A queued connection between threads can only carry a type the meta-object system knows.
    qRegisterMetaType<DeviceInfo>("velk::DeviceInfo");
    // A thread pool would otherwise delete the runnable when run() returns; its creator keeps
    // ownership.
    setAutoDelete(false);
}

DeviceWorker::~DeviceWorker() = default;

// Callable from any thread; commands run in the order they were added. The lock is released before
// the notify, so the woken thread does not run straight into a held mutex.
void DeviceWorker::add_command(const QString& command_name, const QString& command_params) {
    {
        const std::lock_guard lock(mutex_);
        queue.emplace_back(command_name, command_params);
    }
    wake_.notify_all();
}

// Returns a copy made under the lock. A command that is already running has left the queue and is
// not in it.
std::vector<std::pair<QString, QString>> DeviceWorker::pending_commands() const {
    const std::lock_guard lock(mutex_);
    return {queue.begin(), queue.end()};
}

// Only the worker thread may talk to the device, so it sends the reset at once while another
// thread just leaves a request. The request records the connection it was meant for: one made at
// generation 5 is dropped if a new search has moved on to 6, so a device found later is not reset
// by it.
void DeviceWorker::activate_bootloader(bool activate) {
    is_activate_bootloader = activate;
    if (std::this_thread::get_id() == worker_thread_.load()) {
        pending_reset_ = NO_PENDING_RESET;
        if (connect->is_connect() && cmd) {
            cmd->system_reset();
        }
    } else if (connect->is_connect()) {
        pending_reset_ = connection_generation_.load();
    }
    Q_EMIT _signals->disconnected();
}

void DeviceWorker::stop() {
    {
        // The flag is set under the mutex so that a waiter that has just tested it cannot go to
        // sleep after the notify and miss it.
        const std::lock_guard lock(mutex_);
        is_stop = true;
    }
    wake_.notify_all();
}

bool DeviceWorker::is_bootloader() const {
    return cmd && cmd->device_name() == DEVICE_BOOTLOADER;
}

bool DeviceWorker::is_essential() const {
    return cmd && is_essential_device(cmd->device_name());
}

// True means a stop was asked for, at once if it already was; false means the full time passed. A
// queued command also wakes the wait, but the predicate sends it back to sleep.
bool DeviceWorker::wait_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return is_stop.load(); });
}

// Does not wait: an empty queue gives nullopt. The command is moved out, so it runs without the
// lock and others can be queued meanwhile.
std::optional<std::pair<QString, QString>> DeviceWorker::take_command() {
    const std::lock_guard lock(mutex_);
    if (queue.empty()) {
        return std::nullopt;
    }
    auto command = std::move(queue.front());
    queue.pop_front();
    return command;
}

// Keeps a fault that returns with each pass from flooding the user: an unsupported device left
// plugged in is announced once, then only logged at debug level. A different text, or a ping that
// succeeded in between, makes it news again.
void DeviceWorker::report_loop_error(const QString& text) {
    if (text == last_loop_error_) {
        logger()->debug("{}", text.toStdString());
        return;
    }
    logger()->error("{}", text.toStdString());
    last_loop_error_ = text;
    Q_EMIT _signals->error_message(text);
}

void DeviceWorker::emit_progress(const QString& text, int percent) {
    Q_EMIT _signals->upload_firmware_progress(text, percent);
}

// The reference points into cmd and dies when _run_connecting builds a new one, so take it after
// reconnecting, not before.
VelkBootloaderCommands& DeviceWorker::bootloader() {
    auto* commands = dynamic_cast<VelkBootloaderCommands*>(cmd.get());
    if (commands == nullptr) {
        throw UploadAborted("the device is not in its bootloader");
    }
    return *commands;
}

// The stop flag is tested after a pass, so at least one pass is made. Commands still queued at a
// stop are not run.
void DeviceWorker::run() {
    worker_thread_ = std::this_thread::get_id();
    while (true) {
        try {
            if (connect->is_connect()) {
                connected_pass();
            } else {
                _run_connecting();
            }
        } catch (const VelkConnectCommandsMismatch&) {
            // A reply to the wrong command does not end the connection: no signal, no pause, just
            // a clear before the next pass.
            connect->clear();
        } catch (const VelkConnectError&) {
            Q_EMIT _signals->disconnected();
        } catch (const VelkConnectGotErrorCode& error) {
            // A device that refuses a step of the connection cannot be
            // served; search again rather than keep it half open.
            report_loop_error(error_code_text(error));
            connect->disconnect();
            Q_EMIT _signals->disconnected();
            wait_stop(timing::SEARCH_INTERVAL);
        } catch (const std::exception& error) {
            report_loop_error(
                QStringLiteral("Device error: %1").arg(QString::fromStdString(error.what())));
            connect->disconnect();
            Q_EMIT _signals->disconnected();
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
    // The exchange consumes the request whether or not it matches, so a stale one cannot fire
    // later. After a reset the pass ends, and run() looks at the link afresh before anything else
    // is sent.
    if (pending_reset_.exchange(NO_PENDING_RESET) == connection_generation_.load() && cmd) {
        cmd->system_reset();
        return;
    }
    const double now = clock_seconds();
    if (now - ping_elapsed_time > std::chrono::duration<double>(timing::PING_INTERVAL).count()) {
        // Holds the time of the last ping, not a duration. It is set before the ping, so one that
        // fails also waits a full interval before the next.
        ping_elapsed_time = now;
        try {
            cmd->ping();
            last_loop_error_.clear();
        } catch (const VelkConnectGotErrorCode& error) {
            // The device is there and answering; it only refuses the echo.
            // Keep the link and say so once, not with every echo.
            report_loop_error(error_code_text(error));
        }
    }
    // Tested again after the ping, before a command is taken: with the link gone it stays queued
    // for the next connection instead of being lost.
    if (connect->is_connect()) {
        if (auto command = take_command()) {
            try {
                run_command(command->first, command->second);
            } catch (const VelkConnectGotErrorCode& error) {
                // A refused command is reported and the link kept. It has already left the queue,
                // so it is not tried again.
                Q_EMIT _signals->error_message(error_code_text(error));
            }
        }
    }
    // A command queued meanwhile ends the pause: the user waits for nothing.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timing::CONNECTED_PASS_SLEEP,
                   [this] { return is_stop.load() || !queue.empty(); });
}

void DeviceWorker::run_command(const QString& name, const QString& params) {
    if (name == COMMAND_RESET) {
        cmd->system_reset();
        wait_stop(timing::AFTER_RESET_SLEEP);
        Q_EMIT _signals->disconnected();
    } else if (name == COMMAND_UPDATE_FIRMWARE) {
        if (_upload_firmware(params)) {
            Q_EMIT _signals->upload_firmware_done();
        }
    } else {
        logger()->warn("Unknown command dropped: {}", name.toStdString());
    }
}

// "hard_version" is present only for essential devices, so a reader of the map must cope with its
// absence.
DeviceInfo DeviceWorker::read_info() {
    DeviceInfo info;
    info.insert(QStringLiteral("name"), QString::fromStdString(cmd->get_name()));
    info.insert(QStringLiteral("uid"), QString::fromStdString(to_hex(cmd->get_uid())));
    info.insert(QStringLiteral("soft_version"), joined(cmd->get_software_version()));
    if (is_essential()) {
        info.insert(QStringLiteral("hard_version"), joined(cmd->get_hardware_version()));
    }
    return info;
}

// Returns either with a device announced or because of a stop, without saying which, so a caller
// has to test the link. A bootloader that is not wanted is sent to its application and the search
// starts over to find that.
void DeviceWorker::_run_connecting() {
    while (true) {
        // Counts attempts, not successes, so a reset requested for an earlier connection no longer
        // matches.
        ++connection_generation_;
        if (connect->find_and_connect()) {
            try {
                cmd = build_commands(*connect);
            } catch (const UnknownDeviceError& error) {
                report_loop_error(QStringLiteral("Unsupported device: \"%1\"")
                                      .arg(QString::fromStdString(error.name)));
                connect->disconnect();
                if (wait_stop(timing::SEARCH_INTERVAL)) {
                    return;
                }
                continue;
            }
            if (is_bootloader()) {
                if (is_activate_bootloader) {
                    bootloader().confirm();
                } else {
                    bootloader().go_to_app();
                    if (wait_stop(timing::AFTER_GO_TO_APP_SLEEP)) {
                        return;
                    }
                    continue;
                }
            }
            Q_EMIT _signals->status(QStringLiteral("Connected"));
            // Sent before the information is read; if the device refuses a read with an error
            // code, the handlers in run() and _upload_firmware take it back with disconnected().
            Q_EMIT _signals->connected();
            Q_EMIT _signals->info(read_info());
            return;
        }
        if (is_stop) {
            return;
        }
        Q_EMIT _signals->status(QStringLiteral("Wait for device..."));
        if (wait_stop(timing::SEARCH_INTERVAL)) {
            return;
        }
    }
}

bool DeviceWorker::_upload_firmware(const QString& path_to_firmware) {
    const std::string path = path_to_firmware.toStdString();
    logger()->info("Starting upload firmware");
    bool is_return_to_essential = false;
    try {
        // Everything about the file is settled before the device is touched:
        // a bad file must not cost the device its application.
        const FirmwareFile firmware = read_firmware_file(path);
        logger()->info("Firmware file {}: {} blocks", path, firmware.blocks());

        emit_progress(PROGRESS_ACTIVATE_BOOTLOADER, 0);
        // Has to be read before activate_bootloader(true) below sets the flag; it remembers
        // whether the user had asked to stay in the bootloader.
        is_return_to_essential = !is_activate_bootloader;
        if (!is_bootloader()) {
            logger()->info("Reset to bootloader");
            cmd->system_reset();
            Q_EMIT _signals->disconnected();
            if (wait_stop(timing::AFTER_RESET_SLEEP)) {
                throw UploadAborted("stopped while the device restarted");
            }
            emit_progress(PROGRESS_ACTIVATE_BOOTLOADER, 33);
            if (wait_stop(timing::AFTER_RESET_SLEEP)) {
                throw UploadAborted("stopped while the device restarted");
            }
            emit_progress(PROGRESS_ACTIVATE_BOOTLOADER, 66);
            // The flag must be set before the search, or _run_connecting would send the bootloader
            // straight on to the application.
            activate_bootloader(true);
            logger()->info("Connecting to bootloader");
            try {
                _run_connecting();
            } catch (const VelkConnectGotErrorCode&) {
                // As in the main loop: a device that refuses a step of the
                // connection is not kept half open and unannounced.
                connect->disconnect();
                Q_EMIT _signals->disconnected();
                throw;
            }
            // No link after the search means it was ended by a stop.
            if (!connect->is_connect()) {
                throw UploadAborted("stopped while waiting for the bootloader");
            }
            if (!is_bootloader()) {
                throw UploadAborted(
                    fmt::format("the device came back as \"{}\", not as the bootloader",
                                connect->device_name()));
            }
        }
        VelkBootloaderCommands& boot = bootloader();

        logger()->info("Erasing flash");
        emit_progress(PROGRESS_ERASE_FLASH, 0);
        boot.flash_erase();

        logger()->info("Writing to flash");
        emit_progress(PROGRESS_WRITE_FLASH, 0);
        {
            FlashWriter writer = boot.flash_write_async(path);
            // The loop tests whether there is a value, not the value itself, so 0 percent does not
            // end it.
            while (const auto percentage = writer.next()) {
                emit_progress(PROGRESS_WRITE_FLASH, *percentage);
                if (is_stop) {
                    throw UploadAborted("stopped before the whole image was written");
                }
            }
        }

        logger()->info("Checking flash");
        emit_progress(PROGRESS_CHECK_FLASH, 0);
        if (!boot.flash_check(path)) {
            Q_EMIT _signals->error_message(QStringLiteral("Firmware checksum mismatch!"));
            // True means the sequence ran to its end, not that the image is good. Leaving here
            // skips the return below, so the device is not sent to an application that failed its
            // check.
            return true;
        }
        Q_EMIT _signals->info_message(QStringLiteral("Firmware updated successfully."));
        emit_progress(PROGRESS_FIRMWARE_DONE, 100);
    } catch (const VelkConnectError& error) {
        // Reported here, then handled by the loop like any link failure.
        const QString reason = upload_failure_reason(error);
        logger()->error("Firmware upload failed: {}", reason.toStdString());
        Q_EMIT _signals->error_message(QStringLiteral("Firmware upload failed: %1").arg(reason));
        throw;
    } catch (const std::exception& error) {
        // Nothing is rethrown, so the loop carries on with the link as it is, and false keeps
        // run_command from signalling that the upload is done.
        const QString reason = upload_failure_reason(error);
        logger()->error("Firmware upload failed: {}", reason.toStdString());
        Q_EMIT _signals->error_message(QStringLiteral("Firmware upload failed: %1").arg(reason));
        return false;
    }
    if (is_return_to_essential) {
        logger()->info("Returning to main firmware");
        try {
            // This is the worker thread, so the reset goes out directly. The flag is cleared
            // before it, and stays cleared even if sending throws.
            activate_bootloader(false);
        } catch (const VelkConnectError& error) {
            // The image is in and verified: a link lost on the way back is
            // the main loop's to recover (it sends a bootloader found with
            // the flag clear on to the application), not a failed upload.
            logger()->warn("Reset to the main firmware not sent: {}", error.what());
            Q_EMIT _signals->disconnected();
        }
    }
    return true;
}

}  // namespace velk
