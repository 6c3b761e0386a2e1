#include "service/device_worker.h"

#include <fmt/format.h>

#include <map>

#include "connect/identity.h"
#include "connect/logging.h"
#include "connect/timing.h"
#include "service/timing.h"
#include "service/wording.h"

namespace velk {

namespace {

// A bootloader sent on to its application this many times in a row, and
// found again as the bootloader, has no application that starts.
constexpr int APPLICATION_START_ATTEMPTS = 2;

double clock_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DeviceWorker::DeviceWorker(std::unique_ptr<VelkConnect> link, PortRegistry& registry)
    : _signals(std::make_unique<DeviceWorkerSignals>()),
      _registry(registry),
      connect(link ? std::move(link) : std::make_unique<VelkConnect>()) {
    qRegisterMetaType<DeviceInfo>("velk::DeviceInfo");
    qRegisterMetaType<UploadResult>("velk::UploadResult");
    qRegisterMetaType<LinkState>("velk::LinkState");
    qRegisterMetaType<UploadProgress>("velk::UploadProgress");
    qRegisterMetaType<ProbedDevice>("velk::ProbedDevice");
    setAutoDelete(false);
    connect->set_identity_check([this](VelkConnect& link) {
        const auto uid = kept_to_uid();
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

std::optional<Bytes> DeviceWorker::kept_to_uid() const {
    if (auto uid = bound_uid()) {
        return uid;
    }
    return _upload_uid;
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
        _pending_reset = false;
        if (connect->is_connect() && cmd) {
            cmd->system_reset();
        }
    } else if (connect->is_connect()) {
        _pending_reset = true;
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

PortWatch DeviceWorker::watch_port() const {
    return _restarts_end_on_events ? PortWatch(connect->port_path()) : PortWatch();
}

bool DeviceWorker::await_restart(const PortWatch& watch, std::chrono::milliseconds longest) {
    if (!_restarts_end_on_events) {
        return wait_stop(longest);
    }
    return watch.await_restart(longest,
                               [this](std::chrono::milliseconds step) { return wait_stop(step); });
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

void DeviceWorker::drop_link() {
    _announced = false;
    connect->disconnect();
    let_port_go();
    Q_EMIT _signals->disconnected();
    Q_EMIT _signals->link_state_changed(LinkState::Lost);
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
            report_loop_error(worker_words::error_code(error.error_code));
            if (connect->is_connect()) {
                drop_link();
            }
            wait_stop(timing::SEARCH_INTERVAL);
        } catch (const std::exception& error) {
            report_loop_error(worker_words::device_error(error.what()));
            drop_link();
            wait_stop(timing::SEARCH_INTERVAL);
        }
        if (is_stop) {
            break;
        }
    }
    connect->disconnect();
    let_port_go();
    cmd.reset();
}

void DeviceWorker::connected_pass() {
    if (_pending_reset.exchange(false) && cmd) {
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
            report_loop_error(worker_words::error_code(error.error_code));
        }
    }
    if (connect->is_connect()) {
        if (auto command = take_command()) {
            try {
                run_command(*command);
            } catch (const VelkConnectGotErrorCode& error) {
                Q_EMIT _signals->error_message(worker_words::error_code(error.error_code));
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
        case QueuedCommand::Kind::Reset: {
            const PortWatch watch = watch_port();
            cmd->system_reset();
            await_restart(watch, timing::AFTER_RESET_SLEEP);
            Q_EMIT _signals->disconnected();
            break;
        }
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
    if (!_held_path.empty()) {
        _registry.found(_held_path, _held_occupant, device);
    }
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
        report_loop_error(worker_words::unsupported_device(error.name));
        connect->disconnect();
        let_port_go();
        wait_stop(timing::SEARCH_INTERVAL);
        return false;
    }
    bool kept_without_application = false;
    if (is_bootloader() && !is_activate_bootloader) {
        if (_sent_to_application < APPLICATION_START_ATTEMPTS) {
            ++_sent_to_application;
            const PortWatch watch = watch_port();
            cmd->as_bootloader()->go_to_app();
            let_port_go();
            await_restart(watch, timing::AFTER_GO_TO_APP_SLEEP);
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
            cmd->as_bootloader()->confirm();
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
        if (is_bootloader() == is_activate_bootloader.load()) {
            // Found where the switch wants it: a flip made while the link
            // was being lost owes this device nothing more.
            _pending_reset = false;
        }
    } catch (const VelkConnectGotErrorCode&) {
        // Refused while being confirmed or read: not kept half open and
        // unannounced. The caller reports the refusal.
        drop_link();
        throw;
    } catch (const VelkConnectProtocolError& error) {
        // The device answers, but not as a device should: say what it sent
        // (once), rather than show a device that is neither there nor gone.
        report_loop_error(worker_words::broken_reply_while_connecting(error.what()));
        drop_link();
        wait_stop(timing::SEARCH_INTERVAL);
        return false;
    }
    if (kept_without_application) {
        Q_EMIT _signals->application_does_not_start();
        Q_EMIT _signals->info_message(worker_words::application_does_not_start());
    }
    return true;
}

bool DeviceWorker::find_device() {
    let_port_go();
    const std::optional<PortSource>& source = connect->port_source();
    const std::optional<Bytes> uid = kept_to_uid();
    // Who sits behind each name, read before any is opened: read after, a
    // name another unit's restart re-pointed meanwhile would name that unit,
    // and what this link finds would be taken for the newcomer's answer.
    std::map<std::string, PortOccupant> occupants;
    const auto read_occupants = [&occupants](const std::vector<PortInfo>& ports) {
        for (const PortInfo& port : ports) {
            if (auto occupant = port_occupant(port.port_obj.path)) {
                occupants.emplace(port.port_obj.path, std::move(*occupant));
            }
        }
    };
    bool found = false;
    if (!source) {
        found = connect->find_and_connect();
    } else if (!uid) {
        const auto ports = connect->serial().get_devices();
        read_occupants(ports);
        found = connect->find_and_connect(ports);
    } else {
        // The registry asks each new occupant once, for every asker in the
        // process; a port another worker holds is never opened here.
        const auto port =
            _registry.locate(*uid, connect->serial().get_devices(), source->serial_class);
        if (!port) {
            // Nothing was opened: no earlier search's problem holds.
            connect->serial().clear_open_problem();
            return false;
        }
        read_occupants({*port});
        found = connect->find_and_connect({*port});
        if (!found) {
            // Known to be there, yet not found there: asked again.
            _registry.forget(port->port_obj.path);
        }
    }
    if (found && source) {
        if (const auto occupant = occupants.find(connect->port_path());
            occupant != occupants.end()) {
            _held_path = connect->port_path();
            _held_occupant = occupant->second;
            _registry.hold(_held_path, _held_occupant);
        }
    }
    return found;
}

void DeviceWorker::let_port_go() {
    if (!_held_path.empty()) {
        _registry.release(_held_path, _held_occupant);
        _held_path.clear();
    }
}

void DeviceWorker::_run_connecting() {
    using Clock = std::chrono::steady_clock;
    _announced = false;
    std::optional<Clock::time_point> told;
    // A unit that restarts is back within a few seconds: until then a bound
    // worker looks often; a unit away for longer is looked for as ever.
    Clock::time_point look_often_until = Clock::now() + timing::BOUND_SEARCH_OFTEN;
    while (true) {
        if (find_device()) {
            look_often_until = Clock::now() + timing::BOUND_SEARCH_OFTEN;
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
        // A bound worker looks again soon (a look at the registry opens
        // nothing that was asked already), and serves its unit as soon as
        // it is back; its status still says so once a second. Where waits
        // end on events (a script's upload) it looks again soon throughout.
        const auto now = Clock::now();
        const bool often = _restarts_end_on_events ||
                           (connect->port_source() && kept_to_uid() && now < look_often_until);
        if (!often || !told || now - *told >= timing::SEARCH_INTERVAL) {
            told = now;
            Q_EMIT _signals->status(
                worker_words::searching_status(connect->serial().last_open_problem()));
            Q_EMIT _signals->link_state_changed(LinkState::Searching);
        }
        const auto interval = !often                    ? timing::SEARCH_INTERVAL
                              : _restarts_end_on_events ? timing::RESTART_SEARCH_INTERVAL
                                                        : timing::BOUND_SEARCH_INTERVAL;
        if (wait_stop(interval)) {
            return;
        }
    }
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
    // An upload restarts the unit twice: whatever port it comes back on,
    // it is the unit the upload began on that is served, never another one
    // found first.
    struct KeptToUnit {
        DeviceWorker& worker;
        ~KeptToUnit() { worker._upload_uid.reset(); }
    } kept{*this};
    if (!bound_uid() && _announced) {
        _upload_uid = _held_uid;
    }
    return UploadProcedure(*this, command.path, command.firmware, command.skip_if_current,
                           command.write_window)
        .run();
}

}  // namespace velk
