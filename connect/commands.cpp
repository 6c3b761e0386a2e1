#include "connect/commands.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "connect/logging.h"

namespace velk {

namespace {

// Rethrows an oversized payload as a protocol error that names the request and shows the bytes in
// hex, so callers handle one family of link errors and never see std::out_of_range from here.
std::uint64_t reply_to_uint(ByteView reply, std::string_view what) {
    try {
        return bytes_to_uint(reply);
    } catch (const std::out_of_range&) {
        throw VelkConnectProtocolError(fmt::format("{} reply of {} bytes does not fit 64 bits: {}",
                                                   what, reply.size(), to_hex(reply, " ")));
    }
}

// The length is checked first because a float is exactly 4 bytes; a 2-byte payload is refused
// here, whereas a Param reply of 2 bytes is read as an integer.
float reply_to_float(ByteView reply, std::string_view what) {
    if (reply.size() != 4) {
        throw VelkConnectProtocolError(fmt::format("{} reply of {} bytes, 4 expected: {}", what,
                                                   reply.size(), to_hex(reply, " ")));
    }
    return bytes_to_float(reply);
}

// Maps the role of a command set to the table's terms. No role stays no value and does not become
// All: run then lets through only the rows that every firmware answers.
std::optional<protocol::AnsweredBy> answered_by(std::optional<FirmwareRole> role) {
    if (!role) {
        return std::nullopt;
    }
    return *role == FirmwareRole::Bootloader ? protocol::AnsweredBy::Bootloader
                                             : protocol::AnsweredBy::Application;
}

// Builds the payload by joining the encoded fields in row order, with no separators or length
// prefixes. Slot, sound id and size, for example, give 2 + 2 + 4 = 8 bytes. A Bytes field
// therefore has to be the last one of its row, since nothing marks where it ends.
Bytes encode_arguments(const protocol::Command& command, std::span<const ArgumentValue> arguments) {
    // The exact match also keeps the index below within the row's array, because argument_count
    // never exceeds MAX_ARGUMENTS.
    if (arguments.size() != command.argument_count()) {
        throw CommandNotAnswered(fmt::format("the {} request takes {} arguments, not {}",
                                             command.title, command.argument_count(),
                                             arguments.size()));
    }
    Bytes payload;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const protocol::Argument& field = command.arguments[i];
        const ArgumentValue& value = arguments[i];
        const auto* number = std::get_if<long long>(&value);
        // Named as the caller gave it: "get parameter number 70000 is outside ...".
        const std::string what = fmt::format("{} {}", command.title, field.name);
        Bytes encoded;
        switch (field.field) {
            case protocol::Field::U16:
            case protocol::Field::U32:
                // A double is refused here even when it holds a whole number; no rounding or
                // conversion is attempted for the integer fields.
                if (number == nullptr) {
                    throw CommandNotAnswered(fmt::format("{} of the {} request must be a number",
                                                         field.name, command.title));
                }
                encoded = field.field == protocol::Field::U16 ? int16_to_bytes(*number, what)
                                                              : int32_to_bytes(*number, what);
                break;
            // The type the caller chose decides the width: the integer 1 goes out as 16 bits, 1.0
            // as a 4-byte float. Bytes are taken as already encoded and pass unchanged, and
            // std::get cannot fail there since the other two alternatives are ruled out.
            case protocol::Field::Value:
                if (number != nullptr) {
                    encoded = int16_to_bytes(*number, what);
                } else if (const auto* real = std::get_if<double>(&value)) {
                    encoded = float_to_bytes(*real, what);
                } else {
                    encoded = std::get<Bytes>(value);
                }
                break;
            case protocol::Field::Bytes:
                if (const auto* bytes = std::get_if<Bytes>(&value)) {
                    encoded = *bytes;
                } else {
                    throw CommandNotAnswered(fmt::format("{} of the {} request must be bytes",
                                                         field.name, command.title));
                }
                break;
        }
        payload.insert(payload.end(), encoded.begin(), encoded.end());
    }
    return payload;
}

// Chooses the alternative of ReplyValue from the row's shape. The typed wrappers take that
// alternative out with std::get, so changing a row's shape means changing its wrapper too. The
// arguments serve only to name the parameter in an error.
ReplyValue decode_reply(const protocol::Command& command, std::span<const ArgumentValue> arguments,
                        Bytes reply) {
    switch (command.reply) {
        case protocol::Reply::Empty:
        case protocol::Reply::None:
            return std::monostate{};
        case protocol::Reply::Bytes:
        // A sound record stays raw here, and an empty payload, which stands for an empty slot, is
        // passed on as empty bytes.
        case protocol::Reply::SoundInfo:
            return reply;
        case protocol::Reply::Text:
            return latin1_to_utf8(reply);
        case protocol::Reply::Uint:
            return reply_to_uint(reply, command.title);
        case protocol::Reply::Float:
            return reply_to_float(reply, command.title);
        case protocol::Reply::Param:
            // The payload's length is the only sign of the value's type. An empty one has to be
            // refused before the default case, which reads reply[0].
            switch (reply.size()) {
                case 0: {
                    const auto* number =
                        arguments.empty() ? nullptr : std::get_if<long long>(&arguments[0]);
                    throw VelkConnectProtocolError(
                        fmt::format("empty reply to parameter {}", number ? *number : 0));
                }
                case 2:
                    return static_cast<int>(bytes_to_uint(reply));
                case 4:
                    return bytes_to_float(reply);
                default:
                    return static_cast<int>(reply[0]);
            }
        case protocol::Reply::SoftwareVersion:
            return decode_software_version(reply);
        case protocol::Reply::HardwareVersion:
            return decode_hardware_version(reply);
    }
    // Reached only when the shape holds a value outside the enumerators; each listed case returns
    // or throws.
    return std::monostate{};
}

}  // namespace

