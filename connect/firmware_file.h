// The ".velkf" firmware file: u32 firmware size, 16-byte MD5, image.
// Read and checked in full before anything touches a device.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "connect/utils.h"

namespace velk {

inline constexpr std::size_t FIRMWARE_HEADER_SIZE = 20;
inline constexpr std::size_t FIRMWARE_BLOCK_SIZE = 16;

class FirmwareFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FirmwareFile {
    std::string path;
    std::uint32_t firmware_size = 0;  // bytes the device digests for the check
    Bytes md5;                        // 16 bytes
    Bytes image;
    std::size_t file_size = 0;
    std::size_t blocks() const { return image.size() / FIRMWARE_BLOCK_SIZE; }
};

// Throws FirmwareFileError naming the file and the defect: unreadable,
// header incomplete, empty image, image not a whole number of 16-byte blocks.
FirmwareFile read_firmware_file(const std::string& path);

// A whole ".velkf" from a raw image: size = image length, MD5 of the image,
// image padded with 0xFF to a whole block. Throws std::length_error for an
// empty image or one over 4 GiB.
Bytes pack_firmware(ByteView image);

Bytes md5_digest(ByteView data);

}  // namespace velk
