/*
 * Turns one request and the device's state into an Outcome: a reply payload, an error number, a
 * restart without an answer. Commands that the command table marks as answered by all go to one
 * handler, the rest to the handler of the current role, and the application's handler passes
 * parameters and sounds on to their own. The handlers change the DeviceState in place and keep
 * nothing between calls, so locking and timing are the caller's work. A restart is only reported
 * here; the caller carries it out and calls restart_device to drop the volatile state.
 */
#include "sim/device_model.h"

#include <algorithm>

#include <QByteArray>
#include <QCryptographicHash>

#include "connect/frame.h"

namespace velk::sim {

namespace {

// An erased byte has all bits set, so that programming, which only clears bits, can still give it
// any value.
constexpr std::uint8_t ERASED = 0xFF;

// The payload must reach offset + 4: the handlers compare payload.size() before they read a field.
std::uint32_t u32_at(ByteView data, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes_to_uint(data.subspan(offset, 4)));
}

std::uint16_t u16_at(ByteView data, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes_to_uint(data.subspan(offset, 2)));
}

// Little-endian without the host encoders' range checks: the state's own
// values are wrapped to their field, as the firmware's registers would.
void put_le(Bytes& out, std::uint64_t value, std::size_t width) {
    // Byte i takes bits 8 * i to 8 * i + 7 and bits above the width are dropped: 0x12345 in two
    // bytes gives 45 23.
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFU));
    }
}

// Four bytes, one for each of the first two parts and two for the third: {1, 2, 300} gives 01 02
// 2C 01.
Bytes version_bytes(const std::array<int, 3>& version) {
    Bytes out;
    put_le(out, static_cast<std::uint64_t>(version[0]), 1);
    put_le(out, static_cast<std::uint64_t>(version[1]), 1);
    put_le(out, static_cast<std::uint64_t>(version[2]), 2);
    return out;
}

Bytes hard_version_bytes(const std::array<int, 4>& version) {
    Bytes out;
    for (const int part : version) {
        put_le(out, static_cast<std::uint64_t>(part), 2);
    }
    return out;
}

Bytes md5(ByteView data) {
    // fromRawData does not copy; the view outlives the call.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                                         static_cast<int>(data.size())),
                                 QCryptographicHash::Md5);
    return {digest.begin(), digest.end()};
}

// Only the name and the software version depend on the role. Apart from echo, which sends it back,
// the payload is ignored whatever its length.
Outcome general(DeviceState& state, Role role, int command, ByteView payload) {
    switch (command) {
        case protocol::COMMAND_ECHO:
            return Outcome::ok(Bytes(payload.begin(), payload.end()));
        case protocol::COMMAND_GET_NAME:
            return Outcome::ok(utf8_to_latin1(role_name(role)));
        case protocol::COMMAND_GET_UID:
            return Outcome::ok(state.uid);
        case protocol::COMMAND_GET_SOFTWARE_VERSION:
            return Outcome::ok(version_bytes(
                role == Role::Bootloader ? state.bootloader_soft_version : state.app_soft_version));
        case protocol::COMMAND_SYSTEM_RESET:
            // Neither reply nor error is set, so the host gets no answer, only the restart.
            return {std::nullopt, std::nullopt, Restart::Bootloader};
        case protocol::COMMAND_BLOCK_MODE_BEGIN:
        case protocol::COMMAND_BLOCK_MODE_END:
            // True for BEGIN and false for END; repeating either changes nothing.
            state.block_mode = command == protocol::COMMAND_BLOCK_MODE_BEGIN;
            return Outcome::ok();
        default:
            // Reached by a command that the table gives to all firmwares but that has no case
            // above.
            return Outcome::fail(ERROR_UNKNOWN_COMMAND);
    }
}

