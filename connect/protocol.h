// The wire's fixed numbers, defined once: the command codes (with the rest
// of each command, in the command table), the USB IDs a device reports, and
// the size of a firmware block. The command sets and the link name them as
// their class constants; the emulated device answers to the same table.
#pragma once

#include <cstddef>
#include <string_view>

#include "connect/command_table.h"

namespace velk::protocol {

// The command code of an error reply.
inline constexpr int COMMAND_ERROR = 0xFFFF;

// The title of a command code (see COMMAND_TABLE); empty for a code outside
// the table.
constexpr std::string_view command_title(int command) {
    if (command == COMMAND_ERROR) {
        return "error reply";
    }
    const Command* row = find_command(command);
    return row != nullptr ? row->title : std::string_view();
}

// The USB IDs every Velk device reports, in any role. A vendor default that
// other boards share: a port is a Velk device only once it gives a Velk name.
inline constexpr int VELK_VID = 0x0483;
inline constexpr int VELK_PID = 0x5740;

// Bytes of firmware image per block write.
inline constexpr std::size_t WRITE_BLOCK_SIZE = 16;

}  // namespace velk::protocol
