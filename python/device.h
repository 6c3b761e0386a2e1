// One device as a script holds it: chosen and opened as `velk` chooses and
// opens one, followed through its restarts, and opened again on the next
// call after its link dropped.
//
// Qt's serial port belongs to the thread that opened it: only there can it
// switch its notifiers, and closing it elsewhere leaves them registered with
// a thread that may later run an event loop over a port that is gone. A
// script may call from any of its threads and drop its last reference in
// any of them, so each device does all its I/O on a thread of its own, and
// the script's threads take turns handing it work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "connect/bootloader.h"
#include "connect/common.h"
#include "service/fleet.h"
#include "service/link_test.h"
#include "service/session.h"
#include "service/timing.h"
#include "service/upload_run.h"

namespace velk::python {

// One thread running posted tasks in order.
class TaskThread {
public:
    TaskThread();
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    void post(std::function<void()> task);
    bool on_thread() const { return std::this_thread::get_id() == id_; }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread::id id_;
    std::thread thread_;
};

class Device {
public:
    // Called every TICK while a script's thread waits for the device.
    using Tick = std::function<void()>;
    static constexpr std::chrono::milliseconds TICK = timing::TICK;

    explicit Device(velk::LinkOptions options);
    // Closes the port on the device's thread.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Runs action(*this) on the device's thread and returns its result or
    // passes on its exception; the calling thread waits, calling `tick`.
    // Calls from several threads take turns. A call made from the device's
    // thread itself (a progress callback asking the device something between
    // two blocks of a sound upload) runs at once.
    template <typename Action>
    auto call(Action&& action, const Tick& tick) -> std::invoke_result_t<Action&, Device&> {
        if (io_.on_thread()) {
            return action(*this);
        }
        const std::lock_guard turn(turn_);
        refuse_while_uploading();
        return run_on_device(action, tick);
    }

    // A long operation (a sound upload) ends at its next step; a script's
    // Ctrl+C asks for this. Cleared when the next call starts.
    void request_stop() { stop_requested_ = true; }
    bool stop_requested() const { return stop_requested_; }

    // Where the device was last found, and its name then; no exchange.
    std::string last_port() const;
    std::string last_name() const;
    bool closed() const { return closed_; }

    // The rest runs on the device's thread, through call().

    // Finds and opens the device; throws when none answers within the
    // choice's timeout.
    void open();
    void close();
    // The command set of the open link; a link that dropped (a restart, an
    // upload, an unplugged cable) is opened again, waiting up to the timeout.
    VelkGeneralCommands& commands();
    // The application's command set; a device in its bootloader is refused.
    VelkCommonCommands& application(std::string_view operation);
    // The bootloader's command set; a device in its application is refused,
    // naming `operation` and the way there.
    VelkBootloaderCommands& bootloader(std::string_view operation);
    bool in_bootloader();
    std::string name();
    // Resets the device and waits until its application answers again.
    void reset();
    // Keeps the device in its bootloader (resets it there when needed).
    void enter_bootloader();
    // Sends a device in its bootloader on to its application.
    void go_to_app();
    // Starts the ROM bootloader; the port goes away.
    void jump_to_stm_bootloader();
    // The link measured in both firmwares, the device back where it began.
    LinkTestReport link_test(int echoes, int burst);

    // The whole upload, as `velk flash` runs it for one unit: the device is
    // identified (port, name, UID, versions), then flashed by the device
    // worker bound to its UID, followed on the calling thread (whose event
    // loop follows the worker); `firmware` was read and checked before. The
    // link is the worker's meanwhile: other calls wait, and the device is
    // opened again on the next one.
    UnitOutcome flash(std::shared_ptr<const FirmwareFile> firmware, bool stay_in_bootloader,
                      bool skip_if_current, const UploadHooks& hooks, const Tick& tick,
                      int write_window = DEFAULT_TOOL_WRITE_WINDOW);

private:
    void refuse_while_uploading() const;
    template <typename Action>
    auto run_on_device(Action& action, const Tick& tick) -> std::invoke_result_t<Action&, Device&> {
        using Result = std::invoke_result_t<Action&, Device&>;
        stop_requested_ = false;
        std::packaged_task<Result()> task([&] { return action(*this); });
        std::future<Result> done = task.get_future();
        io_.post([&task] { task(); });
        while (done.wait_for(TICK) != std::future_status::ready) {
            if (tick) {
                tick();
            }
        }
        return done.get();
    }
    // After a restart: the device back in the expected role, or the session
    // dropped and the failure passed on.
    void await(velk::Session::Expect expect);
    // A step of the session that restarts the device, followed the same way.
    void hand_off(const std::function<void(velk::Session&)>& step);
    void seen(const velk::Session& session);

    velk::LinkOptions options_;
    std::unique_ptr<velk::Session> session_;  // when set, opened; device thread only
    std::atomic<bool> closed_{false};
    std::atomic<bool> stop_requested_{false};
    bool uploading_ = false;  // under turn_
    mutable std::mutex seen_mutex_;
    std::string last_port_;
    std::string last_name_;
    // Held by the script's thread whose call the device is serving.
    std::recursive_mutex turn_;
    TaskThread io_;
};

}  // namespace velk::python
