// What a ".velkf" file says about itself, checked before any device is
// touched: a file whose header digest does not describe its own image would
// cost the device its application (erased, then refused by the check).
#pragma once

#include <string>

#include "connect/firmware_file.h"

namespace velk::cli {

struct FirmwareCheck {
    FirmwareFile file;
    // MD5 of what the device will digest: the first `firmware_size` bytes of
    // flash after the upload, i.e. the image, followed by erased (0xFF) flash
    // where the size field reaches beyond it.
    Bytes expected_digest;
    bool digest_matches = false;
    // "ok", or what is wrong, in words.
    std::string verdict;
};

// Throws FirmwareFileError for a file that is not a firmware file at all.
FirmwareCheck check_firmware(const std::string& path);

}  // namespace velk::cli
