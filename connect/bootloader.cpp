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

namespace {

// Blocks between two checkpoints: a lost reply costs at most this many
// blocks written again (plus the window), a checkpoint costs one echo.
constexpr std::size_t CHECKPOINT_BLOCKS = 64;

Bytes checkpoint_payload(std::uint32_t sequence) {
    return int32_to_bytes(sequence, "checkpoint");
}

}  // namespace

FlashWriter::FlashWriter(VelkBootloaderCommands& commands,
                         std::shared_ptr<const FirmwareFile> firmware, ProgressCallback on_percent,
                         int window)
    : commands_(commands),
      firmware_(std::move(firmware)),
      on_percent_(std::move(on_percent)),
      window_(std::clamp(window, 1, MAX_WRITE_WINDOW)),
      first_window_(window_) {
    if (!firmware_) {
        throw std::invalid_argument("FlashWriter: no firmware");
    }
    if (!on_percent_) {
        on_percent_ = [](int percent) { std::cout << percent << '%' << std::endl; };
    }
}

std::optional<int> FlashWriter::next() {
    if (finished_) {
        throw std::logic_error("FlashWriter::next() after the write has ended");
    }
    const Bytes& image = firmware_->image;
    if (!started_) {
        started_ = true;
        logger()->info("Firmware file size: {}", firmware_->file_size);
        if (image.size() % FIRMWARE_BLOCK_SIZE != 0) {
            finished_ = true;
            logger()->error("File not aligned to 16 bytes!");
            throw VelkBootloaderFirmwareNotAligned(fmt::format(
                "firmware image of {} is {} bytes, not a whole number of {}-byte blocks",
                firmware_->path, image.size(), FIRMWARE_BLOCK_SIZE));
        }
        if (window_ > 1) {
            commands_.connect.discard_stale_input(VelkBootloaderCommands::COMMAND_WRITE);
        }
    }
    try {
        while (window_ > 1) {
            if (auto percentage = hand_over()) {
                return percentage;
            }
            if (in_flight_.empty() && sent_ == image.size()) {
                return std::nullopt;
            }
            fill();
            if (auto why = take_replies()) {
                fall_back(*why);
            }
        }
        return write_stop_and_wait();
    } catch (...) {
        // A failed writer does not go on: the blocks after a failure would be
        // written at the wrong positions or against a lost device.
        finished_ = true;
        throw;
    }
}

std::optional<int> FlashWriter::hand_over() {
    if (due_.empty()) {
        return std::nullopt;
    }
    const int percentage = due_.front();
    due_.pop_front();
    on_percent_(percentage);
    return percentage;
}

std::optional<int> FlashWriter::write_stop_and_wait() {
    const Bytes& image = firmware_->image;
    if (auto percentage = hand_over()) {
        return percentage;
    }
    while (answered_ < image.size()) {
        commands_.flash_write_part(static_cast<long long>(answered_),
                                   ByteView(image).subspan(answered_, FIRMWARE_BLOCK_SIZE));
        answered_ += FIRMWARE_BLOCK_SIZE;
        note_percent(answered_);
        if (auto percentage = hand_over()) {
            return percentage;
        }
    }
    return std::nullopt;
}

void FlashWriter::note_percent(std::size_t done) {
    const int percentage = progress_percent(done, firmware_->file_size);
    // Above, not just other than, the last: blocks written again after a
    // fall-back do not take the progress back.
    if (percentage > previous_) {
        previous_ = percentage;
        due_.push_back(percentage);
    }
}

void FlashWriter::fill() {
    VelkConnect& link = commands_.connect;
    const Bytes& image = firmware_->image;
    bool queued = false;
    while (in_flight_.size() < static_cast<std::size_t>(window_)) {
        // A checkpoint after the first window (a device that drops shows
        // early), then every CHECKPOINT_BLOCKS, and after the last block.
        const bool checkpoint_due =
            since_checkpoint_ > 0 &&
            (sent_ == image.size() || since_checkpoint_ >= CHECKPOINT_BLOCKS ||
             (sequence_ == 0 && since_checkpoint_ == static_cast<std::size_t>(window_)));
        if (checkpoint_due) {
            ++sequence_;
            link.queue_request(VelkConnect::COMMAND_ECHO, checkpoint_payload(sequence_));
            in_flight_.push_back({sent_, sequence_});
            since_checkpoint_ = 0;
        } else if (sent_ < image.size()) {
            link.queue_request(VelkBootloaderCommands::COMMAND_WRITE,
                               VelkBootloaderCommands::block_write_payload(
                                   static_cast<long long>(sent_),
                                   ByteView(image).subspan(sent_, FIRMWARE_BLOCK_SIZE)));
            in_flight_.push_back({sent_, std::nullopt});
            sent_ += FIRMWARE_BLOCK_SIZE;
            ++since_checkpoint_;
        } else {
            break;
        }
        queued = true;
    }
    if (queued) {
        link.send_queued();
    }
}

