// One device as a script holds it: chosen and opened as `velk` chooses and
// opens one, followed through its restarts, opened again on the next call
// after its link dropped, and used by one exchange at a time whichever of
// the script's threads calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/session.h"
#include "connect/bootloader.h"
#include "connect/common.h"
#include "python/upload_run.h"

namespace velk::python {

class Device {
public:
    // Finds and opens the device; throws when none answers within the
    // choice's timeout.
    explicit Device(cli::LinkOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Every use of the link holds this lock. It is recursive so that a
    // progress callback may ask the same device something between two
    // blocks of a sound upload.
    std::recursive_mutex& lock() { return mutex_; }

    // The rest is called with lock() held.

    // The command set of the open link; a link that dropped (a restart, an
    // upload, an unplugged cable) is opened again, waiting up to the timeout.
    VelkGeneralCommands& commands();
    // The application's command set; a device in its bootloader is refused.
    VelkCommonCommands& application(std::string_view operation);
    bool in_bootloader();
    std::string name();

    void close();
    bool closed() const { return closed_; }
    // Where the device was last found, and its name then; no exchange.
    const std::string& last_port() const { return last_port_; }
    const std::string& last_name() const { return last_name_; }

    // Resets the device and waits until its application answers again.
    void reset();
    // Keeps the device in its bootloader (resets it there when needed).
    void enter_bootloader();
    // Sends a device in its bootloader on to its application.
    void go_to_app();
    // Starts the ROM bootloader; the port goes away.
    void jump_to_stm_bootloader();

    // The whole upload, by the device worker; `firmware` was read and
    // checked before. The link is the worker's meanwhile and opened again on
    // the next call.
    UploadReport flash(std::shared_ptr<const FirmwareFile> firmware, bool stay_in_bootloader,
                       const UploadHooks& hooks);

private:
    void open();
    // After a restart: the device back in the expected role, or the session
    // dropped and the failure passed on.
    void await(cli::Session::Expect expect);

    cli::LinkOptions options_;
    std::unique_ptr<cli::Session> session_;  // when set, opened
    std::string last_port_;
    std::string last_name_;
    bool closed_ = false;
    bool uploading_ = false;
    std::recursive_mutex mutex_;
};

}  // namespace velk::python
