#include "connect/bootloader.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "connect/connect.h"
#include "connect/errors.h"
#include "connect/logging.h"

namespace velk {

FlashWriter::FlashWriter(VelkBootloaderCommands& commands,
                         std::shared_ptr<const FirmwareFile> firmware, ProgressCallback on_percent,
                         int window)
    : commands_(commands),
      firmware_(std::move(firmware)),
      on_percent_(std::move(on_percent)),
      window_(std::clamp(window, 1, MAX_WRITE_WINDOW)) {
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
        while (window_ > 1 && (pos_ < image.size() || !due_.empty())) {
            if (!due_.empty()) {
                const int percentage = due_.front();
                due_.erase(due_.begin());
                on_percent_(percentage);
                return percentage;
            }
            write_group();
        }
        while (pos_ < image.size()) {
            commands_.flash_write_part(static_cast<long long>(pos_),
                                       ByteView(image).subspan(pos_, FIRMWARE_BLOCK_SIZE));
            pos_ += FIRMWARE_BLOCK_SIZE;
            const int percentage = progress_percent(pos_, firmware_->file_size);
            // Above, not just other than, the last: after a fall-back the
            // blocks written again do not take the progress back.
            if (percentage > previous_) {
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

void FlashWriter::note_percent(std::size_t done) {
    const int percentage = progress_percent(done, firmware_->file_size);
    if (percentage > previous_) {
        previous_ = percentage;
        due_.push_back(percentage);
    }
}

void FlashWriter::write_group() {
    VelkConnect& link = commands_.connect;
    const Bytes& image = firmware_->image;
    const std::size_t group_start = pos_;
    const std::size_t blocks = std::min<std::size_t>(
        static_cast<std::size_t>(window_), (image.size() - group_start) / FIRMWARE_BLOCK_SIZE);
    link.discard_stale_input(VelkBootloaderCommands::COMMAND_WRITE);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t pos = group_start + i * FIRMWARE_BLOCK_SIZE;
        link.send(
            VelkBootloaderCommands::COMMAND_WRITE,
            VelkBootloaderCommands::block_write_payload(
                static_cast<long long>(pos), ByteView(image).subspan(pos, FIRMWARE_BLOCK_SIZE)));
    }
    // The percentages this group makes due are taken back if it is written
    // again (a group starts with none due).
    const int previous_before = previous_;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t pos = group_start + i * FIRMWARE_BLOCK_SIZE;
        std::pair<int, Bytes> reply;
        try {
            reply = link.receive();
        } catch (const VelkConnectResponseTimoutError&) {
            // A second of silence: whatever else was in flight is lost too.
            due_.clear();
            previous_ = previous_before;
            fall_back(group_start, fmt::format("no reply for the block at {}", pos));
            return;
        } catch (const VelkConnectError& error) {
            if (!link.is_connect()) {
                throw;  // the port is gone: nothing to write again on
            }
            drain_replies(blocks - i - 1);
            due_.clear();
            previous_ = previous_before;
            fall_back(group_start,
                      fmt::format("a broken reply for the block at {}: {}", pos, error.what()));
            return;
        }
        const auto& [command, payload] = reply;
        if (command != VelkBootloaderCommands::COMMAND_WRITE) {
            // Refused, or an answer to something else: this block and
            // everything after it in the group count as not written,
            // whatever the later replies say.
            pos_ = pos;
            drain_replies(blocks - i - 1);
            VelkConnect::throw_unexpected_reply(VelkBootloaderCommands::COMMAND_WRITE, command,
                                                payload);
        }
        note_percent(pos + FIRMWARE_BLOCK_SIZE);
    }
    pos_ = group_start + blocks * FIRMWARE_BLOCK_SIZE;
}

void FlashWriter::fall_back(std::size_t group_start, std::string_view why) {
    logger()->warn("Block writes: {}; writing again from {} with one block in flight", why,
                   group_start);
    pos_ = group_start;
    window_ = 1;
    fell_back_ = true;
}

void FlashWriter::drain_replies(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        try {
            commands_.connect.receive();
        } catch (const VelkConnectResponseTimoutError&) {
            return;
        } catch (const VelkConnectError&) {
            if (!commands_.connect.is_connect()) {
                return;
            }
        }
    }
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

Bytes VelkBootloaderCommands::block_write_payload(long long pos, ByteView data) {
    return concat({int32_to_bytes(pos, "flash address"), data});
}

void VelkBootloaderCommands::flash_write_part(long long pos, ByteView data) {
    request(COMMAND_WRITE, block_write_payload(pos, data), UPLOAD_ATTEMPTS);
}

Bytes VelkBootloaderCommands::calc_md5(long long flash_size) {
    return request(COMMAND_CALC_MD5, int32_to_bytes(flash_size, "firmware size"), UPLOAD_ATTEMPTS);
}

FlashWriter VelkBootloaderCommands::flash_write_async(std::shared_ptr<const FirmwareFile> firmware,
                                                      ProgressCallback on_percent, int window) {
    return FlashWriter(*this, std::move(firmware), std::move(on_percent), window);
}

FlashWriter VelkBootloaderCommands::flash_write_async(const std::string& file_name,
                                                      ProgressCallback on_percent, int window) {
    return flash_write_async(std::make_shared<const FirmwareFile>(load_firmware_file(file_name)),
                             std::move(on_percent), window);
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

bool VelkBootloaderCommands::flash_check(const std::string& file_name) {
    return flash_check(load_firmware_file(file_name));
}

}  // namespace velk