std::optional<std::string> FlashWriter::take_replies() {
    VelkConnect& link = commands_.connect;
    do {
        std::pair<int, Bytes> reply;
        try {
            reply = link.receive();
        } catch (const VelkConnectResponseTimoutError&) {
            return fmt::format("no reply for the block at {}", first_block_in_flight());
        } catch (const VelkConnectError& error) {
            if (!link.is_connect()) {
                throw;  // the port is gone: nothing to write again on
            }
            return fmt::format("a broken reply for the block at {}: {}", first_block_in_flight(),
                               error.what());
        }
        if (match(reply.first, reply.second) == Match::OutOfStep) {
            return fmt::format("the replies went out of step before the block at {}",
                               first_block_in_flight());
        }
    } while (!in_flight_.empty() && link.input_waiting());
    return std::nullopt;
}

FlashWriter::Match FlashWriter::match(int command, const Bytes& payload) {
    if (in_flight_.empty()) {
        return Match::OutOfStep;  // more replies than requests
    }
    const InFlight oldest = in_flight_.front();
    if (command == VelkBootloaderCommands::COMMAND_WRITE) {
        if (oldest.checkpoint) {
            // The checkpoint's reply was due: a block's reply came instead,
            // so a request before it was lost.
            return Match::OutOfStep;
        }
        in_flight_.pop_front();
        answered_ = oldest.pos + FIRMWARE_BLOCK_SIZE;
        note_percent(answered_);
        return Match::Taken;
    }
    if (command == VelkConnect::COMMAND_ECHO) {
        if (oldest.checkpoint && payload == checkpoint_payload(*oldest.checkpoint)) {
            in_flight_.pop_front();
            confirmed_ = oldest.pos;
            return Match::Confirmed;
        }
        // A later checkpoint: replies of blocks before it never came. Or the
        // checkpoint's own reply with other bytes than it carried: the count
        // cannot be trusted either way, and one block at a time needs no
        // checkpoints.
        const bool ours =
            oldest.checkpoint ||
            std::any_of(in_flight_.begin(), in_flight_.end(), [&](const auto& entry) {
                return entry.checkpoint && payload == checkpoint_payload(*entry.checkpoint);
            });
        if (ours) {
            return Match::OutOfStep;
        }
    }
    // Refused, or an answer to something else: the first block in flight and
    // everything after it count as not written, whatever later replies say.
    answered_ = first_block_in_flight();
    settle();
    VelkConnect::throw_unexpected_reply(VelkBootloaderCommands::COMMAND_WRITE, command, payload);
}

std::size_t FlashWriter::first_block_in_flight() const {
    for (const InFlight& entry : in_flight_) {
        if (!entry.checkpoint) {
            return entry.pos;
        }
    }
    return sent_;
}

void FlashWriter::fall_back(const std::string& why) {
    settle();
    logger()->warn("Block writes: {}; writing again from {} with one block in flight", why,
                   confirmed_);
    answered_ = confirmed_;
    window_ = 1;
    fell_back_ = true;
}

void FlashWriter::settle() noexcept {
    if (in_flight_.empty()) {
        return;
    }
    // A numbered echo behind everything in flight; a device that keeps
    // sending other frames is given up on after as many as could still be due.
    const std::size_t due = in_flight_.size() + 1;
    in_flight_.clear();
    ++sequence_;
    if (const auto why = commands_.connect.settle(checkpoint_payload(sequence_), due)) {
        logger()->debug("Block writes: settling the link: {}", *why);
    }
}

void FlashWriter::stop() noexcept {
    if (finished_) {
        return;
    }
    finished_ = true;
    due_.clear();
    // The replies still due are counted as they come; anything out of the
    // way (a refusal, a lost or broken reply) leaves the rest to settle().
    try {
        while (!in_flight_.empty()) {
            const auto [command, payload] = commands_.connect.receive();
            if (match(command, payload) == Match::OutOfStep) {
                break;
            }
        }
    } catch (const std::exception& error) {
        logger()->debug("Block writes: stopping: {}", error.what());
    }
    settle();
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
