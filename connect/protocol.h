// The wire's fixed numbers, defined once: command codes, the USB IDs a
// device reports, and the size of a firmware block. The command sets and the
// link name them as their class constants; the emulated device answers to
// the same table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace velk::protocol {

// Every role.
inline constexpr int COMMAND_ECHO = 0;
inline constexpr int COMMAND_GET_NAME = 1;
inline constexpr int COMMAND_GET_UID = 2;
inline constexpr int COMMAND_GET_SOFTWARE_VERSION = 3;
inline constexpr int COMMAND_GET_HARDWARE_VERSION = 4;
inline constexpr int COMMAND_SYSTEM_RESET = 5;
inline constexpr int COMMAND_BLOCK_MODE_BEGIN = 6;
inline constexpr int COMMAND_BLOCK_MODE_END = 7;
// The application firmware.
inline constexpr int COMMAND_GET_FREE_MEM = 12;
inline constexpr int COMMAND_GET_VOLTAGE_BATTERY = 13;
inline constexpr int COMMAND_GET_VOLTAGE_5V = 14;
inline constexpr int COMMAND_GET_PLAYER_PERFORMANCE = 20;
inline constexpr int COMMAND_GET_PARAM = 110;
inline constexpr int COMMAND_SET_PARAM = 111;
inline constexpr int COMMAND_SAVE_PARAMS = 112;
inline constexpr int COMMAND_RESET_PARAMS = 113;
inline constexpr int COMMAND_WRITE_SOUND_INFO = 120;
inline constexpr int COMMAND_WRITE_SOUND_FILE = 121;
inline constexpr int COMMAND_GET_SOUND_INFO = 122;
inline constexpr int COMMAND_RESET_SOUNDS = 123;
inline constexpr int COMMAND_WRITE_HARDWARE_VERSION = 150;
inline constexpr int COMMAND_READ_FLASH = 151;
inline constexpr int COMMAND_JUMP_TO_STM_BOOTLOADER = 152;
inline constexpr int COMMAND_START_TESTS = 170;
// The bootloader.
inline constexpr int COMMAND_CONFIRM_BOOTLOADER = 200;
inline constexpr int COMMAND_GO_TO_APP = 201;
inline constexpr int COMMAND_ERASE = 210;
inline constexpr int COMMAND_WRITE = 211;
inline constexpr int COMMAND_CALC_MD5 = 212;
inline constexpr int COMMAND_FLASH_PARAMS_ERASE = 220;
inline constexpr int COMMAND_FLASH_SOUNDS_ERASE = 221;
// The command code of an error reply.
inline constexpr int COMMAND_ERROR = 0xFFFF;

// What each request asks, in a few words: for messages that name a refused
// request, and for the emulator's help.
inline constexpr std::array<std::pair<int, std::string_view>, 32> COMMAND_TITLES{{
    {COMMAND_ECHO, "echo"},
    {COMMAND_GET_NAME, "name"},
    {COMMAND_GET_UID, "UID"},
    {COMMAND_GET_SOFTWARE_VERSION, "software version"},
    {COMMAND_GET_HARDWARE_VERSION, "hardware version"},
    {COMMAND_SYSTEM_RESET, "reset"},
    {COMMAND_BLOCK_MODE_BEGIN, "block mode begin"},
    {COMMAND_BLOCK_MODE_END, "block mode end"},
    {COMMAND_GET_FREE_MEM, "free memory"},
    {COMMAND_GET_VOLTAGE_BATTERY, "battery voltage"},
    {COMMAND_GET_VOLTAGE_5V, "5 V voltage"},
    {COMMAND_GET_PLAYER_PERFORMANCE, "player load"},
    {COMMAND_GET_PARAM, "get parameter"},
    {COMMAND_SET_PARAM, "set parameter"},
    {COMMAND_SAVE_PARAMS, "save parameters"},
    {COMMAND_RESET_PARAMS, "reset parameters"},
    {COMMAND_WRITE_SOUND_INFO, "write sound info"},
    {COMMAND_WRITE_SOUND_FILE, "write sound part"},
    {COMMAND_GET_SOUND_INFO, "sound info"},
    {COMMAND_RESET_SOUNDS, "reset sounds"},
    {COMMAND_WRITE_HARDWARE_VERSION, "write hardware version"},
    {COMMAND_READ_FLASH, "read flash"},
    {COMMAND_JUMP_TO_STM_BOOTLOADER, "jump to the ROM bootloader"},
    {COMMAND_START_TESTS, "start tests"},
    {COMMAND_CONFIRM_BOOTLOADER, "confirm bootloader"},
    {COMMAND_GO_TO_APP, "go to application"},
    {COMMAND_ERASE, "erase"},
    {COMMAND_WRITE, "write block"},
    {COMMAND_CALC_MD5, "digest"},
    {COMMAND_FLASH_PARAMS_ERASE, "erase parameters"},
    {COMMAND_FLASH_SOUNDS_ERASE, "erase sounds"},
    {COMMAND_ERROR, "error reply"},
}};

// The title of a command code; empty for a code outside the table.
constexpr std::string_view command_title(int command) {
    for (const auto& [code, title] : COMMAND_TITLES) {
        if (code == command) {
            return title;
        }
    }
    return {};
}

// The USB IDs every Velk device reports, in any role. A vendor default that
// other boards share: a port is a Velk device only once it gives a Velk name.
inline constexpr int VELK_VID = 0x0483;
inline constexpr int VELK_PID = 0x5740;

// Bytes of firmware image per block write.
inline constexpr std::size_t WRITE_BLOCK_SIZE = 16;

}  // namespace velk::protocol