// Reads and writes the live set. A value reaches saved_params only through SAVE_PARAMS, and
// restart_device loads the saved set again, so a value set and not saved is lost at a restart.
Outcome params(DeviceState& state, int command, ByteView payload) {
    switch (command) {
        case protocol::COMMAND_GET_PARAM: {
            if (payload.size() != 2) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            // Looked up with find, since operator[] would add an empty entry for an unknown
            // number.
            const auto found = state.params.find(u16_at(payload, 0));
            if (found == state.params.end()) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            return Outcome::ok(found->second);
        }
        case protocol::COMMAND_SET_PARAM: {
            // The value keeps the width it was sent with: 2 bytes for an
            // integer, 4 for a float. A bare number carries no value.
            if (payload.size() != 4 && payload.size() != 6) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            // Two unsigned bytes cannot give a negative number, so the upper bound is the only
            // check needed.
            const int number = u16_at(payload, 0);
            if (number >= PARAM_COUNT) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            state.params[number] = Bytes(payload.begin() + 2, payload.end());
            return Outcome::ok();
        }
        case protocol::COMMAND_SAVE_PARAMS:
            state.saved_params = state.params;
            return Outcome::ok();
        case protocol::COMMAND_RESET_PARAMS:
            // Live values only: the saved set changes on the next save.
            state.params = state.default_params;
            return Outcome::ok();
        default:
            return Outcome::fail(ERROR_UNKNOWN_COMMAND);
    }
}

// RESET_SOUNDS carries no slot and is handled first. The other commands begin with a slot number,
// checked once for them all before the switch. The sound_info and sounds maps are filled and
// cleared together, so that a slot with a record also has a buffer of that size.
Outcome sounds(DeviceState& state, int command, ByteView payload) {
    if (command == protocol::COMMAND_RESET_SOUNDS) {
        state.sounds.clear();
        state.sound_info.clear();
        return Outcome::ok();
    }
    if (payload.size() < 2) {
        return Outcome::fail(ERROR_BAD_LENGTH);
    }
    const int slot = u16_at(payload, 0);
    if (slot >= SOUND_SLOTS) {
        return Outcome::fail(ERROR_OUT_OF_RANGE);
    }
    switch (command) {
        case protocol::COMMAND_WRITE_SOUND_INFO: {
            if (payload.size() != 8) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            SoundSlotInfo info;
            info.id = u16_at(payload, 2);
            info.size = u32_at(payload, 4);
            // Checked before the buffer is allocated, so a request cannot claim more than one
            // slot's window.
            if (info.size > SOUND_SLOT_CAPACITY) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            // Slot 3 begins at 3 * 262144 = 786432.
            info.pos = static_cast<std::uint32_t>(slot) * SOUND_SLOT_CAPACITY;
            state.sound_info[slot] = info;
            // Starts the slot over: an earlier sound is replaced by erased bytes, which
            // WRITE_SOUND_FILE then fills in.
            state.sounds[slot] = Bytes(info.size, ERASED);
            return Outcome::ok();
        }
        case protocol::COMMAND_WRITE_SOUND_FILE: {
            if (payload.size() < 6) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            const auto info = state.sound_info.find(slot);
            // The record must come first, because it sets the size of the buffer written below.
            if (info == state.sound_info.end()) {
                return Outcome::fail(ERROR_NO_SUCH_ITEM);
            }
            // Held in 64 bits so that the sum below cannot wrap: in 32 bits 0xFFFFFFFF + 1 would
            // be 0 and pass the check.
            const std::uint64_t pos = u32_at(payload, 2);
            const auto data = payload.subspan(6);
            if (pos + data.size() > info->second.size) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            // Overwrites what is there, unlike the bootloader's COMMAND_WRITE, so pieces may
            // overlap or be repeated.
            std::copy(data.begin(), data.end(),
                      state.sounds[slot].begin() + static_cast<std::ptrdiff_t>(pos));
            return Outcome::ok();
        }
        case protocol::COMMAND_GET_SOUND_INFO: {
            if (payload.size() != 2) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            // An empty slot answers with an empty record.
            const auto info = state.sound_info.find(slot);
            return Outcome::ok(info == state.sound_info.end() ? Bytes{}
                                                              : encode_sound_info(info->second));
        }
        default:
            return Outcome::fail(ERROR_UNKNOWN_COMMAND);
    }
}

