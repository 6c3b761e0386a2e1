// The package front: device names and the choice of command set by the name
// a device gives.
//
// Programs using this library must create a QCoreApplication (or a
// QApplication) before opening a link: the serial port needs one.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connect/bootloader.h"
#include "connect/connect.h"
#include "connect/tank.h"
#include "connect/unit.h"

namespace velk {

inline constexpr std::string_view DEVICE_BOOTLOADER = VelkBootloaderCommands::DEVICE_NAME;
inline constexpr std::string_view DEVICE_TANK = VelkTankCommands::DEVICE_NAME;
inline constexpr std::string_view DEVICE_UNIT = VelkUnitCommands::DEVICE_NAME;
inline constexpr std::array<std::string_view, 2> DEVICES_ESSENTIAL_LIST = {DEVICE_TANK,
                                                                           DEVICE_UNIT};

using CommandsFactory = std::function<std::unique_ptr<VelkGeneralCommands>(VelkConnect&)>;
const std::map<std::string, CommandsFactory, std::less<>>& COMMANDS_MAP();

// Not a link error: the device answered, but with a name we have no command set for.
class UnknownDeviceError : public std::out_of_range {
public:
    explicit UnknownDeviceError(const std::string& name);
    std::string name;
};

// What a device giving this name runs; no value for a name we have no
// command set for. Decisions about the firmware go by this, not by names.
std::optional<FirmwareRole> firmware_role(std::string_view device_name);

// An application (Tank or Unit).
bool is_essential_device(std::string_view name);

// Builds the command set for the name the link read when it opened.
std::unique_ptr<VelkGeneralCommands> build_commands(VelkConnect& con);

// For tools and scripts: a new link with the default adapter (or the one
// named: "plain_serial", "qt_serial"), searched by USB IDs (or among
// `lister`'s ports), and its command set, which owns the link; nullptr when
// no device answered. A device whose name has no command set throws
// UnknownDeviceError with its port closed again.
std::unique_ptr<VelkGeneralCommands> make_commands(std::string_view serial_class = "plain_serial",
                                                   PortLister lister = {});

}  // namespace velk
