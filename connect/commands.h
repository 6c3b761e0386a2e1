// Typed device commands over the link. A command set is a thin view over a
// VelkConnect it does not own, rebuilt on every connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "connect/connect.h"
#include "connect/protocol.h"

namespace velk {

class VelkCommands {
public:
    explicit VelkCommands(VelkConnect& connect);
    virtual ~VelkCommands();
    VelkCommands(const VelkCommands&) = delete;
    VelkCommands& operator=(const VelkCommands&) = delete;

    // The class's DEVICE_NAME (empty here), not the name the link stored.
    virtual std::string_view device_name() const { return {}; }

    VelkConnect& connect;
};

// What a device runs, which decides the commands it answers: its resident
// bootloader, or one of the applications (Tank, Unit).
enum class FirmwareRole { Bootloader, Application };

class VelkBootloaderCommands;
class VelkCommonCommands;

using SoftwareVersion = std::array<int, 3>;  // major, minor, build
using HardwareVersion = std::array<int, 4>;  // product, major, minor, patch

class VelkGeneralCommands : public VelkCommands {
public:
    static constexpr int COMMAND_ECHO = protocol::COMMAND_ECHO;
    static constexpr int COMMAND_GET_NAME = protocol::COMMAND_GET_NAME;
    static constexpr int COMMAND_GET_UID = protocol::COMMAND_GET_UID;
    static constexpr int COMMAND_GET_SOFTWARE_VERSION = protocol::COMMAND_GET_SOFTWARE_VERSION;
    static constexpr int COMMAND_GET_HARDWARE_VERSION = protocol::COMMAND_GET_HARDWARE_VERSION;
    static constexpr int COMMAND_SYSTEM_RESET = protocol::COMMAND_SYSTEM_RESET;

    using VelkCommands::VelkCommands;

    // No value for this bare set, which serves any device only the commands
    // all of them answer.
    virtual std::optional<FirmwareRole> role() const { return std::nullopt; }
    // This set with the commands of its firmware, or nullptr when it is the
    // other firmware's set (and always for this bare one): what callers hold
    // instead of casting.
    virtual VelkBootloaderCommands* as_bootloader() { return nullptr; }
    virtual VelkCommonCommands* as_application() { return nullptr; }

    bool ping();
    std::string get_name();  // Latin-1 decoded to UTF-8
    Bytes get_uid();
    // A reply shorter than 2 bytes is a VelkConnectProtocolError.
    SoftwareVersion get_software_version();
    HardwareVersion get_hardware_version();
    void system_reset();

protected:
    // exchange with no repeats, not silent; the payload is always present.
    Bytes request(int command, ByteView data = {}, int retry = 0);
    // Sends a request that gets no reply, then closes the link.
    void send_and_disconnect(int command);
};

}  // namespace velk
