// Every device command, declared once: its code, its title, the firmware
// that answers it, the fields of its request and the shape of its reply. The
// library's generic request path, the emulator's dispatch and help, the `velk`
// subcommands and the Python methods of the simple commands all read this
// table; a new command is a row here and a handler in the emulator.
//
// Standard C++ only, no link: the emulator uses it as it uses the frame codec.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

// The firmware that answers a command; the other one refuses it as unknown.
enum class AnsweredBy { All, Application, Bootloader };

// One field of a request, unsigned little-endian unless said otherwise.
enum class Field {
    U16,
    U32,
    // A parameter value: an integer as 16 bits, a floating-point number as
    // a single-precision float.
    Value,
    // Bytes as given, to the end of the request.
    Bytes,
};

// What a reply carries.
enum class Reply {
    Empty,            // nothing of use; the payload is ignored
    None,             // no reply comes: the device restarts and the link closes
    Bytes,            // the payload as it is
    Text,             // Latin-1 text
    Uint,             // an unsigned number of the payload's length (up to 8 bytes)
    Float,            // a single-precision float, exactly 4 bytes
    Param,            // 4 bytes: a float; 2 bytes: 16 bits; otherwise the first byte
    SoftwareVersion,  // major, minor (a byte each), build (16 bits)
    HardwareVersion,  // product, major, minor, patch (16 bits each)
    SoundInfo,        // the 14-byte record of a sound slot, empty for an empty slot
};

struct Argument {
    std::string_view name{};  // Python's keyword and the JSON key
    Field field = Field::U16;
    std::string_view cli_name{};  // `velk`'s positional ("N")
    std::string_view cli_help{};
};

inline constexpr std::size_t MAX_ARGUMENTS = 4;

struct Command {
    int code = 0;
    // What the request asks, in a few words: for messages that name a
    // refused request, and for the emulator's help.
    std::string_view title{};
    AnsweredBy answered_by = AnsweredBy::All;
    std::array<Argument, MAX_ARGUMENTS> arguments{};  // the first ones with a name
    Reply reply = Reply::Empty;
    // Repeats after a link failure: only for requests that are safe to send
    // twice (a block write, the digest, the confirmation: the upload's five).
    int retry = 0;
    // Answered only after seconds (the erase): sent once, and its one reply
    // waited for as long as the slowest flash takes.
    bool slow = false;
    // The library's operation, and the Python method of the same name.
    std::string_view method{};
    // Bound as a Python method from this row (the argument fields are numbers,
    // the reply one of the plain shapes); the text is its docstring.
    std::string_view python_doc{};
    // A `velk` subcommand made from this row ("param save"): its help, and
    // the line it prints, with the arguments and then the reply's text filled
    // into "{}" placeholders.
    std::string_view cli{};
    std::string_view cli_help{};
    std::string_view cli_done{};

    constexpr std::size_t argument_count() const {
        std::size_t count = 0;
        while (count < arguments.size() && !arguments[count].name.empty()) {
            ++count;
        }
        return count;
    }
    constexpr bool answered_in(AnsweredBy firmware) const {
        return answered_by == AnsweredBy::All || answered_by == firmware;
    }
};

