#include "connect/commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velk {

VelkCommands::VelkCommands(VelkConnect& link) : connect(link) {}

VelkCommands::~VelkCommands() = default;

Bytes VelkGeneralCommands::request(int command, ByteView data, int retry) {
    // Not silent: an error reply or a mismatch throws, so a value is always there.
    std::optional<Bytes> reply = connect.exchange(command, data, {.retry = retry});
    return reply ? std::move(*reply) : Bytes{};
}

void VelkGeneralCommands::send_and_disconnect(int command) {
    // No reply comes to these requests: the device restarts at once. A failed
    // write passes on with the link already marked closed.
    connect.send(command);
    connect.disconnect();
}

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
    const Bytes reply = request(COMMAND_GET_SOFTWARE_VERSION);
    if (reply.size() < 2) {
        throw VelkConnectProtocolError(
            fmt::format("software version reply of {} bytes, at least 2 expected: {}", reply.size(),
                        to_hex(reply, " ")));
    }
    const ByteView build = ByteView(reply).subspan(2, std::min<std::size_t>(2, reply.size() - 2));
    return {reply[0], reply[1], static_cast<int>(bytes_to_uint(build))};
}

HardwareVersion VelkGeneralCommands::get_hardware_version() {
    const Bytes reply = request(COMMAND_GET_HARDWARE_VERSION);
    // A short reply is not refused: missing numbers read as 0, a number with
    // one byte present is that byte.
    HardwareVersion version{};
    const ByteView data(reply);
    for (std::size_t i = 0; i < version.size(); ++i) {
        const std::size_t offset = 2 * i;
        if (offset < data.size()) {
            version[i] = static_cast<int>(bytes_to_uint(
                data.subspan(offset, std::min<std::size_t>(2, data.size() - offset))));
        }
    }
    return version;
}

void VelkGeneralCommands::system_reset() {
    send_and_disconnect(COMMAND_SYSTEM_RESET);
}

}  // namespace velk
