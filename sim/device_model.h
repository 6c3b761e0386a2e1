// What the emulated firmware does with one request, free of I/O, timing and
// faults: the pseudo-terminal, the delays and the fault switches live in
// EmulatedDevice. Command codes are the firmware's own table, kept apart from
// the host's command sets so that a wrong code on either side shows up.
#pragma once

#include <cstdint>
#include <optional>

#include "connect/utils.h"
#include "sim/emulated_device.h"

namespace velk::sim {

namespace cmd {
// Every role.
inline constexpr int ECHO = 0;
inline constexpr int GET_NAME = 1;
inline constexpr int GET_UID = 2;
inline constexpr int GET_SOFTWARE_VERSION = 3;
inline constexpr int SYSTEM_RESET = 5;
inline constexpr int BLOCK_MODE_BEGIN = 6;
inline constexpr int BLOCK_MODE_END = 7;
// Applications.
inline constexpr int GET_HARDWARE_VERSION = 4;
inline constexpr int GET_FREE_MEM = 12;
inline constexpr int GET_VOLTAGE_BATTERY = 13;
inline constexpr int GET_VOLTAGE_5V = 14;
inline constexpr int GET_PLAYER_PERFORMANCE = 20;
inline constexpr int GET_PARAM = 110;
inline constexpr int SET_PARAM = 111;
inline constexpr int SAVE_PARAMS = 112;
inline constexpr int RESET_PARAMS = 113;
inline constexpr int WRITE_SOUND_INFO = 120;
inline constexpr int WRITE_SOUND_FILE = 121;
inline constexpr int GET_SOUND_INFO = 122;
inline constexpr int RESET_SOUNDS = 123;
inline constexpr int WRITE_HARDWARE_VERSION = 150;
inline constexpr int READ_FLASH = 151;
inline constexpr int JUMP_TO_STM_BOOTLOADER = 152;
inline constexpr int START_TESTS = 170;
// Bootloader.
inline constexpr int CONFIRM_BOOTLOADER = 200;
inline constexpr int GO_TO_APP = 201;
inline constexpr int ERASE = 210;
inline constexpr int WRITE = 211;
inline constexpr int CALC_MD5 = 212;
inline constexpr int FLASH_PARAMS_ERASE = 220;
inline constexpr int FLASH_SOUNDS_ERASE = 221;
}  // namespace cmd

inline constexpr std::size_t UID_SIZE = 12;
inline constexpr std::size_t WRITE_BLOCK_SIZE = 16;
inline constexpr std::size_t SOUND_INFO_SIZE = 14;
inline constexpr int SOUND_SLOTS = 16;
// Each slot owns a fixed window of the sound memory; a sound's `pos` is the
// start of its slot's window.
inline constexpr std::uint32_t SOUND_SLOT_CAPACITY = 256 * 1024;

// What the device does after answering (or instead of answering).
enum class Restart { None, Bootloader, Application, RomBootloader };

struct Outcome {
    // A reply payload, or an error number for an error reply; neither means
    // the firmware sends nothing back.
    std::optional<Bytes> reply;
    std::optional<std::uint16_t> error;
    Restart restart = Restart::None;

    static Outcome ok(Bytes payload = {}) { return {std::move(payload), std::nullopt}; }
    static Outcome fail(std::uint16_t number) { return {std::nullopt, number}; }
};

// Fills what an empty state leaves open (flash size, UID).
void complete_state(DeviceState& state);

// Carries out one request in the given role and says what to send back.
Outcome handle_request(DeviceState& state, Role role, int command, ByteView payload);

// A restart of the microcontroller: unsaved parameters and the volatile
// flags are lost, flash, saved parameters and sounds stay.
void restart_device(DeviceState& state);

Bytes encode_sound_info(const SoundSlotInfo& info);

}  // namespace velk::sim
