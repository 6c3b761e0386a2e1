/*
 * Gives each device a worker thread and carries its link through restarts. A call is posted to the
 * queue as a task and answered through a future, while turn_ admits one calling thread at a time.
 * commands() is where a step gets its link: it reuses a live session, or drops a dead one and
 * opens another from options_, which seen() and open() narrow to the unit found first. Steps that
 * restart the device go through hand_off(), so a failure leaves no session behind. flash()
 * differs: it takes the link out of the session and follows the upload on the calling thread.
 */
#include "python/device.h"

#include <fmt/format.h>

#include <utility>

#include "connect/devices.h"
#include "python/qt_runtime.h"

namespace velk::python {

TaskThread::TaskThread() {
    thread_ = std::thread([this] { loop(); });
    // Written after the thread has started, which is sound because loop() does not read it and no
    // task can be posted before the constructor returns.
    id_ = thread_.get_id();
}

TaskThread::~TaskThread() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TaskThread::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void TaskThread::loop() {
    ensure_thread_dispatcher();
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Stopping alone does not end the loop: tasks queued before the destructor ran are
            // still run, and the thread returns once the queue is empty.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run without the lock, so others can post meanwhile. An exception escaping here would end
        // the process; Device posts packaged tasks, which keep theirs for the future.
        task();
    }
}

Device::Device(velk::LinkOptions options) : options_(std::move(options)) {}

Device::~Device() {
    // Left to member destruction, the session would go on this thread, after io_ had joined its
    // own; so it is closed while the worker still runs.
    const std::lock_guard turn(turn_);
    auto close_here = [](Device& device) { device.close(); };
    run_on_device(close_here, {});
}

void Device::refuse_while_uploading() const {
    // turn_ is recursive, so a callback of flash() on the uploading thread gets past the lock;
    // this flag is what turns it away.
    if (uploading_) {
        throw VelkFailure(FailureKind::Usage, "the device is busy with a firmware upload");
    }
}

std::string Device::last_port() const {
    const std::lock_guard lock(seen_mutex_);
    return last_port_;
}

std::string Device::last_name() const {
    const std::lock_guard lock(seen_mutex_);
    return last_name_;
}

void Device::seen(const velk::Session& session) {
    // Opened again later (after an upload, a restart or a lost link), it is
    // the same unit that is looked for, by its UID, wherever it answers now:
    // with several attached, the search must not take another one.
    if (session.uid()) {
        options_.choice.uid = session.uid();
    }
    const std::lock_guard lock(seen_mutex_);
    last_port_ = session.port().path;
    last_name_ = session.device_name();
}

void Device::open() {
    // Held locally until it is open: a throw leaves session_ as it was, so a session_ that is set
    // has been opened.
    auto session = std::make_unique<velk::Session>(options_);
    session->open();
    seen(*session);
    // Until its UID is known (see seen()), the device is looked for again by
    // the serial number it has now: with several attached, the search must
    // not take another one.
    if (!options_.choice.uid && options_.choice.ports.empty() && !options_.choice.serial &&
        !session->port().serial_number.empty()) {
        options_.choice.serial = session->port().serial_number;
    }
    session_ = std::move(session);
}

VelkGeneralCommands& Device::commands() {
    if (closed_) {
        throw VelkFailure(FailureKind::LinkLost, "the device is closed");
    }
    if (session_) {
        VelkGeneralCommands& cmd = session_->commands();
        if (cmd.connect.is_connect()) {
            return cmd;
        }
        // The dead session lets go of its port before open() looks for the device again.
        session_.reset();
    }
    open();
    return session_->commands();
}

VelkCommonCommands& Device::application(std::string_view operation) {
    return require_application(commands(), std::string(operation) + "()");
}

VelkBootloaderCommands& Device::bootloader(std::string_view operation) {
    VelkGeneralCommands& cmd = commands();
    if (VelkBootloaderCommands* boot = cmd.as_bootloader()) {
        return *boot;
    }
    throw VelkFailure(FailureKind::WrongDevice,
                      fmt::format("{}() needs the bootloader, but the device runs its application "
                                  "({}); enter_bootloader() takes it there",
                                  operation, cmd.device_name()));
}

bool Device::in_bootloader() {
    return commands().role() == FirmwareRole::Bootloader;
}

std::string Device::name() {
    return commands().connect.device_name();
}

void Device::close() {
    closed_ = true;
    session_.reset();
}

void Device::hand_off(const std::function<void(velk::Session&)>& step) {
    try {
        step(*session_);
    } catch (...) {
        session_.reset();
        throw;
    }
    seen(*session_);
}

void Device::await(velk::Session::Expect expect) {
    hand_off([expect](velk::Session& session) { session.await(expect); });
}

void Device::reset() {
    commands();  // opened, or opened again
    session_->restart();
    await(velk::Session::Expect::Application);
}

void Device::enter_bootloader() {
    if (commands().as_bootloader() != nullptr) {
        session_->enter_bootloader();  // confirmed where it is
        return;
    }
    hand_off([](velk::Session& session) { session.enter_bootloader(); });
}

void Device::go_to_app() {
    if (commands().as_bootloader() == nullptr) {
        return;
    }
    hand_off([](velk::Session& session) { session.go_to_app(); });
}

LinkTestReport Device::link_test(int echoes, int burst) {
    commands();  // opened, or opened again
    LinkTestReport report;
    hand_off([&](velk::Session& session) { report = run_link_test(session, echoes, burst); });
    return report;
}

void Device::jump_to_stm_bootloader() {
    application("jump_to_stm_bootloader").jump_to_stm_bootloader();
    session_.reset();
}

UnitOutcome Device::flash(std::shared_ptr<const FirmwareFile> firmware, bool stay_in_bootloader,
                          bool skip_if_current, const UploadHooks& hooks, const Tick& tick,
                          int write_window) {
    const std::lock_guard turn(turn_);
    refuse_while_uploading();
    UnitJob job;
    job.firmware = std::move(firmware);
    job.stay_in_bootloader = stay_in_bootloader;
    job.skip_if_current = skip_if_current;
    job.write_window = write_window;
    // The link is closed where it was opened, then handed to the worker,
    // which opens its ports on its own thread.
    auto hand_over = [&job](Device& device) {
        // Opened again when an earlier upload or restart closed it.
        device.commands();
        job.device = device.session_->identify();
        // Port and name are noted while the session still has its link, which the next line takes
        // away.
        device.seen(*device.session_);
        std::unique_ptr<VelkConnect> link = device.session_->release_link();
        device.session_.reset();
        return link;
    };
    std::unique_ptr<VelkConnect> link = run_on_device(hand_over, tick);
    uploading_ = true;
    // Clears the flag on a throw too; being declared after `turn`, it does so while turn_ is still
    // held.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{uploading_};
    ensure_thread_dispatcher();
    return flash_unit(job, std::move(link), options_.choice.timeout, hooks);
}

}  // namespace velk::python
