#include "connect/bootloader.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "connect/logging.h"

namespace velk {

FlashWriter::FlashWriter(VelkBootloaderCommands& commands,
                         std::shared_ptr<const FirmwareFile> firmware, ProgressCallback on_percent)
    : commands_(commands), firmware_(std::move(firmware)), on_percent_(std::move(on_percent)) {
    if (!firmware_) {
        throw std::invalid_argument("FlashWriter: no firmware");
    }
    if (!on_percent_) {
        on_percent_ = [](int percent) { std::cout << percent << '%' << std::endl; };
    }
}

std::optional<int> FlashWriter::next() {
    if (failed_) {
        throw std::logic_error("FlashWriter::next() after the write has failed");
    }
    const Bytes& image = firmware_->image;
    if (!started_) {
        started_ = true;
        logger()->info("Firmware file size: {}", firmware_->file_size);
        if (image.size() % FIRMWARE_BLOCK_SIZE != 0) {
            failed_ = true;
            logger()->error("File not aligned to 16 bytes!");
            throw VelkBootloaderFirmwareNotAligned(fmt::format(
                "firmware image of {} is {} bytes, not a whole number of {}-byte blocks",
                firmware_->path, image.size(), FIRMWARE_BLOCK_SIZE));
        }
    }
    try {
        while (pos_ < image.size()) {
            commands_.flash_write_part(static_cast<long long>(pos_),
                                       ByteView(image).subspan(pos_, FIRMWARE_BLOCK_SIZE));
            pos_ += FIRMWARE_BLOCK_SIZE;
            const int percentage = progress_percent(pos_, firmware_->file_size);
            if (percentage != previous_) {
                previous_ = percentage;
                on_percent_(percentage);
                return percentage;
            }
        }
    } catch (...) {
        // A failed writer does not go on: the blocks after a failure would be
        // written at the wrong positions or against a lost device.
        failed_ = true;
        throw;
    }
    return std::nullopt;
}

void VelkBootloaderCommands::confirm() {
    request(COMMAND_CONFIRM_BOOTLOADER, {}, UPLOAD_ATTEMPTS);
}

void VelkBootloaderCommands::go_to_app() {
    send_and_disconnect(COMMAND_GO_TO_APP);
}

std::uint64_t VelkBootloaderCommands::flash_erase() {
    // A refusal is not a count of bad blocks: writing on after it would fill
    // flash that was never erased. Nor is a reply to another request:
    // whatever it counts, it does not say the flash was erased. The row's
    // slow path refuses both.
    return std::get<std::uint64_t>(run(*protocol::find_command(COMMAND_ERASE)));
}

void VelkBootloaderCommands::flash_write_part(long long pos, ByteView data) {
    request(COMMAND_WRITE, concat({int32_to_bytes(pos, "flash address"), data}), UPLOAD_ATTEMPTS);
}

Bytes VelkBootloaderCommands::calc_md5(long long flash_size) {
    return request(COMMAND_CALC_MD5, int32_to_bytes(flash_size, "firmware size"), UPLOAD_ATTEMPTS);
}

FlashWriter VelkBootloaderCommands::flash_write_async(std::shared_ptr<const FirmwareFile> firmware,
                                                      ProgressCallback on_percent) {
    return FlashWriter(*this, std::move(firmware), std::move(on_percent));
}

Bytes VelkBootloaderCommands::flash_digest(const FirmwareFile& firmware) {
    const Bytes flash_md5 = calc_md5(firmware.firmware_size);
    logger()->info("File MD5: {}", to_hex(firmware.md5));
    logger()->info("Flash MD5: {}", to_hex(flash_md5));
    return flash_md5;
}

bool VelkBootloaderCommands::flash_check(const FirmwareFile& firmware) {
    return flash_digest(firmware) == firmware.md5;
}

}  // namespace velk