// Rows in code order.
inline constexpr Command COMMAND_TABLE[] = {
    {.code = COMMAND_ECHO,
     .title = "echo",
     .arguments = {{{.name = "data", .field = Field::Bytes}}},
     .reply = Reply::Bytes,
     .method = "ping"},
    {.code = COMMAND_GET_NAME, .title = "name", .reply = Reply::Text, .method = "get_name"},
    {.code = COMMAND_GET_UID, .title = "UID", .reply = Reply::Bytes, .method = "get_uid"},
    {.code = COMMAND_GET_SOFTWARE_VERSION,
     .title = "software version",
     .reply = Reply::SoftwareVersion,
     .method = "get_software_version"},
    {.code = COMMAND_GET_HARDWARE_VERSION,
     .title = "hardware version",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::HardwareVersion,
     .method = "get_hardware_version"},
    {.code = COMMAND_SYSTEM_RESET,
     .title = "reset",
     .reply = Reply::None,
     .method = "system_reset"},
    {.code = COMMAND_BLOCK_MODE_BEGIN,
     .title = "block mode begin",
     .method = "block_mode_begin",
     .python_doc = "Tells the device that a block transfer begins; every firmware answers it."},
    {.code = COMMAND_BLOCK_MODE_END,
     .title = "block mode end",
     .method = "block_mode_end",
     .python_doc = "Tells the device that a block transfer has ended."},
    {.code = COMMAND_GET_FREE_MEM,
     .title = "free memory",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::Uint,
     .method = "get_free_mem",
     .python_doc = "Free memory in bytes."},
    {.code = COMMAND_GET_VOLTAGE_BATTERY,
     .title = "battery voltage",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::Float,
     .method = "get_voltage_battery",
     .python_doc = "Battery voltage in volts."},
    {.code = COMMAND_GET_VOLTAGE_5V,
     .title = "5 V voltage",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::Float,
     .method = "get_voltage_5v",
     .python_doc = "5 V supply voltage in volts."},
    {.code = COMMAND_GET_PLAYER_PERFORMANCE,
     .title = "player load",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::Uint,
     .method = "get_player_performance",
     .python_doc = "The sound player's load."},
    {.code = COMMAND_GET_PARAM,
     .title = "get parameter",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "number",
                     .field = Field::U16,
                     .cli_name = "N",
                     .cli_help = "Parameter number"}}},
     .reply = Reply::Param,
     .method = "get_param",
     .python_doc = "Parameter `number`: a float for a 4-byte value, an int otherwise.",
     .cli = "param get",
     .cli_help = "Read parameter N",
     .cli_done = "param {} = {}"},
    {.code = COMMAND_SET_PARAM,
     .title = "set parameter",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "number", .field = Field::U16},
                    {.name = "value", .field = Field::Value}}},
     .method = "set_param"},
    {.code = COMMAND_SAVE_PARAMS,
     .title = "save parameters",
     .answered_by = AnsweredBy::Application,
     .method = "save_params",
     .python_doc = "Stores the parameters in the device's flash.",
     .cli = "param save",
     .cli_help = "Store the parameters in the device's flash",
     .cli_done = "parameters saved"},
    {.code = COMMAND_RESET_PARAMS,
     .title = "reset parameters",
     .answered_by = AnsweredBy::Application,
     .method = "reset_params",
     .python_doc = "Restores the parameters' defaults.",
     .cli = "param reset",
     .cli_help = "Restore the parameters' defaults",
     .cli_done = "parameters reset to their defaults"},
    {.code = COMMAND_WRITE_SOUND_INFO,
     .title = "write sound info",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "number", .field = Field::U16},
                    {.name = "sound_id", .field = Field::U16},
                    {.name = "size", .field = Field::U32}}},
     .retry = 3,
     .method = "write_sound_info"},
    {.code = COMMAND_WRITE_SOUND_FILE,
     .title = "write sound part",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "number", .field = Field::U16},
                    {.name = "pos", .field = Field::U32},
                    {.name = "data", .field = Field::Bytes}}},
     .retry = 3,
     .method = "write_sound_file_part"},
    {.code = COMMAND_GET_SOUND_INFO,
     .title = "sound info",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "number", .field = Field::U16}}},
     .reply = Reply::SoundInfo,
     .method = "get_sound_info"},
    {.code = COMMAND_RESET_SOUNDS,
     .title = "reset sounds",
     .answered_by = AnsweredBy::Application,
     .method = "reset_sounds",
     .python_doc = "Erases all sounds.",
     .cli = "sound reset",
     .cli_help = "Erase all sounds",
     .cli_done = "sounds reset"},
    {.code = COMMAND_WRITE_HARDWARE_VERSION,
     .title = "write hardware version",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "product", .field = Field::U16},
                    {.name = "major", .field = Field::U16},
                    {.name = "minor", .field = Field::U16},
                    {.name = "patch", .field = Field::U16}}},
     .reply = Reply::Bytes,
     .method = "write_hardware_version"},
    {.code = COMMAND_READ_FLASH,
     .title = "read flash",
     .answered_by = AnsweredBy::Application,
     .arguments = {{{.name = "addr", .field = Field::U32},
                    {.name = "length", .field = Field::U16}}},
     .reply = Reply::Bytes,
     .method = "read_flash"},
    {.code = COMMAND_JUMP_TO_STM_BOOTLOADER,
     .title = "jump to the ROM bootloader",
     .answered_by = AnsweredBy::Application,
     .reply = Reply::None,
     .method = "jump_to_stm_bootloader",
     .cli = "jump-stm-bootloader",
     .cli_help = "Start the STM32 ROM bootloader (the serial port goes away)",
     .cli_done = "jumped to the STM32 ROM bootloader (the serial port is gone until the next "
                 "reset)"},
    {.code = COMMAND_START_TESTS,
     .title = "start tests",
     .answered_by = AnsweredBy::Application,
     .method = "start_tests",
     .python_doc = "Starts the device's self-tests.",
     .cli = "start-tests",
     .cli_help = "Start the device's self-tests",
     .cli_done = "device self-tests started"},
    {.code = COMMAND_CONFIRM_BOOTLOADER,
     .title = "confirm bootloader",
     .answered_by = AnsweredBy::Bootloader,
     .retry = 5,
     .method = "confirm"},
    {.code = COMMAND_GO_TO_APP,
     .title = "go to application",
     .answered_by = AnsweredBy::Bootloader,
     .reply = Reply::None,
     .method = "go_to_app"},
    {.code = COMMAND_ERASE,
     .title = "erase",
     .answered_by = AnsweredBy::Bootloader,
     .reply = Reply::Uint,
     .slow = true,
     .method = "flash_erase"},
    {.code = COMMAND_WRITE,
     .title = "write block",
     .answered_by = AnsweredBy::Bootloader,
     .arguments = {{{.name = "pos", .field = Field::U32}, {.name = "data", .field = Field::Bytes}}},
     .retry = 5,
     .method = "flash_write_part"},
    {.code = COMMAND_CALC_MD5,
     .title = "digest",
     .answered_by = AnsweredBy::Bootloader,
     .arguments = {{{.name = "flash_size", .field = Field::U32}}},
     .reply = Reply::Bytes,
     .retry = 5,
     .method = "calc_md5"},
    {.code = COMMAND_FLASH_PARAMS_ERASE,
     .title = "erase parameters",
     .answered_by = AnsweredBy::Bootloader,
     .method = "flash_params_erase"},
    {.code = COMMAND_FLASH_SOUNDS_ERASE,
     .title = "erase sounds",
     .answered_by = AnsweredBy::Bootloader,
     .method = "flash_sounds_erase"},
};

// The row of a command code, or null for a code outside the table.
constexpr const Command* find_command(int code) {
    for (const Command& command : COMMAND_TABLE) {
        if (command.code == code) {
            return &command;
        }
    }
    return nullptr;
}

// The row whose library operation is `method`, or null.
constexpr const Command* find_method(std::string_view method) {
    for (const Command& command : COMMAND_TABLE) {
        if (command.method == method) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace velk::protocol
