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
    if (offset >= data.size()) {
        return {};
    }
    return data.subspan(offset, std::min(width, data.size() - offset));
}

std::uint64_t reply_to_uint(const Bytes& reply, std::string_view what) {
    try {
        return bytes_to_uint(reply);
    } catch (const std::out_of_range&) {
        throw VelkConnectProtocolError(fmt::format("{} reply of {} bytes does not fit 64 bits: {}",
                                                   what, reply.size(), to_hex(reply, " ")));
    }
}

float reply_to_float(const Bytes& reply, std::string_view what) {
    if (reply.size() != 4) {
        throw VelkConnectProtocolError(fmt::format("{} reply of {} bytes, 4 expected: {}", what,
                                                   reply.size(), to_hex(reply, " ")));
    }
    return bytes_to_float(reply);
}

}  // namespace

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

std::uint64_t VelkCommonCommands::get_free_mem() {
    return reply_to_uint(request(COMMAND_GET_FREE_MEM), "free memory");
}

float VelkCommonCommands::get_voltage_battery() {
    return reply_to_float(request(COMMAND_GET_VOLTAGE_BATTERY), "battery voltage");
}

float VelkCommonCommands::get_voltage_5v() {
    return reply_to_float(request(COMMAND_GET_VOLTAGE_5V), "5 V voltage");
}

std::uint64_t VelkCommonCommands::get_player_performance() {
    return reply_to_uint(request(COMMAND_GET_PLAYER_PERFORMANCE), "player performance");
}

ParamValue VelkCommonCommands::get_param(long long number) {
    const Bytes reply = request(COMMAND_GET_PARAM, int16_to_bytes(number));
    switch (reply.size()) {
        case 0:
            throw VelkConnectProtocolError(fmt::format("empty reply to parameter {}", number));
        case 2:
            return static_cast<int>(bytes_to_uint(reply));
        case 4:
            return bytes_to_float(reply);
        default:
            return static_cast<int>(reply[0]);
    }
}

void VelkCommonCommands::set_param_bytes(long long number, const Bytes& value) {
    request(COMMAND_SET_PARAM, concat({int16_to_bytes(number), value}));
}

void VelkCommonCommands::save_params() {
    request(COMMAND_SAVE_PARAMS);
}

void VelkCommonCommands::reset_params() {
    request(COMMAND_RESET_PARAMS);
}

void VelkCommonCommands::write_sound_info(long long number, long long sound_id, long long size) {
    // Traced before anything is encoded, so even a refused argument shows up.
    std::cout << number << ' ' << sound_id << ' ' << size << std::endl;
    send_sound_info(number, sound_id, size);
}

void VelkCommonCommands::send_sound_info(long long number, long long sound_id, long long size) {
    const Bytes payload =
        concat({int16_to_bytes(number), int16_to_bytes(sound_id), int32_to_bytes(size)});
    request(COMMAND_WRITE_SOUND_INFO, payload, 3);
}

void VelkCommonCommands::write_sound_file_part(long long number, long long pos, ByteView data) {
    const Bytes payload = concat({int16_to_bytes(number), int32_to_bytes(pos), data});
    request(COMMAND_WRITE_SOUND_FILE, payload, 3);
}

std::optional<SoundInfo> VelkCommonCommands::get_sound_info(long long number) {
    const std::optional<Bytes> reply =
        connect.exchange(COMMAND_GET_SOUND_INFO, int16_to_bytes(number), {.is_silent = true});
    if (!reply || reply->empty()) {
        return std::nullopt;
    }
    return SoundInfo::unpack(*reply);
}

void VelkCommonCommands::reset_sounds() {
    request(COMMAND_RESET_SOUNDS);
}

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
    errno = 0;
    std::ifstream file(file_name, std::ios::binary);
    if (!file) {
        throw VelkFileError(fmt::format("cannot open sound file {}: {}", file_name,
                                        errno != 0 ? std::strerror(errno) : "unknown error"));
    }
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
    while (sent < size) {
        const auto wanted =
            static_cast<std::streamsize>(std::min<long long>(SOUND_BLOCK_SIZE, size - sent));
        file.read(reinterpret_cast<char*>(block.data()), wanted);
        const std::streamsize got = file.gcount();
        if (file.bad()) {
            throw VelkFileError(fmt::format("cannot read sound file {}: {}", file_name,
                                            errno != 0 ? std::strerror(errno) : "unknown error"));
        }
        if (got <= 0) {
            break;
        }
        write_sound_file_part(number, sent, ByteView(block).first(static_cast<std::size_t>(got)));
        sent += got;
        const int percent =
            progress_percent(static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(size));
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

Bytes VelkCommonCommands::write_hardware_version(long long product, long long major,
                                                 long long minor, long long patch) {
    const Bytes payload = concat({int16_to_bytes(product), int16_to_bytes(major),
                                  int16_to_bytes(minor), int16_to_bytes(patch)});
    return request(COMMAND_WRITE_HARDWARE_VERSION, payload);
}

Bytes VelkCommonCommands::read_flash(long long addr, long long length) {
    return request(COMMAND_READ_FLASH, concat({int32_to_bytes(addr), int16_to_bytes(length)}));
}

void VelkCommonCommands::jump_to_stm_bootloader() {
    send_and_disconnect(COMMAND_JUMP_TO_STM_BOOTLOADER);
}

void VelkCommonCommands::start_tests() {
    request(COMMAND_START_TESTS);
}

}  // namespace velk
