/*
 * Reads and checks a firmware file, or packs a raw image into the same layout. Loading and
 * inspecting share examine(), which reads the stream strictly front to back and checks structure,
 * then header, then image digest. They part on a header or digest defect: loading throws it,
 * inspecting returns it as text. Structural and read errors throw in both. What pack_firmware()
 * writes is what these checks accept, so a change to the layout has to be made on both sides.
 */
#include "connect/firmware_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QtGlobal>

namespace velk {

namespace {

constexpr std::size_t READ_CHUNK = 1 << 16;

void add_to_hash(QCryptographicHash& hash, ByteView data) {
    // Fed in chunks: Qt 5 takes the length as an int.
    constexpr std::size_t chunk = 1 << 20;
    // Empty data skips the loop, so the hash stays as it was. 2.5 MiB goes in as 1 MiB, 1 MiB and
    // 512 KiB.
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        const std::size_t length = std::min(chunk, data.size() - offset);
        const auto* bytes = reinterpret_cast<const char*>(data.data() + offset);
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
        hash.addData(QByteArrayView(bytes, static_cast<qsizetype>(length)));
#else
        hash.addData(bytes, static_cast<int>(length));
#endif
    }
}

// Callers set errno to 0 before the stream call. Otherwise a leftover value from an earlier call
// would be reported as the cause, and a stream may fail without setting errno at all.
std::string errno_text() {
    return errno != 0 ? std::strerror(errno) : "unknown error";
}

[[noreturn]] void refuse(const std::string& path, const std::string& defect) {
    throw FirmwareFileError(refusal_text(path, defect));
}

// What the header says about an image of `image_size` bytes before a byte of
// it is read; no value when it can describe it.
std::optional<std::string> header_defect(std::uint32_t firmware_size, std::size_t image_size) {
    if (firmware_size == 0) {
        return std::string("the size field is 0: the device would check nothing");
    }
    // A size below the image length is normal, because padding follows the firmware. For a 32-byte
    // image, 20 and 32 pass and 33 is refused.
    if (firmware_size > image_size) {
        return fmt::format("the size field says {} bytes, but the image holds only {}",
                           firmware_size, image_size);
    }
    return std::nullopt;
}

// The one reader behind loading and inspecting. `keep_image`: hold the image
// in memory (an upload writes it); otherwise it is only digested.
FirmwareInspection examine(const std::string& path, bool keep_image) {
    // The error_code overload keeps a failure from leaving as a filesystem_error, which callers
    // expecting FirmwareFileError would miss.
    std::error_code status_error;
    const auto status = std::filesystem::status(path, status_error);
    if (status_error) {
        throw FirmwareFileError(
            fmt::format("Cannot open firmware file {}: {}", path, status_error.message()));
    }
    if (std::filesystem::is_directory(status)) {
        throw FirmwareFileError(
            fmt::format("Cannot read firmware file {}: it is a directory", path));
    }
    // Tested before opening: opening a FIFO can block, and the checks below need a file with a
    // definite length.
    if (!std::filesystem::is_regular_file(status)) {
        throw FirmwareFileError(
            fmt::format("Cannot read firmware file {}: not a regular file", path));
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FirmwareFileError(
            fmt::format("Cannot open firmware file {}: {}", path, errno_text()));
    }
    // The size is the file's when it is opened; a file that changes while it
    // is read is caught below, because the reads must deliver exactly this.
    const auto file_size = static_cast<std::size_t>(std::filesystem::file_size(path, status_error));
    if (status_error) {
        throw FirmwareFileError(
            fmt::format("Cannot read firmware file {}: {}", path, status_error.message()));
    }
    // Must come before the subtraction below. The sizes are unsigned, so a 12-byte file less the
    // 20-byte header would wrap to a huge image size.
    if (file_size < FIRMWARE_HEADER_SIZE) {
        throw FirmwareFileError(
            fmt::format("Firmware file {} is too short for its header: {} of {} bytes", path,
                        file_size, FIRMWARE_HEADER_SIZE));
    }
    const std::size_t image_size = file_size - FIRMWARE_HEADER_SIZE;
    if (image_size == 0) {
        throw FirmwareFileError(fmt::format("Firmware file {} holds no image", path));
    }
    // A file of 1044 bytes has an image of 1024, which is 64 blocks of 16. One of 1050 bytes
    // leaves 1030 and is refused.
    if (image_size % FIRMWARE_BLOCK_SIZE != 0) {
        throw FirmwareFileError(fmt::format(
            "Firmware file {}: image of {} bytes is not a whole number of {}-byte blocks", path,
            image_size, FIRMWARE_BLOCK_SIZE));
    }

    // Fills the whole buffer or throws. bad() is tested first so that an I/O error is not reported
    // as a file that shrank. Reaching the end early does not set bad() and shows only as a short
    // gcount().
    auto read_exactly = [&](std::uint8_t* into, std::size_t length) {
        errno = 0;
        in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(length));
        if (in.bad()) {
            throw FirmwareFileError(
                fmt::format("Cannot read firmware file {}: {}", path, errno_text()));
        }
        if (static_cast<std::size_t>(in.gcount()) != length) {
            throw FirmwareFileError(fmt::format(
                "Firmware file {} changed while it was read (shorter than its {} bytes)", path,
                file_size));
        }
    };

