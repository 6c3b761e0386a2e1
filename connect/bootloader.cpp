#include "connect/bootloader.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "connect/logging.h"
#include "connect/output.h"

namespace velk {

namespace {

// Firmware file header: u32 firmware size, then the 16-byte MD5 digest.
constexpr std::size_t SIZE_FIELD_BYTES = 4;
constexpr std::size_t HEADER_BYTES = SIZE_FIELD_BYTES + VelkBootloaderCommands::FIRMWARE_MD5_SIZE;

[[noreturn]] void throw_file_error(const std::string& what, const std::string& file_name) {
    const int error = errno;
    throw std::system_error(error ? error : EIO, std::generic_category(),
                            fmt::format("{} {}", what, file_name));
}

}  // namespace

FlashWriter::FlashWriter(VelkBootloaderCommands& commands, std::string file_name)
    : commands_(commands), file_name_(std::move(file_name)) {}

std::optional<int> FlashWriter::next() {
    if (failed_) {
        throw std::logic_error("FlashWriter::next() after the write has failed");
    }
    if (finished_) {
        return std::nullopt;
    }
    try {
        if (!started_) {
            started_ = true;
            total_ = std::filesystem::file_size(file_name_);
            logger()->info("Firmware file size: {}", total_);
            errno = 0;
            file_.open(file_name_, std::ios::binary);
            if (!file_) {
                throw_file_error("cannot open firmware file", file_name_);
            }
            // The header's lengths are not checked here: a file shorter than
            // the header simply has no image.
            file_.ignore(static_cast<std::streamsize>(HEADER_BYTES));
        }
        constexpr auto block_size =
            static_cast<std::size_t>(VelkBootloaderCommands::WRITE_BLOCK_SIZE);
        Bytes block(block_size);
        while (true) {
            errno = 0;
            file_.read(reinterpret_cast<char*>(block.data()),
                       static_cast<std::streamsize>(block_size));
            const auto got = static_cast<std::size_t>(file_.gcount());
            if (file_.bad()) {
                throw_file_error("cannot read firmware file", file_name_);
            }
            if (got == 0) {
                finished_ = true;
                file_.close();
                return std::nullopt;
            }
            if (got < block_size) {
                logger()->error("File not aligned to 16 bytes!");
                throw VelkBootloaderFirmwareNotAligned(fmt::format(
                    "firmware image of {} ends in a block of {} bytes", file_name_, got));
            }
            commands_.flash_write_part(static_cast<long long>(pos_), block);
            pos_ += block_size;
            const int percentage = progress_percent(pos_, total_);
            if (percentage != previous_) {
                velk_out() << percentage << '%' << std::endl;
                previous_ = percentage;
                return percentage;
            }
        }
    } catch (...) {
        // A failed writer does not go on: the blocks after a failure would be
        // written at the wrong positions or against a lost device.
        failed_ = true;
        file_.close();
        throw;
    }
}

void VelkBootloaderCommands::confirm() {
    request(COMMAND_CONFIRM_BOOTLOADER);
}

void VelkBootloaderCommands::go_to_app() {
    send_and_disconnect(COMMAND_GO_TO_APP);
}

std::uint64_t VelkBootloaderCommands::flash_erase() {
    // The erase takes seconds: wait for one frame of any kind. Its command
    // code is not looked at, so an error reply reads as a bad-block count;
    // all the more must a leftover frame (a late echo reply) not pass for it.
    connect.discard_stale_input(COMMAND_ERASE);
    connect.send(COMMAND_ERASE);
    const auto [command, payload] = connect.receive_wait();
    try {
        return bytes_to_uint(payload);
    } catch (const std::out_of_range&) {
        throw VelkConnectProtocolError(
            fmt::format("erase reply of {} bytes does not fit 64 bits: {}", payload.size(),
                        to_hex(payload, " ")));
    }
}

void VelkBootloaderCommands::flash_write_part(long long pos, ByteView data) {
    request(COMMAND_WRITE, concat({int32_to_bytes(pos), data}), UPLOAD_ATTEMPTS);
}

Bytes VelkBootloaderCommands::calc_md5(long long flash_size) {
    return request(COMMAND_CALC_MD5, int32_to_bytes(flash_size));
}

FlashWriter VelkBootloaderCommands::flash_write_async(const std::string& file_name) {
    return FlashWriter(*this, file_name);
}

bool VelkBootloaderCommands::flash_check(const std::string& file_name) {
    Bytes header(HEADER_BYTES);
    std::size_t got = 0;
    {
        errno = 0;
        std::ifstream file(file_name, std::ios::binary);
        if (!file) {
            throw_file_error("cannot open firmware file", file_name);
        }
        file.read(reinterpret_cast<char*>(header.data()),
                  static_cast<std::streamsize>(header.size()));
        if (file.bad()) {
            throw_file_error("cannot read firmware file", file_name);
        }
        got = static_cast<std::size_t>(file.gcount());
    }
    header.resize(got);
    // A header cut short gives whatever of its fields is there.
    const ByteView head(header);
    const ByteView size_field = head.first(std::min(got, SIZE_FIELD_BYTES));
    const ByteView file_md5 = got > SIZE_FIELD_BYTES ? head.subspan(SIZE_FIELD_BYTES) : ByteView{};

    const Bytes flash_md5 = calc_md5(static_cast<long long>(bytes_to_uint(size_field)));
    logger()->info("File MD5: {}", to_hex(file_md5));
    logger()->info("Flash MD5: {}", to_hex(flash_md5));
    return file_md5.size() == FIRMWARE_MD5_SIZE &&
           std::equal(file_md5.begin(), file_md5.end(), flash_md5.begin(), flash_md5.end());
}

}  // namespace velk
