// The resident bootloader: hand-off commands and the flash commands of a
// firmware upload.
#pragma once

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "connect/commands.h"

namespace velk {

// Repeats allowed per block write after a link failure (six attempts in all).
inline constexpr int UPLOAD_ATTEMPTS = 5;

class VelkBootloaderFirmwareNotAligned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VelkBootloaderCommands;

// The stepwise image writer: pulls one percentage at a time. Nothing happens
// until the first next(); stopping means not calling next() again. The file
// closes with the writer.
class FlashWriter {
public:
    FlashWriter(VelkBootloaderCommands& commands, std::string file_name);
    // The next new percentage after writing blocks, or no value when the image
    // is written. Throws VelkBootloaderFirmwareNotAligned at a short last
    // block, std::runtime_error when the file cannot be opened or read, and
    // the link's errors; after any of them it is finished, and next() throws
    // std::logic_error.
    std::optional<int> next();
    std::size_t bytes_written() const { return pos_; }

private:
    VelkBootloaderCommands& commands_;
    std::string file_name_;
    std::ifstream file_;
    bool started_ = false;
    bool finished_ = false;
    bool failed_ = false;  // after a failure next() refuses to go on
    std::size_t total_ = 0;
    std::size_t pos_ = 0;
    int previous_ = 0;
};

class VelkBootloaderCommands : public VelkGeneralCommands {
public:
    static constexpr std::string_view DEVICE_NAME = "Velk Bootloader";
    static constexpr int COMMAND_CONFIRM_BOOTLOADER = 200;
    static constexpr int COMMAND_GO_TO_APP = 201;
    static constexpr int COMMAND_ERASE = 210;
    static constexpr int COMMAND_WRITE = 211;
    static constexpr int COMMAND_CALC_MD5 = 212;
    static constexpr int COMMAND_FLASH_PARAMS_ERASE = 220;
    static constexpr int COMMAND_FLASH_SOUNDS_ERASE = 221;
    static constexpr int WRITE_BLOCK_SIZE = 16;
    static constexpr int FIRMWARE_MD5_SIZE = 16;

    using VelkGeneralCommands::VelkGeneralCommands;
    std::string_view device_name() const override { return DEVICE_NAME; }

    void confirm();
    void go_to_app();

    std::uint64_t flash_erase();
    void flash_write_part(long long pos, ByteView data);
    Bytes calc_md5(long long flash_size);
    FlashWriter flash_write_async(const std::string& file_name);
    bool flash_check(const std::string& file_name);
};

}  // namespace velk
