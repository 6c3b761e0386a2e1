// The resident bootloader: hand-off commands and the flash commands of a
// firmware upload.
#pragma once

#include <cstdint>
#include <deque>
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

// Block writes in flight at once: one is the described stop-and-wait, what
// the firmware window asks for unless told otherwise.
inline constexpr int DEFAULT_WRITE_WINDOW = 1;
inline constexpr int MAX_WRITE_WINDOW = 64;

class VelkBootloaderFirmwareNotAligned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VelkBootloaderCommands;

// The stepwise image writer: pulls one percentage at a time. Nothing is
// written until the first next(); a caller that stops early calls stop().
// It writes the image of a firmware file that has already been read and
// checked, so the bytes written are the bytes that were checked.
//
// With a window above one it keeps that many requests in flight: each reply
// frees a slot and the next block goes out at once. Replies come in the
// order of their requests and are matched in that order. A block write's
// reply is empty, though: nothing in it names its block, so a request that a
// busy device dropped (or a reply lost on the way) shifts every later reply
// onto the block before its own, and counting replies cannot tell which
// block is missing. Every so many blocks the writer therefore sends a
// numbered echo, a checkpoint, whose reply does name itself: when it comes
// back with exactly one reply for every block sent before it since the last
// checkpoint, those blocks are written. That is the resend point: on a
// missing reply (the read timeout), a broken one, or a checkpoint that comes
// too early or not at all, the writer waits until the link is quiet and
// writes again from the last block a checkpoint vouched for, and the rest of
// the image with one block in flight and the described repeats; the window
// never grows again for this writer. A refused block ends the write at once,
// counted up to that block. Block writes are idempotent and the device's
// digest decides in the end.
class FlashWriter {
public:
    // `on_percent` is told each new percentage as next() hands it over;
    // without one, "{}%" lines go to standard output. `window` is clamped to
    // 1..MAX_WRITE_WINDOW.
    FlashWriter(VelkBootloaderCommands& commands, std::shared_ptr<const FirmwareFile> firmware,
                ProgressCallback on_percent = {}, int window = DEFAULT_WRITE_WINDOW);
    // The next new percentage as replies come in, or no value when the image
    // is written. Percentages are of the whole file, header included, so they
    // stay below 100. Throws VelkBootloaderFirmwareNotAligned for an image
    // that is not whole blocks, and the link's errors; after any of them it is
    // finished, and next() throws std::logic_error. Blocks may be in flight
    // when a percentage is handed over.
    std::optional<int> next();
    // Ends the write between blocks: nothing more is sent, and the replies of
    // what is in flight are taken off the link, so the next request's reply
    // is its own. Never throws for the link; next() is refused afterwards.
    void stop() noexcept;
    // The image bytes up to the first block whose reply is not in.
    std::size_t bytes_written() const { return answered_; }
    const FirmwareFile& firmware() const { return *firmware_; }
    // Block writes in flight now: the window asked for until a reply goes
    // missing, then one.
    int window() const { return window_; }
    // The window the write began with.
    int first_window() const { return first_window_; }
    bool fell_back() const { return fell_back_; }

private:
    // One request in flight: a block write, or a checkpoint echo that vouches
    // for every block before `pos`.
    struct InFlight {
        std::size_t pos = 0;
        std::optional<std::uint32_t> checkpoint;
    };
    // What a reply to the oldest request in flight says.
    enum class Match { Taken, Confirmed, OutOfStep };

    // Fills the window in one write to the port.
    void fill();
    // Waits for one reply, then takes every other one already in; the reason
    // when the replies went out of step with the requests.
    std::optional<std::string> take_replies();
    Match match(int command, const Bytes& payload);
    // The first block still in flight (a refusal is that block's).
    std::size_t first_block_in_flight() const;
    void fall_back(const std::string& why);
    // Until the device has answered everything sent so far, or is quiet.
    void settle() noexcept;
    // A percentage after `done` bytes, kept if it is new.
    void note_percent(std::size_t done);
    std::optional<int> hand_over();
    std::optional<int> write_stop_and_wait();

    VelkBootloaderCommands& commands_;
    std::shared_ptr<const FirmwareFile> firmware_;
    ProgressCallback on_percent_;
    int window_ = DEFAULT_WRITE_WINDOW;
    int first_window_ = DEFAULT_WRITE_WINDOW;
    bool fell_back_ = false;
    bool started_ = false;
    bool finished_ = false;             // failed or stopped: next() refuses to go on
    std::size_t sent_ = 0;              // the next block to send
    std::size_t answered_ = 0;          // replies matched in order up to here
    std::size_t confirmed_ = 0;         // a checkpoint vouched for everything before
    std::size_t since_checkpoint_ = 0;  // blocks sent since the last checkpoint went out
    std::uint32_t sequence_ = 0;        // the last echo number sent
    std::deque<InFlight> in_flight_;
    int previous_ = 0;
    std::deque<int> due_;  // percentages reached, not yet handed over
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
