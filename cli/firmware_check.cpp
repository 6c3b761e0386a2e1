/*
 * Reads a firmware file, recomputes the digest over as many bytes as its size field names, and
 * returns the comparison as a flag and a worded verdict.
 */
#include "cli/firmware_check.h"

#include <fmt/format.h>

namespace velk::cli {

namespace {
constexpr std::uint8_t ERASED_FLASH = 0xFF;
}

FirmwareCheck check_firmware(const std::string& path) {
    FirmwareCheck check;
    check.file = read_firmware_file(path);
    const FirmwareFile& file = check.file;
    Bytes digested(file.image.begin(),
                   file.image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                            file.firmware_size, file.image.size())));
    // With 10 image bytes and a size field of 16, six 0xFF bytes are added; with a size field of
    // 4, only the first 4 were copied.
    digested.resize(file.firmware_size, ERASED_FLASH);
    check.expected_digest = md5_digest(digested);
    check.digest_matches = check.expected_digest == file.md5;
    // Overrides the comparison, since a header holding the MD5 of empty input would match.
    if (file.firmware_size == 0) {
        check.digest_matches = false;
        check.verdict = "the size field is 0: the device would check nothing";
    } else if (!check.digest_matches) {
        check.verdict = fmt::format(
            "the header digest {} does not match the image (MD5 of its first {} bytes is {})",
            to_hex(file.md5), file.firmware_size, to_hex(check.expected_digest));
    } else {
        check.verdict = "ok";
    }
    return check;
}

}  // namespace velk::cli
