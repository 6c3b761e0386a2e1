#include "connect/devices.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velk {

namespace {

// The name is a view, so the text behind it must live as long as the static table.
struct DeviceKind {
    std::string_view name;
    FirmwareRole role;
    CommandsFactory factory;
};

// Name and role come from the command set itself, so the table cannot pair a
// name with another set's role.
template <typename Commands>
DeviceKind kind() {
    return {Commands::DEVICE_NAME, Commands::ROLE,
            [](VelkConnect& con) -> std::unique_ptr<VelkGeneralCommands> {
                return std::make_unique<Commands>(con);
            }};
}

// The one table of the devices we serve.
const std::vector<DeviceKind>& device_kinds() {
    static const std::vector<DeviceKind> kinds = {
        kind<VelkBootloaderCommands>(),
        kind<VelkTankCommands>(),
        kind<VelkUnitCommands>(),
    };
    return kinds;
}

}  // namespace

const std::map<std::string, CommandsFactory, std::less<>>& COMMANDS_MAP() {
    // Built once, on the first call. emplace() keeps the first of two equal names, which is also
    // the one firmware_role() would find.
    static const std::map<std::string, CommandsFactory, std::less<>> map = [] {
        std::map<std::string, CommandsFactory, std::less<>> built;
        for (const auto& device : device_kinds()) {
            built.emplace(std::string(device.name), device.factory);
        }
        return built;
    }();
    return map;
}

std::optional<FirmwareRole> firmware_role(std::string_view device_name) {
    const auto& kinds = device_kinds();
    const auto found = std::find_if(kinds.begin(), kinds.end(), [device_name](const DeviceKind& k) {
        return k.name == device_name;
    });
    if (found == kinds.end()) {
        return std::nullopt;
    }
    return found->role;
}

UnknownDeviceError::UnknownDeviceError(const std::string& device_name)
    : std::out_of_range(fmt::format("no command set for device \"{}\"", device_name)),
      name(device_name) {}

bool is_essential_device(std::string_view name) {
    // An unknown name gives an empty optional, which compares unequal to the role, so the answer
    // is false and nothing is thrown.
    return firmware_role(name) == FirmwareRole::Application;
}

std::unique_ptr<VelkGeneralCommands> build_commands(VelkConnect& con) {
    const std::string name = con.device_name();
    const auto& map = COMMANDS_MAP();
    const auto found = map.find(name);
    if (found == map.end()) {
        throw UnknownDeviceError(name);
    }
    return found->second(con);
}

std::unique_ptr<VelkGeneralCommands> make_commands(std::string_view serial_class,
                                                   PortLister lister) {
    auto con = std::make_unique<VelkConnect>(serial_class, std::move(lister));
    if (!con->find_and_connect()) {
        return nullptr;
    }
    std::unique_ptr<VelkGeneralCommands> commands;
    try {
        commands = build_commands(*con);
    } catch (const UnknownDeviceError&) {
        // Nobody will serve this device: its port is not left open.
        con->disconnect();
        throw;
    }
    commands->own_connection(std::move(con));
    return commands;
}

}  // namespace velk
