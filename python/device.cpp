#include "python/device.h"

#include <fmt/format.h>

#include <utility>

#include "connect/devices.h"
#include "python/qt_runtime.h"

namespace velk::python {

Device::Device(cli::LinkOptions options) : options_(std::move(options)) {
    open();
}

Device::~Device() {
    close();
}

void Device::open() {
    ensure_thread_dispatcher();
    auto session = std::make_unique<cli::Session>(options_);
    session->open();
    last_port_ = session->port().path;
    last_name_ = session->commands().connect.device_name();
    // Opened again later, the device is looked for by the serial number it
    // has now: with several attached, the search must not take another one.
    if (!options_.choice.port && !options_.choice.serial &&
        !session->port().serial_number.empty()) {
        options_.choice.serial = session->port().serial_number;
    }
    session_ = std::move(session);
}

VelkGeneralCommands& Device::commands() {
    if (closed_) {
        throw VelkFailure(FailureKind::LinkLost, "the device is closed");
    }
    if (uploading_) {
        throw VelkFailure(FailureKind::Usage, "the device is busy with a firmware upload");
    }
    if (session_) {
        VelkGeneralCommands& cmd = session_->commands();
        if (cmd.connect.is_connect()) {
            return cmd;
        }
        session_.reset();
    }
    open();
    return session_->commands();
}

VelkCommonCommands& Device::application(std::string_view operation) {
    auto* app = dynamic_cast<VelkCommonCommands*>(&commands());
    if (app == nullptr) {
        throw VelkFailure(FailureKind::WrongDevice,
                          fmt::format("{}() needs the application firmware, but the device is in "
                                      "its bootloader (go_to_app() starts the application)",
                                      operation));
    }
    return *app;
}

bool Device::in_bootloader() {
    return dynamic_cast<VelkBootloaderCommands*>(&commands()) != nullptr;
}

std::string Device::name() {
    return commands().connect.device_name();
}

void Device::close() {
    closed_ = true;
    session_.reset();
}

void Device::await(cli::Session::Expect expect) {
    try {
        session_->await(expect);
    } catch (...) {
        session_.reset();
        throw;
    }
    last_port_ = session_->port().path;
    last_name_ = session_->commands().connect.device_name();
}

void Device::reset() {
    commands().system_reset();
    await(cli::Session::Expect::Application);
}

void Device::enter_bootloader() {
    VelkGeneralCommands& cmd = commands();
    if (auto* boot = dynamic_cast<VelkBootloaderCommands*>(&cmd)) {
        boot->confirm();
        return;
    }
    cmd.system_reset();
    await(cli::Session::Expect::Bootloader);
}

void Device::go_to_app() {
    auto* boot = dynamic_cast<VelkBootloaderCommands*>(&commands());
    if (boot == nullptr) {
        return;
    }
    boot->go_to_app();
    await(cli::Session::Expect::Application);
}

void Device::jump_to_stm_bootloader() {
    application("jump_to_stm_bootloader").jump_to_stm_bootloader();
    session_.reset();
}

UploadReport Device::flash(std::shared_ptr<const FirmwareFile> firmware, bool stay_in_bootloader,
                           const UploadHooks& hooks) {
    UploadOptions upload;
    upload.started_in_bootloader = in_bootloader();
    upload.stay_in_bootloader = stay_in_bootloader;
    upload.search_limit = options_.choice.timeout;
    std::unique_ptr<VelkConnect> link = session_->release_link();
    session_.reset();
    uploading_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{uploading_};
    return run_upload(std::move(link), std::move(firmware), upload, hooks);
}

}  // namespace velk::python
