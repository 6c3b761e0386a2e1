// Typed device commands over the link. A command set is a thin view over a
// VelkConnect it does not own, rebuilt on every connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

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

    // Lets a command set built by make_commands() own its link, which then
    // lives as long as the set; only the link it was built on is taken.
    void own_connection(std::unique_ptr<VelkConnect> link);

    VelkConnect& connect;

private:
    std::unique_ptr<VelkConnect> _owned;
};

// What a device runs, which decides the commands it answers: its resident
// bootloader, or one of the applications (Tank, Unit).
enum class FirmwareRole { Bootloader, Application };

class VelkBootloaderCommands;
class VelkCommonCommands;

using SoftwareVersion = std::array<int, 3>;  // major, minor, build
using HardwareVersion = std::array<int, 4>;  // product, major, minor, patch

// An argument of a request sent from its table row: a number for a U16 or
// U32 field, a number or a floating-point value for a parameter value,
// bytes for a Bytes field.
using ArgumentValue = std::variant<long long, double, Bytes>;
// A reply decoded by the shape its row declares: nothing (Empty, None), a
// number (Uint), an int or a float (Param, Float), text, bytes (Bytes,
// SoundInfo), or a version.
using ReplyValue = std::variant<std::monostate, std::uint64_t, int, float, std::string, Bytes,
                                SoftwareVersion, HardwareVersion>;

// Not a link error: the command is not one the firmware of this command set
// answers, or its arguments do not fit its row; nothing was sent.
class CommandNotAnswered : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A software-version reply; one shorter than 2 bytes is a
// VelkConnectProtocolError.
SoftwareVersion decode_software_version(ByteView reply);
// A hardware-version reply; a short one is not refused: a missing number
// reads as 0, one with a single byte present as that byte.
HardwareVersion decode_hardware_version(ByteView reply);

class VelkGeneralCommands : public VelkCommands {
public:
    static constexpr int COMMAND_ECHO = protocol::COMMAND_ECHO;
    static constexpr int COMMAND_GET_NAME = protocol::COMMAND_GET_NAME;
    static constexpr int COMMAND_GET_UID = protocol::COMMAND_GET_UID;
    static constexpr int COMMAND_GET_SOFTWARE_VERSION = protocol::COMMAND_GET_SOFTWARE_VERSION;
    static constexpr int COMMAND_GET_HARDWARE_VERSION = protocol::COMMAND_GET_HARDWARE_VERSION;
    static constexpr int COMMAND_SYSTEM_RESET = protocol::COMMAND_SYSTEM_RESET;
    static constexpr int COMMAND_BLOCK_MODE_BEGIN = protocol::COMMAND_BLOCK_MODE_BEGIN;
    static constexpr int COMMAND_BLOCK_MODE_END = protocol::COMMAND_BLOCK_MODE_END;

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
    // Every firmware answers these; the reply's payload is not used.
    void block_mode_begin();
    void block_mode_end();

    // Any command of the table, from its row: the arguments encoded by the
    // row's fields, sent with its repeats, the reply decoded by its shape.
    // The typed operations above and in the firmware's sets are the ones to
    // call where they exist; this serves the commands that need nothing
    // more than their row. A command this set's firmware does not answer, or
    // arguments that do not match the row, throw CommandNotAnswered before
    // anything is sent.
    ReplyValue run(const protocol::Command& command, std::span<const ArgumentValue> arguments = {});

protected:
    // exchange with no repeats, not silent; the payload is always present.
    Bytes request(int command, ByteView data = {}, int retry = 0);
    // Sends a request that gets no reply, then closes the link.
    void send_and_disconnect(int command, ByteView data = {});
};

}  // namespace velk