// Two bytes are enough: the build number is taken from whatever follows, up to 2 bytes. A 3-byte
// reply gives a one-byte build, and bytes after the fourth are ignored.
SoftwareVersion decode_software_version(ByteView reply) {
    if (reply.size() < 2) {
        throw VelkConnectProtocolError(
            fmt::format("software version reply of {} bytes, at least 2 expected: {}", reply.size(),
                        to_hex(reply, " ")));
    }
    // The size check above keeps reply.size() - 2 from wrapping around; for a 2-byte reply the
    // view is empty.
    const ByteView build = reply.subspan(2, std::min<std::size_t>(2, reply.size() - 2));
    return {reply[0], reply[1], static_cast<int>(bytes_to_uint(build))};
}

// Reads four 16-bit numbers at offsets 0, 2, 4 and 6. With 5 bytes, the first two are whole, the
// third comes from the single byte at offset 4, and the fourth keeps its initial 0.
HardwareVersion decode_hardware_version(ByteView data) {
    HardwareVersion version{};
    for (std::size_t i = 0; i < version.size(); ++i) {
        const std::size_t offset = 2 * i;
        if (offset < data.size()) {
            version[i] = static_cast<int>(bytes_to_uint(
                data.subspan(offset, std::min<std::size_t>(2, data.size() - offset))));
        }
    }
    return version;
}

// Keeps a reference only, so the link must outlive the command set; destroying the set does not
// close the link.
VelkCommands::VelkCommands(VelkConnect& link) : connect(link) {}

VelkCommands::~VelkCommands() = default;

void VelkCommands::own_connection(std::unique_ptr<VelkConnect> link) {
    // The reference member cannot be re-seated: only the link this set was
    // built on can be handed over.
    if (link && link.get() != &connect) {
        throw std::invalid_argument("own_connection: not the link this command set was built on");
    }
    _owned = std::move(link);
}

