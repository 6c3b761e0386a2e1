/*
 * Finds the serial port a command should talk to, waiting for one to appear when none is there
 * yet. select_port polls a lister, built either for a fixed path or on a serial adapter, and hands
 * each listing to choose_port, which yields nothing, yields one port, or throws when several
 * match. The chosen port is returned with a lister from follow_port that picks the same unit out
 * of later listings. The deadline runs on the steady clock, so a change of the system time does
 * not move it.
 */
#include "cli/device_select.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "cli/exit_codes.h"
#include "connect/connect.h"
#include "connect/interfaces/adapters.h"

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds LIST_INTERVAL{200};

std::string describe(const PortInfo& info) {
    std::string text = fmt::format("  {}  {}", info.port_obj.path, usb_ids(info));
    if (!info.port_obj.serial_number.empty()) {
        text += fmt::format("  serial {}", info.port_obj.serial_number);
    }
    if (!info.port_obj.description.empty()) {
        text += fmt::format("  {}", info.port_obj.description);
    }
    return text;
}

}  // namespace

bool is_velk_port(const PortInfo& info) {
    return info.vid == VelkConnect::VELK_VID && info.pid == VelkConnect::VELK_PID;
}

std::string usb_ids(const PortInfo& info) {
    // Missing IDs and 0:0 both print as a dash; a single zero is still shown, so vid 0x12 with pid
    // 0 gives 0012:0000.
    if (!info.vid || !info.pid || (*info.vid == 0 && *info.pid == 0)) {
        return "-";
    }
    return fmt::format("{:04x}:{:04x}", *info.vid, *info.pid);
}

std::string port_path(const std::string& given) {
    std::error_code error;
    std::filesystem::path path(given);
    // A bare name that does not exist in the working directory is taken as a device name: ttyUSB0
    // becomes /dev/ttyUSB0. With the error_code overload, a failed lookup counts as not existing
    // instead of throwing.
    if (given.find('/') == std::string::npos && !std::filesystem::exists(path, error)) {
        return (std::filesystem::path("/dev") / path).string();
    }
    // The clean-up is lexical, so a symlink keeps its own name and is not replaced by its target.
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? given : absolute.lexically_normal().string();
}

PortLister platform_ports(const std::string& serial_class) {
    // Shared because listers get copied: the copies use one adapter and keep it alive.
    std::shared_ptr<SerialAdapter> adapter = make_serial_adapter(serial_class);
    return [adapter] { return adapter->get_devices(); };
}

std::optional<PortInfo> choose_port(const std::vector<PortInfo>& ports,
                                    const std::optional<std::string>& serial) {
    std::vector<PortInfo> candidates;
    for (const auto& info : ports) {
        if (is_velk_port(info) && (!serial || info.port_obj.serial_number == *serial)) {
            candidates.push_back(info);
        }
    }
    // No match is not an error here; it tells select_port to keep polling. Several matches throw,
    // which ends the wait at once.
    if (candidates.empty()) {
        return std::nullopt;
    }
    if (candidates.size() > 1) {
        std::string text = serial ? fmt::format("{} devices report serial number {}:\n",
                                                candidates.size(), *serial)
                                  : fmt::format("{} devices are attached:\n", candidates.size());
        for (const auto& info : candidates) {
            text += describe(info) + "\n";
        }
        text += "name one with --port PATH or --serial SN";
        throw CliError(FailureKind::Usage, text);
    }
    return candidates.front();
}

PortLister follow_port(PortLister platform, const PortObject& chosen) {
    return [platform = std::move(platform), chosen] {
        std::vector<PortInfo> kept;
        for (auto& info : platform()) {
            if (!is_velk_port(info)) {
                continue;
            }
            // Location decides first, so two units with equal serial numbers stay apart. The
            // serial number counts only when the location is empty, and with neither known any
            // Velk port passes. The path is not compared, so it may change between listings.
            const bool same = !chosen.location.empty() ? info.port_obj.location == chosen.location
                              : !chosen.serial_number.empty()
                                  ? info.port_obj.serial_number == chosen.serial_number
                                  : true;
            if (same) {
                kept.push_back(std::move(info));
            }
        }
        return kept;
    };
}

ChosenPort select_port(const DeviceChoice& choice, const PortLister& platform) {
    const auto deadline = Clock::now() + choice.timeout;
    bool told = false;
    while (true) {
        if (auto found = choose_port(platform(), choice.serial)) {
            return {found->port_obj, follow_port(platform, found->port_obj)};
        }
        // Checked after a listing, so a timeout of 0 still looks once.
        if (Clock::now() >= deadline) {
            break;
        }
        if (!told && choice.on_wait) {
            told = true;
            choice.on_wait(fmt::format("waiting up to {} s for a Velk device{}...",
                                       std::chrono::duration<double>(choice.timeout).count(),
                                       choice.port ? " at " + *choice.port : std::string()));
        }
        // The sleep is not cut short at the deadline, so the failure can come about one interval
        // late.
        std::this_thread::sleep_for(LIST_INTERVAL);
    }
    const double seconds = std::chrono::duration<double>(choice.timeout).count();
    if (choice.port) {
        throw CliError(FailureKind::NoDevice,
                       fmt::format("no device at {} within {} s", *choice.port, seconds));
    }
    if (choice.serial) {
        throw CliError(
            FailureKind::NoDevice,
            fmt::format("no device with serial number {} within {} s", *choice.serial, seconds));
    }
    throw CliError(FailureKind::NoDevice,
                   fmt::format("no device with USB IDs {:04x}:{:04x} within {} s",
                               VelkConnect::VELK_VID, VelkConnect::VELK_PID, seconds));
}

ChosenPort select_port(const DeviceChoice& choice) {
    // An explicit path wins over the serial class, but a serial number given with it still filters
    // in choose_port.
    if (choice.port) {
        // The path is the device: it is followed by name, which is what a
        // stable udev symlink (or the emulator's link) is for.
        return select_port(choice, fixed_ports({*choice.port}));
    }
    return select_port(choice, platform_ports(choice.serial_class));
}

}  // namespace velk::cli
