#include "connect/devices.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velk {

namespace {

template <typename Commands>
CommandsFactory factory() {
    return [](VelkConnect& con) -> std::unique_ptr<VelkGeneralCommands> {
        return std::make_unique<Commands>(con);
    };
}

}  // namespace

const std::map<std::string, CommandsFactory, std::less<>>& COMMANDS_MAP() {
    static const std::map<std::string, CommandsFactory, std::less<>> map = {
        {std::string(DEVICE_BOOTLOADER), factory<VelkBootloaderCommands>()},
        {std::string(DEVICE_TANK), factory<VelkTankCommands>()},
        {std::string(DEVICE_UNIT), factory<VelkUnitCommands>()},
    };
    return map;
}

UnknownDeviceError::UnknownDeviceError(const std::string& device_name)
    : std::out_of_range(fmt::format("no command set for device \"{}\"", device_name)),
      name(device_name) {}

bool is_essential_device(std::string_view name) {
    return std::find(DEVICES_ESSENTIAL_LIST.begin(), DEVICES_ESSENTIAL_LIST.end(), name) !=
           DEVICES_ESSENTIAL_LIST.end();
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

}  // namespace velk
