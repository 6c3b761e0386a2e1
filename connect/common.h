// The application firmware's command set, shared by Tank and Unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "connect/commands.h"
#include "connect/output.h"

namespace velk {

struct SoundInfo {
    int _id = 0;
    std::uint32_t size = 0;
    std::uint32_t pos = 0;
    int model_id = 0;
    int version_major = 0;
    int version_minor = 0;

    int get_id() const { return _id; }
    // Fields partly or wholly beyond a short record decode from the bytes there (0 if none).
    static SoundInfo unpack(ByteView data);
    bool operator==(const SoundInfo&) const = default;
};

// get_param's result: a 4-byte reply is a float, anything else an integer.
using ParamValue = std::variant<int, float>;

class VelkCommonCommands : public VelkGeneralCommands {
public:
    static constexpr FirmwareRole ROLE = FirmwareRole::Application;
    static constexpr int COMMAND_GET_FREE_MEM = protocol::COMMAND_GET_FREE_MEM;
    static constexpr int COMMAND_GET_VOLTAGE_BATTERY = protocol::COMMAND_GET_VOLTAGE_BATTERY;
    static constexpr int COMMAND_GET_VOLTAGE_5V = protocol::COMMAND_GET_VOLTAGE_5V;
    static constexpr int COMMAND_GET_PLAYER_PERFORMANCE = protocol::COMMAND_GET_PLAYER_PERFORMANCE;
    static constexpr int COMMAND_GET_PARAM = protocol::COMMAND_GET_PARAM;
    static constexpr int COMMAND_SET_PARAM = protocol::COMMAND_SET_PARAM;
    static constexpr int COMMAND_SAVE_PARAMS = protocol::COMMAND_SAVE_PARAMS;
    static constexpr int COMMAND_RESET_PARAMS = protocol::COMMAND_RESET_PARAMS;
    static constexpr int COMMAND_WRITE_SOUND_INFO = protocol::COMMAND_WRITE_SOUND_INFO;
    static constexpr int COMMAND_WRITE_SOUND_FILE = protocol::COMMAND_WRITE_SOUND_FILE;
    static constexpr int COMMAND_GET_SOUND_INFO = protocol::COMMAND_GET_SOUND_INFO;
    static constexpr int COMMAND_RESET_SOUNDS = protocol::COMMAND_RESET_SOUNDS;
    static constexpr int COMMAND_WRITE_HARDWARE_VERSION = protocol::COMMAND_WRITE_HARDWARE_VERSION;
    static constexpr int COMMAND_READ_FLASH = protocol::COMMAND_READ_FLASH;
    static constexpr int COMMAND_JUMP_TO_STM_BOOTLOADER = protocol::COMMAND_JUMP_TO_STM_BOOTLOADER;
    static constexpr int COMMAND_START_TESTS = protocol::COMMAND_START_TESTS;
    static constexpr int SOUND_BLOCK_SIZE = 32;

    using VelkGeneralCommands::VelkGeneralCommands;
    // Final: Tank and Unit differ in name only, and the role and the accessor
    // below always agree.
    std::optional<FirmwareRole> role() const final { return ROLE; }
    VelkCommonCommands* as_application() final { return this; }

    std::uint64_t get_free_mem();
    float get_voltage_battery();
    float get_voltage_5v();
    std::uint64_t get_player_performance();

    ParamValue get_param(long long number);
    // The value's type decides the encoding: integers and bool as 16 bits,
    // floating point as a float (even 2.0), anything else adds nothing.
    template <typename T>
    void set_param(long long number, T value) {
        if constexpr (std::is_integral_v<T>) {
            set_param_bytes(number,
                            int16_to_bytes(static_cast<long long>(value), "parameter value"));
        } else if constexpr (std::is_floating_point_v<T>) {
            set_param_bytes(number, float_to_bytes(static_cast<double>(value), "parameter value"));
        } else {
            set_param_bytes(number, {});
        }
    }
    void save_params();
    void reset_params();

    void write_sound_info(long long number, long long sound_id, long long size);
    void write_sound_file_part(long long number, long long pos, ByteView data);
    std::optional<SoundInfo> get_sound_info(long long number);
    void reset_sounds();
    // Without `on_percent`, the slot and each new percentage go to standard
    // output ("{slot}: {}%"), after a trace line of the sound info request.
    void write_sound_file(long long number, const std::string& file_name, long long sound_id,
                          int model_id = 0, int version_major = 0, int version_minor = 0,
                          ProgressCallback on_percent = {});

    Bytes write_hardware_version(long long product, long long major, long long minor,
                                 long long patch);
    Bytes read_flash(long long addr = 0, long long length = 256);
    void jump_to_stm_bootloader();
    void start_tests();

private:
    void set_param_bytes(long long number, const Bytes& value);
    void send_sound_info(long long number, long long sound_id, long long size);
};

}  // namespace velk