// The retry count comes from the caller and is not looked up in the table, so a typed operation
// that calls this directly has to pass its row's number itself.
Bytes VelkGeneralCommands::request(int command, ByteView data, int retry) {
    // Not silent: an error reply or a mismatch throws, so a value is always there.
    std::optional<Bytes> reply = connect.exchange(command, data, {.retry = retry});
    return reply ? std::move(*reply) : Bytes{};
}

void VelkGeneralCommands::send_and_disconnect(int command, ByteView data) {
    // No reply comes to these requests: the device restarts at once. A failed
    // write passes on with the link already marked closed.
    connect.send(command, data);
    // Not reached when the send throws. After it the link is closed, so a further command needs a
    // new connection.
    connect.disconnect();
}

// Nothing is sent until both the firmware check and the encoding have passed. A row marked All
// skips the firmware check, which is how a set without a role can still run echo or reset.
ReplyValue VelkGeneralCommands::run(const protocol::Command& command,
                                    std::span<const ArgumentValue> arguments) {
    const std::optional<protocol::AnsweredBy> firmware = answered_by(role());
    if (command.answered_by != protocol::AnsweredBy::All &&
        (!firmware || !command.answered_in(*firmware))) {
        throw CommandNotAnswered(fmt::format("the {} request is not one {} answers", command.title,
                                             firmware ? device_name() : "every firmware"));
    }
    const Bytes payload = encode_arguments(command, arguments);
    if (command.reply == protocol::Reply::None) {
        send_and_disconnect(command.code, payload);
        return std::monostate{};
    }
    // Ordinary requests leave error replies and mismatched codes to the exchange inside request.
    // The slow path sends and receives by hand, so it cannot rely on that.
    if (!command.slow) {
        return decode_reply(command, arguments, request(command.code, payload, command.retry));
    }
    // Seconds of work before the one reply: a leftover frame (a late echo
    // reply) must not pass for it, hence the flush first, and no repeat.
    connect.discard_stale_input(command.code);
    connect.send(command.code, payload);
    auto [code, reply] = connect.receive_wait();
    ReplyValue value = decode_reply(command, arguments, reply);
    if (code == VelkConnect::COMMAND_ERROR) {
        const std::uint64_t error = reply_to_uint(reply, command.title);
        logger()->warn("Received error: {}", error);
        throw VelkConnectGotErrorCode(error, command.code);
    }
    if (code != command.code) {
        throw VelkConnectCommandsMismatch(command.code, code);
    }
    return value;
}

// False means that a reply came with other content; a link failure or an error reply throws
// instead. The comparison takes both ends of both ranges, so "pin" or "ping!" does not count as a
// match.
bool VelkGeneralCommands::ping() {
    static constexpr std::string_view echo_payload = "ping";
    const Bytes reply = request(COMMAND_ECHO, as_bytes(echo_payload));
    const ByteView expected = as_bytes(echo_payload);
    return std::equal(reply.begin(), reply.end(), expected.begin(), expected.end());
}

std::string VelkGeneralCommands::get_name() {
    return latin1_to_utf8(request(COMMAND_GET_NAME));
}

Bytes VelkGeneralCommands::get_uid() {
    return request(COMMAND_GET_UID);
}

SoftwareVersion VelkGeneralCommands::get_software_version() {
    return decode_software_version(request(COMMAND_GET_SOFTWARE_VERSION));
}

HardwareVersion VelkGeneralCommands::get_hardware_version() {
    // Not through run(): every command set offers it, and the bootloader's
    // refusal is the device's to give.
    return decode_hardware_version(request(COMMAND_GET_HARDWARE_VERSION));
}

// Closes the link as well, even though the caller asked only for a reset.
void VelkGeneralCommands::system_reset() {
    send_and_disconnect(COMMAND_SYSTEM_RESET);
}

void VelkGeneralCommands::block_mode_begin() {
    run(*protocol::find_command(COMMAND_BLOCK_MODE_BEGIN));
}

void VelkGeneralCommands::block_mode_end() {
    run(*protocol::find_command(COMMAND_BLOCK_MODE_END));
}

}  // namespace velk
