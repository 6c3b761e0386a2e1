/*
 * Implements the application firmware's commands as typed calls and uploads whole sound files.
 * Simple commands go through run with their table row and unwrap the resulting variant; those that
 * build their own payload call request, or exchange where a missing answer is acceptable. A sound
 * upload first announces slot, identifier and size, then sends the data in ascending blocks, each
 * waiting for its reply. Arguments are encoded before the send, and the sound record is unpacked
 * field by field so that a short one does not read past its end.
 */
#include "connect/common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "connect/output.h"

namespace velk {

namespace {

// The bytes of a field at [offset, offset + width) that the record actually
// holds; empty when the record ends before the field.
ByteView field_bytes(ByteView data, std::size_t offset, std::size_t width) {
    // Has to come before the subtraction below, which would wrap around for an offset past the
    // end; subspan also requires an offset within the view.
    if (offset >= data.size()) {
        return {};
    }
    return data.subspan(offset, std::min(width, data.size() - offset));
}

// The table's row of a command this set sends.
const protocol::Command& row(int code) {
    // Dereferenced without a check, so a code passed here must have a row in the table:
    // find_command returns null for any other.
    return *protocol::find_command(code);
}

}  // namespace

// The fields are packed without padding: id at 0, size at 2, pos at 6, model at 10, and one byte
// each for the versions at 12 and 13, 14 bytes in all. Reading by offset avoids depending on the
// struct's layout in memory. Bytes beyond the fourteenth are ignored.
SoundInfo SoundInfo::unpack(ByteView data) {
    SoundInfo info;
    info._id = static_cast<int>(bytes_to_uint(field_bytes(data, 0, 2)));
    info.size = static_cast<std::uint32_t>(bytes_to_uint(field_bytes(data, 2, 4)));
    info.pos = static_cast<std::uint32_t>(bytes_to_uint(field_bytes(data, 6, 4)));
    info.model_id = static_cast<int>(bytes_to_uint(field_bytes(data, 10, 2)));
    info.version_major = static_cast<int>(bytes_to_uint(field_bytes(data, 12, 1)));
    info.version_minor = static_cast<int>(bytes_to_uint(field_bytes(data, 13, 1)));
    return info;
}

// std::get relies on the row declaring Reply::Uint; with another shape in the table it would throw
// std::bad_variant_access. The same tie between row and return type holds for the getters below.
std::uint64_t VelkCommonCommands::get_free_mem() {
    return std::get<std::uint64_t>(run(row(COMMAND_GET_FREE_MEM)));
}

float VelkCommonCommands::get_voltage_battery() {
    return std::get<float>(run(row(COMMAND_GET_VOLTAGE_BATTERY)));
}

float VelkCommonCommands::get_voltage_5v() {
    return std::get<float>(run(row(COMMAND_GET_VOLTAGE_5V)));
}

std::uint64_t VelkCommonCommands::get_player_performance() {
    return std::get<std::uint64_t>(run(row(COMMAND_GET_PLAYER_PERFORMANCE)));
}

// The result is a float for a 4-byte reply and an int for other lengths. An empty reply has
// already thrown inside run, with the parameter number in its message.
ParamValue VelkCommonCommands::get_param(long long number) {
    const ArgumentValue arguments[] = {number};
    const ReplyValue value = run(row(COMMAND_GET_PARAM), arguments);
    if (const auto* real = std::get_if<float>(&value)) {
        return *real;
    }
    return std::get<int>(value);
}

// Takes a value that is already encoded and appends it to the 2-byte number, so its length tells
// the width: 2 bytes make a 4-byte payload, a float makes 6. Going through request skips run's
// checks of firmware and argument types.
void VelkCommonCommands::set_param_bytes(long long number, const Bytes& value) {
    request(COMMAND_SET_PARAM, concat({int16_to_bytes(number, "parameter number"), value}));
}

// The reply carries nothing, so run's result is dropped; a refusal by the device still throws.
void VelkCommonCommands::save_params() {
    run(row(COMMAND_SAVE_PARAMS));
}

void VelkCommonCommands::reset_params() {
    run(row(COMMAND_RESET_PARAMS));
}

void VelkCommonCommands::write_sound_info(long long number, long long sound_id, long long size) {
    // Traced before anything is encoded, so even a refused argument shows up.
    std::cout << number << ' ' << sound_id << ' ' << size << std::endl;
    send_sound_info(number, sound_id, size);
}

// Does the sending without the printed trace, for uploads whose caller supplies a progress
// callback and expects no console output.
void VelkCommonCommands::send_sound_info(long long number, long long sound_id, long long size) {
    const Bytes payload =
        concat({int16_to_bytes(number, "sound slot"), int16_to_bytes(sound_id, "sound id"),
                int32_to_bytes(size, "sound size")});
    // The 3 repeats the retry in the command's row, which request does not read; the two have to
    // be changed together. The same goes for the sound parts below.
    request(COMMAND_WRITE_SOUND_INFO, payload, 3);
}

// Each part carries its own byte position, so a repeat after a link failure names the same place
// again. The payload is 2 + 4 bytes ahead of the data: 256 bytes of sound make 262.
void VelkCommonCommands::write_sound_file_part(long long number, long long pos, ByteView data) {
    const Bytes payload =
        concat({int16_to_bytes(number, "sound slot"), int32_to_bytes(pos, "sound position"), data});
    request(COMMAND_WRITE_SOUND_FILE, payload, 3);
}

// A silent exchange may come back without a value. That case and the empty payload of an empty
// slot both give nullopt, so the caller cannot tell them apart.
std::optional<SoundInfo> VelkCommonCommands::get_sound_info(long long number) {
    const std::optional<Bytes> reply = connect.exchange(
        COMMAND_GET_SOUND_INFO, int16_to_bytes(number, "sound slot"), {.is_silent = true});
    if (!reply || reply->empty()) {
        return std::nullopt;
    }
    return SoundInfo::unpack(*reply);
}

void VelkCommonCommands::reset_sounds() {
    run(row(COMMAND_RESET_SOUNDS));
}

// Measures the file, opens it, announces the sound and then sends the parts. Both file checks come
// before the announcement, so an unreadable file leaves the slot as it was. An empty file is
// announced with size 0, sends no parts and reports no progress.
void VelkCommonCommands::write_sound_file(long long number, const std::string& file_name,
                                          long long sound_id, int /*model_id*/,
                                          int /*version_major*/, int /*version_minor*/,
                                          ProgressCallback on_percent) {
    // The sound-info request carries only slot, identifier and size; the
    // model and version are accepted for callers but the device has no field
    // for them.
    std::error_code size_error;
    const auto file_size = std::filesystem::file_size(file_name, size_error);
    if (size_error) {
        throw VelkFileError(
            fmt::format("cannot read sound file {}: {}", file_name, size_error.message()));
    }
    const auto size = static_cast<long long>(file_size);
    // Cleared so that a failed open does not report the leftover of an earlier call; the stream
    // itself need not set errno, hence the fallback text.
    errno = 0;
    std::ifstream file(file_name, std::ios::binary);
    if (!file) {
        throw VelkFileError(fmt::format("cannot open sound file {}: {}", file_name,
                                        errno != 0 ? std::strerror(errno) : "unknown error"));
    }
    // Without a callback the upload prints both the trace line and its percentages; with one,
    // neither is printed here.
    if (on_percent) {
        send_sound_info(number, sound_id, size);
    } else {
        write_sound_info(number, sound_id, size);
        on_percent = [number](int percent) {
            std::cout << number << ": " << percent << '%' << std::endl;
        };
    }
    // The device was told `size` bytes: never send more than that, even if
    // the file has grown since it was measured.
    long long sent = 0;
    int previous = 0;
    Bytes block(SOUND_BLOCK_SIZE);
    // Positions follow from what has been sent. With blocks of 256, for example, a 600-byte file
    // goes out as 256 bytes at 0, 256 at 256 and 88 at 512.
    while (sent < size) {
        const auto wanted =
            static_cast<std::streamsize>(std::min<long long>(SOUND_BLOCK_SIZE, size - sent));
        file.read(reinterpret_cast<char*>(block.data()), wanted);
        const std::streamsize got = file.gcount();
        if (file.bad()) {
            throw VelkFileError(fmt::format("cannot read sound file {}: {}", file_name,
                                            errno != 0 ? std::strerror(errno) : "unknown error"));
        }
        // The end of the file came early; the check after the loop turns it into an error. A
        // partial last read is still sent, and the read after it ends the loop here.
        if (got <= 0) {
            break;
        }
        // Only the bytes just read are sent: the buffer is reused, and after a short read its tail
        // still holds the previous block.
        write_sound_file_part(number, sent, ByteView(block).first(static_cast<std::size_t>(got)));
        sent += got;
        const int percent =
            progress_percent(static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(size));
        // Small blocks of a large file often leave the whole percentage unchanged, so only a
        // change is reported. Counting starts from 0, which itself is never reported.
        if (percent != previous) {
            previous = percent;
            on_percent(percent);
        }
    }
    // The device was told `size` bytes and waits for the rest: a file that
    // shrank meanwhile leaves the slot incomplete, which is no success.
    if (sent < size) {
        throw VelkFileError(fmt::format(
            "sound file {} ended after {} of its {} bytes: slot {} holds an incomplete sound",
            file_name, sent, size, number));
    }
}

// Sends four 16-bit numbers, 8 bytes, in the order in which decode_hardware_version reads them.
// The reply is returned undecoded.
Bytes VelkCommonCommands::write_hardware_version(long long product, long long major,
                                                 long long minor, long long patch) {
    const Bytes payload = concat(
        {int16_to_bytes(product, "hardware product"), int16_to_bytes(major, "hardware major"),
         int16_to_bytes(minor, "hardware minor"), int16_to_bytes(patch, "hardware patch")});
    return request(COMMAND_WRITE_HARDWARE_VERSION, payload);
}

// The length is a 16-bit field, so one call asks for at most 65535 bytes and a larger area takes
// several. The size of the reply is not compared with the length asked for.
Bytes VelkCommonCommands::read_flash(long long addr, long long length) {
    return request(COMMAND_READ_FLASH, concat({int32_to_bytes(addr, "flash address"),
                                               int16_to_bytes(length, "read length")}));
}

// The row declares no reply, so run closes the link after sending and this command set cannot be
// used further on that connection.
void VelkCommonCommands::jump_to_stm_bootloader() {
    run(row(COMMAND_JUMP_TO_STM_BOOTLOADER));
}

void VelkCommonCommands::start_tests() {
    run(row(COMMAND_START_TESTS));
}

}  // namespace velk
