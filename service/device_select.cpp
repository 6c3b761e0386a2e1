/*
 * Finds the one port a command will talk to and gives it a lister that finds the same device again
 * later. select_port takes a new listing on each look and hands it to choose_port, which returns a
 * port, returns nothing so that the wait goes on, or throws SeveralDevices, which ends the wait at
 * once. Where a listing comes from depends on the request: candidate_ports normally, unit_ports
 * when a UID is asked for. A device whose UID was read keeps the full lister, and one without a
 * UID gets the narrower lister from follow_port.
 */
#include "service/device_select.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "connect/connect.h"
#include "connect/failure.h"
#include "connect/interfaces/adapters.h"
#include "service/timing.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// Returns an indented line without its newline, because choose_port still appends the probe result
// and ends the line itself.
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

std::string usb_ids(const PortInfo& info) {
    // Only a pair of zeros counts as having no IDs; a single zero is still printed, so 0 with
    // 0x5740 gives "0000:5740".
    if (!info.vid || !info.pid || (*info.vid == 0 && *info.pid == 0)) {
        return "-";
    }
    return fmt::format("{:04x}:{:04x}", *info.vid, *info.pid);
}

PortLister platform_ports(AdapterKind serial_class) {
    std::shared_ptr<SerialAdapter> adapter = make_serial_adapter(serial_class);
    // The lambda shares ownership of the adapter, so the lister stays usable after this function
    // returns, as do copies of it.
    return [adapter] { return adapter->get_devices(); };
}