// Answers in every role but Bootloader.
Outcome application(DeviceState& state, int command, ByteView payload) {
    Bytes out;
    switch (command) {
        case protocol::COMMAND_GET_HARDWARE_VERSION:
            return Outcome::ok(hard_version_bytes(state.hard_version));
        case protocol::COMMAND_GET_FREE_MEM:
            put_le(out, state.free_mem, 4);
            return Outcome::ok(out);
        case protocol::COMMAND_GET_VOLTAGE_BATTERY:
            return Outcome::ok(float_to_bytes(state.voltage_battery));
        case protocol::COMMAND_GET_VOLTAGE_5V:
            return Outcome::ok(float_to_bytes(state.voltage_5v));
        case protocol::COMMAND_GET_PLAYER_PERFORMANCE:
            put_le(out, state.player_performance, 4);
            return Outcome::ok(out);
        case protocol::COMMAND_GET_PARAM:
        case protocol::COMMAND_SET_PARAM:
        case protocol::COMMAND_SAVE_PARAMS:
        case protocol::COMMAND_RESET_PARAMS:
            return params(state, command, payload);
        case protocol::COMMAND_WRITE_SOUND_INFO:
        case protocol::COMMAND_WRITE_SOUND_FILE:
        case protocol::COMMAND_GET_SOUND_INFO:
        case protocol::COMMAND_RESET_SOUNDS:
            return sounds(state, command, payload);
        case protocol::COMMAND_WRITE_HARDWARE_VERSION:
            if (payload.size() != 8) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            // Part i lies at byte 2 * i, so part 3 uses bytes 6 and 7, the last of the eight
            // required above.
            for (std::size_t i = 0; i < state.hard_version.size(); ++i) {
                state.hard_version[i] = u16_at(payload, 2 * i);
            }
            // Read back from where it was stored.
            return Outcome::ok(hard_version_bytes(state.hard_version));
        case protocol::COMMAND_READ_FLASH: {
            if (payload.size() != 6) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            const std::uint64_t addr = u32_at(payload, 0);
            const std::uint64_t length = u16_at(payload, 4);
            // The sum is taken in 64 bits and cannot wrap. The second bound keeps the reply within
            // one frame.
            if (addr + length > state.flash.size() || length > FRAME_MAX_PAYLOAD) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            const auto begin = state.flash.begin() + static_cast<std::ptrdiff_t>(addr);
            return Outcome::ok(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
        }
        case protocol::COMMAND_JUMP_TO_STM_BOOTLOADER:
            return {std::nullopt, std::nullopt, Restart::RomBootloader};
        case protocol::COMMAND_START_TESTS:
            ++state.tests_started;
            return Outcome::ok();
        default:
            return Outcome::fail(ERROR_UNKNOWN_COMMAND);
    }
}

// An upload erases, writes block by block, asks for the digest and goes to the application. That
// order is not enforced here; a step left out shows in the flash bytes and so in the digest.
Outcome bootloader(DeviceState& state, int command, ByteView payload) {
    switch (command) {
        case protocol::COMMAND_CONFIRM_BOOTLOADER:
            state.bootloader_confirmed = true;
            return Outcome::ok();
        case protocol::COMMAND_GO_TO_APP:
            // The upload counts as finished only now; until then a device plugged in again comes
            // back as its bootloader.
            state.upload_unfinished = false;
            return {std::nullopt, std::nullopt, Restart::Application};
        case protocol::COMMAND_ERASE: {
            std::fill(state.flash.begin(), state.flash.end(), ERASED);
            state.upload_unfinished = true;
            // The new version is taken over with the erase already, not with the last block;
            // without a value the old version stays.
            if (state.flashed_soft_version) {
                state.app_soft_version = *state.flashed_soft_version;
            }
            Bytes out;
            put_le(out, state.bad_blocks, 4);
            return Outcome::ok(out);
        }
        case protocol::COMMAND_WRITE: {
            // Four position bytes and one full block: the sender has to pad a shorter end of an
            // image.
            if (payload.size() != 4 + WRITE_BLOCK_SIZE) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            const std::uint64_t pos = u32_at(payload, 0);
            if (pos + WRITE_BLOCK_SIZE > state.flash.size()) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            // NOR flash programming only clears bits: a repeated block
            // changes nothing, a block written over old data without an
            // erase comes out as the AND of both, as on the chip.
            for (std::size_t i = 0; i < WRITE_BLOCK_SIZE; ++i) {
                // Over an erased byte, 0xFF & 0x3C stores 0x3C; over an old 0xF0 the same data
                // leaves 0x30.
                state.flash[pos + i] &= payload[4 + i];
            }
            return Outcome::ok();
        }
        case protocol::COMMAND_CALC_MD5: {
            if (payload.size() != 4) {
                return Outcome::fail(ERROR_BAD_LENGTH);
            }
            const std::uint64_t size = u32_at(payload, 0);
            if (size > state.flash.size()) {
                return Outcome::fail(ERROR_OUT_OF_RANGE);
            }
            // Covers the first `size` bytes only, so the host can compare it with the digest of an
            // image shorter than the flash.
            return Outcome::ok(md5(ByteView(state.flash).first(size)));
        }
        case protocol::COMMAND_FLASH_PARAMS_ERASE:
            // Both sets, unlike RESET_PARAMS, so the defaults outlast the next restart.
            state.params = state.default_params;
            state.saved_params = state.default_params;
            return Outcome::ok();
        case protocol::COMMAND_FLASH_SOUNDS_ERASE:
            state.sounds.clear();
            state.sound_info.clear();
            return Outcome::ok();
        default:
            return Outcome::fail(ERROR_UNKNOWN_COMMAND);
    }
}

// The commands every firmware answers alike, as the table declares them.
bool is_general(int command) {
    const protocol::Command* row = protocol::find_command(command);
    // A command missing from the table counts as not general and goes on to the role's handler.
    return row != nullptr && row->answered_by == protocol::AnsweredBy::All;
}

}  // namespace

