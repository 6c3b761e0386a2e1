// The ".velkf" firmware file: u32 firmware size, 16-byte MD5, image.
// Read once and checked in full before anything touches a device; what was
// checked is what is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "connect/errors.h"
#include "connect/protocol.h"
#include "connect/utils.h"

namespace velk {

inline constexpr std::size_t FIRMWARE_SIZE_FIELD_BYTES = 4;
inline constexpr std::size_t FIRMWARE_MD5_BYTES = 16;
inline constexpr std::size_t FIRMWARE_HEADER_SIZE = FIRMWARE_SIZE_FIELD_BYTES + FIRMWARE_MD5_BYTES;
// Bytes of image per block write; the image is a whole number of them.
inline constexpr std::size_t FIRMWARE_BLOCK_SIZE = protocol::WRITE_BLOCK_SIZE;

class FirmwareFileError : public VelkFileError {
public:
    using VelkFileError::VelkFileError;
};

struct ReleaseGate;

struct FirmwareFile {
    std::string path;
    std::uint32_t firmware_size = 0;  // bytes the device digests for the check
    Bytes md5;                        // 16 bytes
    Bytes image;
    std::size_t file_size = 0;
    // The release it is flashed under and the run's policy; null: flashed
    // as an unsigned file, unchecked against the unit.
    std::shared_ptr<const ReleaseGate> release;
    std::size_t image_size() const { return file_size - FIRMWARE_HEADER_SIZE; }
    std::size_t blocks() const { return image_size() / FIRMWARE_BLOCK_SIZE; }
};

// Reads a firmware file once and checks everything a device would otherwise
// find out too late:
// - structure: a whole header, an image that is not empty and is a whole
//   number of 16-byte blocks;
// - header: a size field above 0 and within the image, and a header digest
//   equal to the MD5 of the image's first `size` bytes.
// A header that cannot describe the image is refused before the image is
// read. Throws FirmwareFileError naming the file and the defect.
FirmwareFile load_firmware_file(const std::string& path);

// The same checks, reported instead of thrown, for showing a file to a
// person. The image is streamed and not kept (`file.image` stays empty).
struct FirmwareInspection {
    FirmwareFile file;
    // MD5 of the image's first `firmware_size` bytes (of all of it where the
    // size field reaches beyond).
    Bytes image_digest;
    // What makes the file unfit to upload; no value for a good file.
    std::optional<std::string> defect;
};
// The words a file is refused in for `defect` (an inspection's): the same
// whether an upload refuses it or an inspection reports it.
std::string refusal_text(const std::string& path, const std::string& defect);
// Throws FirmwareFileError for a file whose structure cannot be read at all
// (missing, unreadable, header cut short, image not whole blocks).
FirmwareInspection inspect_firmware_file(const std::string& path);

// A whole ".velkf" from a raw image: size = image length, MD5 of the image,
// image padded with 0xFF to a whole block. Throws std::length_error for an
// empty image or one over 4 GiB.
Bytes pack_firmware(ByteView image);

Bytes md5_digest(ByteView data);

}  // namespace velk