    FirmwareInspection result;
    FirmwareFile& file = result.file;
    file.path = path;
    // image_size() and blocks() are computed from this field, so they also hold for an inspection,
    // whose image stays empty.
    file.file_size = file_size;
    std::array<std::uint8_t, FIRMWARE_HEADER_SIZE> header{};
    read_exactly(header.data(), header.size());
    const ByteView head(header);
    file.firmware_size =
        static_cast<std::uint32_t>(bytes_to_uint(head.first(FIRMWARE_SIZE_FIELD_BYTES)));
    const ByteView md5 = head.subspan(FIRMWARE_SIZE_FIELD_BYTES, FIRMWARE_MD5_BYTES);
    file.md5.assign(md5.begin(), md5.end());

    result.defect = header_defect(file.firmware_size, image_size);
    // Loading stops here, before memory is taken for the image. An inspection goes on, so it can
    // still show a digest beside the defect.
    if (result.defect && keep_image) {
        refuse(path, *result.defect);
    }

    QCryptographicHash hash(QCryptographicHash::Md5);
    // The clamp matters only when inspecting a file whose size field exceeds its image; loading
    // has already refused that one. A size of 0 digests nothing.
    const std::size_t digested = std::min<std::size_t>(file.firmware_size, image_size);
    if (keep_image) {
        file.image.resize(image_size);
        read_exactly(file.image.data(), image_size);
        add_to_hash(hash, ByteView(file.image).first(digested));
    } else {
        Bytes chunk(READ_CHUNK);
        for (std::size_t offset = 0; offset < image_size; offset += READ_CHUNK) {
            const std::size_t length = std::min(READ_CHUNK, image_size - offset);
            read_exactly(chunk.data(), length);
            // Chunks past the digested part are still read, so a file cut short there is noticed.
            // The test also keeps digested - offset from wrapping. With 70000 bytes to digest in a
            // 131072-byte image, the first chunk adds 65536 bytes and the second 4464.
            if (offset < digested) {
                add_to_hash(hash, ByteView(chunk).first(std::min(length, digested - offset)));
            }
        }
    }
    // The reads above asked for exactly the expected bytes, so the end has not been hit yet. One
    // more byte here means the file grew.
    if (in.peek() != std::char_traits<char>::eof()) {
        throw FirmwareFileError(
            fmt::format("Firmware file {} changed while it was read (longer than its {} bytes)",
                        path, file_size));
    }
    const QByteArray digest = hash.result();
    result.image_digest.assign(digest.begin(), digest.end());
    // An earlier header defect is kept: it is the cause, and comparing digests over a clamped or
    // empty range would only hide it.
    if (!result.defect && result.image_digest != file.md5) {
        result.defect = fmt::format(
            "the header digest {} does not match the image (MD5 of its first {} bytes is {})",
            to_hex(file.md5), file.firmware_size, to_hex(result.image_digest));
    }
    return result;
}

}  // namespace

std::string refusal_text(const std::string& path, const std::string& defect) {
    return fmt::format("Firmware file {}: {}", path, defect);
}

FirmwareFile load_firmware_file(const std::string& path) {
    FirmwareInspection result = examine(path, true);
    // Only a digest mismatch can arrive here, since examine() has already thrown for header
    // defects when it keeps the image.
    if (result.defect) {
        refuse(path, *result.defect);
    }
    // A member of a local is not moved implicitly on return. Without the move the whole image
    // would be copied.
    return std::move(result.file);
}

FirmwareInspection inspect_firmware_file(const std::string& path) {
    return examine(path, false);
}

Bytes pack_firmware(ByteView image) {
    // A size field of 0 would be refused on loading, so such a file is not made in the first
    // place.
    if (image.empty()) {
        throw std::length_error("the image is empty: a firmware file needs at least one byte");
    }
    // The size field has 32 bits. A larger length would not fit it.
    if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(
            fmt::format("the image of {} bytes is too large: a firmware file holds at most {}",
                        image.size(), std::numeric_limits<std::uint32_t>::max()));
    }
    // The device digests the first `size` bytes of what it holds: the image as
    // given, not the padding that completes its last block.
    Bytes out =
        concat({int32_to_bytes(static_cast<long long>(image.size())), md5_digest(image), image});
    // Taken from the image and not from `out`, whose 20 header bytes would shift the remainder by
    // 4. An image of 100 bytes leaves 4, gets 12 bytes of padding and makes a 132-byte file whose
    // size field still says 100.
    const std::size_t tail = image.size() % FIRMWARE_BLOCK_SIZE;
    if (tail != 0) {
        out.insert(out.end(), FIRMWARE_BLOCK_SIZE - tail, 0xFF);
    }
    return out;
}

Bytes md5_digest(ByteView data) {
    QCryptographicHash hash(QCryptographicHash::Md5);
    add_to_hash(hash, data);
    const QByteArray result = hash.result();
    return Bytes(result.begin(), result.end());
}

}  // namespace velk
