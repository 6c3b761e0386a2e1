// What the emulated firmware does with one request, free of I/O, timing and
// faults: the pseudo-terminal, the delays and the fault switches live in
// EmulatedDevice.
#pragma once

#include <cstdint>
#include <optional>

#include "connect/protocol.h"
#include "connect/utils.h"
#include "sim/emulated_device.h"

namespace velk::sim {

inline constexpr std::size_t UID_SIZE = 12;
using protocol::WRITE_BLOCK_SIZE;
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