std::optional<ChosenPort> choose_port(const std::vector<PortInfo>& ports,
                                      const std::optional<std::string>& serial,
                                      const std::optional<Bytes>& uid, AdapterKind serial_class,
                                      std::vector<ProbedDevice>* other_units) {
    std::vector<PortInfo> candidates;
    for (const auto& info : ports) {
        // The serial number must match exactly, so with one asked for, a port that reports none is
        // dropped here and is never probed.
        if (is_velk_port(info) && (!serial || info.port_obj.serial_number == *serial)) {
            candidates.push_back(info);
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // A lone candidate is taken without being probed, so its UID and name stay empty. With a UID
    // to find even a lone port must be probed, since the listing does not carry the UID.
    if (candidates.size() == 1 && !uid) {
        return ChosenPort{candidates.front().port_obj, {}, std::nullopt, {}};
    }
    // Several ports on the Velk IDs (or a UID to find): ask each who it is.
    // The IDs are a vendor default other boards share, and a port another
    // program holds is left alone.
    // Ports that do not answer as Velk devices do not count; a busy or
    // unopenable one does, since it may well be one.
    std::vector<ProbedDevice> counted;
    for (auto& device : probe_devices(candidates, serial_class)) {
        if (device.state == ProbeState::NotVelk) {
            continue;
        }
        // The first unit with the right UID ends the search, so a request by UID never reaches the
        // SeveralDevices throw below.
        if (uid && device.state == ProbeState::Velk) {
            if (device.uid == *uid) {
                return ChosenPort{device.port.port_obj, {}, device.uid, device.name};
            }
            if (other_units != nullptr) {
                // Copied, not moved: the same record is moved into `counted` just below.
                other_units->push_back(device);
            }
        }
        counted.push_back(std::move(device));
    }
    // With a UID, getting this far means that no unit matched. Busy ports may have been counted,
    // but they cannot be confirmed as the unit, so the caller is told "none" and can look again.
    if (uid || counted.empty()) {
        return std::nullopt;
    }
    if (counted.size() == 1) {
        const ProbedDevice& only = counted.front();
        // A busy or unopenable port gave no UID or name to pass on, so select_port will follow it
        // by its port instead.
        if (only.state != ProbeState::Velk) {
            return ChosenPort{only.port.port_obj, {}, std::nullopt, {}};
        }
        return ChosenPort{only.port.port_obj, {}, only.uid, only.name};
    }
    // Three candidates of which one is not a Velk device, one is busy and one answers give "2
    // devices are attached:" and two lines, the busy one showing its probe state in place of a
    // name and UID.
    std::string text =
        serial ? fmt::format("{} devices report serial number {}:\n", counted.size(), *serial)
               : fmt::format("{} devices are attached:\n", counted.size());
    for (const auto& device : counted) {
        text += describe(device.port) +
                (device.state == ProbeState::Velk
                     ? fmt::format("  {}  uid {}\n", device.name, uid_hex(device.uid))
                     : fmt::format("  ({})\n", probe_state_name(device.state)));
    }
    // Each entry ends in a newline; the last one is removed so that the message ends with text.
    text.pop_back();
    throw SeveralDevices(text);
}

PortLister follow_port(PortLister platform, const PortObject& chosen) {
    return [platform = std::move(platform), chosen] {
        std::vector<PortInfo> kept;
        for (auto& info : platform()) {
            if (!is_velk_port(info)) {
                continue;
            }
            // Only the first trait known of the chosen port is compared. With a location, the
            // serial number is not looked at, so a device that returns on the same USB port under
            // another serial number still matches.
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

namespace {

// What the first look found instead of the device asked for, said before
// the wait: a given path with nothing there yet, or units with another UID.
std::string found_instead(const DeviceChoice& choice, const std::vector<ProbedDevice>& others) {
    std::string text;
    std::vector<std::string> absent;
    for (const std::string& path : choice.ports) {
        std::error_code error;
        // The error_code form does not throw on a failed check; it returns false, so a path that
        // cannot be examined is reported as absent.
        if (!std::filesystem::exists(path, error)) {
            absent.push_back(path);
        }
    }
    if (absent.size() == 1) {
        text += fmt::format("nothing at {} yet; ", absent.front());
    } else if (!absent.empty()) {
        // Each part ends in "; " because the waiting text follows directly: two absent paths give
        // "nothing yet at /dev/a, /dev/b; waiting up to ...".
        text += fmt::format("nothing yet at {}; ", fmt::join(absent, ", "));
    }
    for (const ProbedDevice& other : others) {
        text += fmt::format("{} answers as {} with UID {}; ", other.port.port_obj.path, other.name,
                            uid_hex(other.uid));
    }
    return text;
}

std::string units_found(const std::vector<ProbedDevice>& others) {
    std::vector<std::string> each;
    for (const ProbedDevice& other : others) {
        each.push_back(fmt::format("{} with UID {} on {}", other.name, uid_hex(other.uid),
                                   other.port.port_obj.path));
    }
    return fmt::format("{}", fmt::join(each, ", "));
}

}  // namespace

ChosenPort select_port(const DeviceChoice& choice, const PortLister& platform) {
    const auto deadline = Clock::now() + choice.timeout;
    bool told = false;
    // The units of the last look that answered with another UID than the
    // one asked for: the likeliest mistake is a UID mistyped.
    std::vector<ProbedDevice> others;
    while (true) {
        // choose_port only appends to this list, so without clearing it a unit seen on every look
        // would be named once per look in the failure text.
        others.clear();
        if (auto found =
                choose_port(platform(), choice.serial, choice.uid, choice.serial_class, &others)) {
            // A unit told apart by its UID is followed by it; otherwise,
            // until it tells its UID, by its USB port (or its path, for the
            // --port candidates).
            found->lister = found->uid ? platform : follow_port(platform, found->port);
            return *found;
        }
        // Tested after the look, so a timeout of zero still gets one full look, and then fails
        // without on_wait being called.
        if (Clock::now() >= deadline) {
            break;
        }
        if (!told && choice.on_wait) {
            told = true;
            choice.on_wait(fmt::format(
                "{}waiting up to {} s for a Velk device{}{}...", found_instead(choice, others),
                std::chrono::duration<double>(choice.timeout).count(),
                choice.uid ? " with UID " + uid_hex(*choice.uid) : std::string(),
                choice.ports.size() == 1 ? " at " + choice.ports.front() : std::string()));
        }
        // The sleep is not shortened to the time left, so the wait can overrun the timeout by
        // about one interval and the look after it.
        std::this_thread::sleep_for(timing::LIST_INTERVAL);
    }
    const double seconds = std::chrono::duration<double>(choice.timeout).count();
    // The failure names one criterion, tested in the order UID, paths, serial number, USB IDs.
    // With both a UID and a path given, only the UID is mentioned.
    if (choice.uid) {
        const std::string found =
            others.empty() ? std::string() : fmt::format(" (found {})", units_found(others));
        throw VelkFailure(FailureKind::NoDevice, fmt::format("no device with UID {} within {} s{}",
                                                             uid_hex(*choice.uid), seconds, found));
    }
    if (choice.ports.size() == 1) {
        throw VelkFailure(FailureKind::NoDevice, fmt::format("no device at {} within {} s",
                                                             choice.ports.front(), seconds));
    }
    if (!choice.ports.empty()) {
        throw VelkFailure(FailureKind::NoDevice,
                          fmt::format("no Velk device at any of the {} given ports within {} s",
                                      choice.ports.size(), seconds));
    }
    if (choice.serial) {
        throw VelkFailure(
            FailureKind::NoDevice,
            fmt::format("no device with serial number {} within {} s", *choice.serial, seconds));
    }
    throw VelkFailure(FailureKind::NoDevice,
                      fmt::format("no device with USB IDs {:04x}:{:04x} within {} s",
                                  VelkConnect::VELK_VID, VelkConnect::VELK_PID, seconds));
}

PortLister candidate_ports(const DeviceChoice& choice) {
    // Given paths take precedence over choice.platform as well as over the adapter's own list.
    if (!choice.ports.empty()) {
        // The paths are the devices to choose among.
        return fixed_ports(choice.ports);
    }
    return choice.platform ? choice.platform : platform_ports(choice.serial_class);
}

PortLister unit_ports(const DeviceChoice& choice) {
    PortLister platform = choice.platform ? choice.platform : platform_ports(choice.serial_class);
    if (choice.ports.empty()) {
        return platform;
    }
    return [given = fixed_ports(choice.ports), platform = std::move(platform)] {
        std::vector<PortInfo> ports = given();
        // A given name and the platform's name for one node are one port.
        std::set<std::string> nodes;
        // Resolves symbolic links, so a udev link to /dev/ttyACM0 and /dev/ttyACM0 itself yield
        // the same node. A path that cannot be resolved, such as one not there yet, stands for
        // itself. This is done anew on each listing, since a link may point elsewhere after a
        // restart.
        const auto node_of = [](const std::string& path) {
            std::error_code error;
            const auto node = std::filesystem::canonical(path, error);
            return error ? path : node.string();
        };
        for (const PortInfo& info : ports) {
            nodes.insert(node_of(info.port_obj.path));
        }
        for (PortInfo& info : platform()) {
            // The insert reports false for a node already in the set, which leaves out platform
            // entries that repeat a given path. The given ports stay first and are not themselves
            // filtered here.
            if (is_velk_port(info) && nodes.insert(node_of(info.port_obj.path)).second) {
                ports.push_back(std::move(info));
            }
        }
        return ports;
    };
}

ChosenPort select_port(const DeviceChoice& choice) {
    // A unit asked for by its UID may be on any port by now.
    return select_port(choice, choice.uid ? unit_ports(choice) : candidate_ports(choice));
}

}  // namespace velk