// Each number from 0 to PARAM_COUNT - 1 gets a two-byte zero first, so COMMAND_GET_PARAM finds an
// entry for all of them; the four below then replace theirs.
std::map<int, Bytes> factory_params() {
    std::map<int, Bytes> table;
    for (int number = 0; number < PARAM_COUNT; ++number) {
        table[number] = Bytes{0, 0};
    }
    table[0] = int16_to_bytes(1);     // enabled
    table[1] = int16_to_bytes(100);   // volume, percent
    table[2] = float_to_bytes(1.5);   // gain
    table[3] = int16_to_bytes(1000);  // timeout, ms
    return table;
}

// The order and widths are the reply's layout: 2 + 4 + 4 + 2 + 1 + 1 = 14 bytes, which is
// SOUND_INFO_SIZE.
Bytes encode_sound_info(const SoundSlotInfo& info) {
    Bytes out;
    put_le(out, info.id, 2);
    put_le(out, info.size, 4);
    put_le(out, info.pos, 4);
    put_le(out, info.model_id, 2);
    put_le(out, info.version_major, 1);
    put_le(out, info.version_minor, 1);
    return out;
}

// Fills only what is empty, so given contents are kept and a second call changes nothing.
void complete_state(DeviceState& state) {
    if (state.flash.empty()) {
        state.flash.assign(DEFAULT_FLASH_SIZE, ERASED);
    }
    if (state.uid.empty()) {
        state.uid = {0x32, 0x00, 0x47, 0x00, 0x13, 0x51, 0x33, 0x35, 0x38, 0x38, 0x38, 0x31};
    }
}

Outcome handle_request(DeviceState& state, Role role, int command, ByteView payload) {
    if (is_general(command)) {
        return general(state, role, command, payload);
    }
    return role == Role::Bootloader ? bootloader(state, command, payload)
                                    : application(state, command, payload);
}

// Called before the device appears again. It leaves upload_unfinished alone, so an interrupted
// upload is still known after the power was gone.
void restart_device(DeviceState& state) {
    state.params = state.saved_params;
    state.bootloader_confirmed = false;
    state.block_mode = false;
}

}  // namespace velk::sim
