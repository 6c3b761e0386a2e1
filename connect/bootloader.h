// The resident bootloader: hand-off commands and the flash commands of a
// firmware upload.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connect/commands.h"
#include "connect/firmware_file.h"
#include "connect/output.h"

namespace velk {

// Repeats allowed per block write after a link failure (six attempts in all).
inline constexpr int UPLOAD_ATTEMPTS = 5;

// Block writes in flight at once: one is the described stop-and-wait, and the
// default until a window has been tried on real devices.
inline constexpr int DEFAULT_WRITE_WINDOW = 1;
inline constexpr int MAX_WRITE_WINDOW = 64;

class VelkBootloaderFirmwareNotAligned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VelkBootloaderCommands;

// The stepwise image writer: pulls one percentage at a time. Nothing is
// written until the first next(); stopping means not calling next() again.
// It writes the image of a firmware file that has already been read and
// checked, so the bytes written are the bytes that were checked.
//
// With a window above one, up to that many block writes are in flight: they
// go out together and their replies are matched in order. A block write's
// reply carries nothing that names the block, so a request a busy device
// dropped shifts the replies after it onto the wrong blocks; only a group
// whose replies all came is known to be written. A missing reply (the read
// timeout) or a broken one therefore sends the group again from its first
// block, and the rest of the image with one block in flight, with the
// described repeats; the window never grows again for this writer. The
// device's digest decides in the end. Percentages are handed over only
// between groups, with nothing in flight, so a stop there is between blocks.
class FlashWriter {
public:
    // `on_percent` is told each new percentage as next() hands it over;
    // without one, "{}%" lines go to standard output. `window` is clamped to
    // 1..MAX_WRITE_WINDOW.
    FlashWriter(VelkBootloaderCommands& commands, std::shared_ptr<const FirmwareFile> firmware,
                ProgressCallback on_percent = {}, int window = DEFAULT_WRITE_WINDOW);
    // The next new percentage after writing blocks, or no value when the image
    // is written. Percentages are of the whole file, header included, so they
    // stay below 100. Throws VelkBootloaderFirmwareNotAligned for an image
    // that is not whole blocks, and the link's errors; after any of them it is
    // finished, and next() throws std::logic_error.
    std::optional<int> next();
    std::size_t bytes_written() const { return pos_; }
    const FirmwareFile& firmware() const { return *firmware_; }
    // Block writes in flight now: the window asked for until a reply goes
    // missing, then one.
    int window() const { return window_; }
    bool fell_back() const { return fell_back_; }

private:
    // One group of writes in flight from pos_; when a reply goes missing the
    // writer falls back to one block in flight from the group's start.
    void write_group();
    void fall_back(std::size_t group_start, std::string_view why);
    // Reads what is still in flight after the group has ended early, until
    // `count` replies came or the device stays silent.
    void drain_replies(std::size_t count);
    // A percentage after `done` bytes, kept if it is new.
    void note_percent(std::size_t done);

    VelkBootloaderCommands& commands_;
    std::shared_ptr<const FirmwareFile> firmware_;
    ProgressCallback on_percent_;
    int window_ = DEFAULT_WRITE_WINDOW;
    bool fell_back_ = false;
    bool started_ = false;
    bool failed_ = false;  // after a failure next() refuses to go on
    std::size_t pos_ = 0;
    int previous_ = 0;
    std::vector<int> due_;  // percentages reached in a group, not yet handed over
};

class VelkBootloaderCommands : public VelkGeneralCommands {
public:
    static constexpr std::string_view DEVICE_NAME = "Velk Bootloader";
    static constexpr FirmwareRole ROLE = FirmwareRole::Bootloader;
    static constexpr int COMMAND_CONFIRM_BOOTLOADER = protocol::COMMAND_CONFIRM_BOOTLOADER;
    static constexpr int COMMAND_GO_TO_APP = protocol::COMMAND_GO_TO_APP;
    static constexpr int COMMAND_ERASE = protocol::COMMAND_ERASE;
    static constexpr int COMMAND_WRITE = protocol::COMMAND_WRITE;
    static constexpr int COMMAND_CALC_MD5 = protocol::COMMAND_CALC_MD5;
    static constexpr int COMMAND_FLASH_PARAMS_ERASE = protocol::COMMAND_FLASH_PARAMS_ERASE;
    static constexpr int COMMAND_FLASH_SOUNDS_ERASE = protocol::COMMAND_FLASH_SOUNDS_ERASE;
    static constexpr int WRITE_BLOCK_SIZE = static_cast<int>(FIRMWARE_BLOCK_SIZE);
    static constexpr int FIRMWARE_MD5_SIZE = static_cast<int>(FIRMWARE_MD5_BYTES);

    using VelkGeneralCommands::VelkGeneralCommands;
    std::string_view device_name() const override { return DEVICE_NAME; }
    // Final, so that the role and the accessor below always agree.
    std::optional<FirmwareRole> role() const final { return ROLE; }
    VelkBootloaderCommands* as_bootloader() final { return this; }

    // Asked again after a lost or broken reply: confirming twice is harmless.
    void confirm();
    void go_to_app();

    // The number of bad blocks. An error reply is a refused erase
    // (VelkConnectGotErrorCode), never a count.
    std::uint64_t flash_erase();
    void flash_write_part(long long pos, ByteView data);
    // A block write's request: the flash address, then the block.
    static Bytes block_write_payload(long long pos, ByteView data);
    // Asked again after a lost or broken reply: the digest is idempotent.
    Bytes calc_md5(long long flash_size);
    FlashWriter flash_write_async(std::shared_ptr<const FirmwareFile> firmware,
                                  ProgressCallback on_percent = {},
                                  int window = DEFAULT_WRITE_WINDOW);
    // The file read and checked first, by the one reader
    // (load_firmware_file): a file that would be refused fails with
    // FirmwareFileError before anything is sent.
    FlashWriter flash_write_async(const std::string& file_name, ProgressCallback on_percent = {},
                                  int window = DEFAULT_WRITE_WINDOW);
    // Whether the device's digest of the first `firmware_size` bytes equals
    // the file's header digest.
    bool flash_check(const FirmwareFile& firmware);
    // The same for a file read and checked first, as flash_write_async()
    // reads it.
    bool flash_check(const std::string& file_name);
    // The device's digest over the file's size (command 212), logged beside
    // the file's; flash_check compares the two.
    Bytes flash_digest(const FirmwareFile& firmware);
};

}  // namespace velk
