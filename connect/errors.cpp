/*
 * Formats the messages of the link exceptions that carry numbers, and keeps the numbers in public
 * members so that a handler can use them without parsing what().
 */
#include "connect/errors.h"

#include <fmt/format.h>

namespace velk {

VelkConnectCommandsMismatch::VelkConnectCommandsMismatch(int send, int receive)
    : VelkConnectError(fmt::format("command mismatch: sent {}, received {}", send, receive)),
      send_command(send),
      receive_command(receive) {}

// Both values are padded to eight hex digits so that they line up with the log: 0x1f appears as
// 0000001f.
VelkConnectChecksumError::VelkConnectChecksumError(std::uint32_t received_crc,
                                                   std::uint32_t computed_crc)
    : VelkConnectProtocolError(fmt::format(
          "reply checksum mismatch: received {:08x}, computed {:08x}", received_crc, computed_crc)),
      received(received_crc),
      computed(computed_crc) {}

// Code 5 for command 7 reads "the device refused command 7 with error code 5"; without a command
// it is "device error code 5".
VelkConnectGotErrorCode::VelkConnectGotErrorCode(std::uint64_t code,
                                                 std::optional<int> refused_command)
    : std::runtime_error(refused_command ? fmt::format("the device refused command {} with error "
                                                       "code {}",
                                                       *refused_command, code)
                                         : fmt::format("device error code {}", code)),
      error_code(code),
      command(refused_command) {}

}  // namespace velk
