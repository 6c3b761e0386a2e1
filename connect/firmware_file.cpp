#include "connect/firmware_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QtGlobal>

namespace velk {

namespace {

constexpr std::size_t SIZE_FIELD_BYTES = 4;
constexpr std::size_t MD5_BYTES = 16;

}  // namespace

FirmwareFile read_firmware_file(const std::string& path) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw FirmwareFileError(fmt::format("Cannot open firmware file {}: {}", path,
                                            errno ? std::strerror(errno) : "unknown error"));
    }
    // read() rather than stream iterators: a read error must set badbit, not
    // escape as the stream buffer's own exception.
    Bytes content;
    std::array<char, 1 << 16> buffer{};
    while (true) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        content.insert(content.end(), buffer.begin(), buffer.begin() + file.gcount());
        if (!file) {
            break;
        }
    }
    if (file.bad()) {
        throw FirmwareFileError(fmt::format("Cannot read firmware file {}: {}", path,
                                            errno ? std::strerror(errno) : "unknown error"));
    }
    if (content.size() < FIRMWARE_HEADER_SIZE) {
        throw FirmwareFileError(
            fmt::format("Firmware file {} is too short for its header: {} of {} bytes", path,
                        content.size(), FIRMWARE_HEADER_SIZE));
    }
    const std::size_t image_size = content.size() - FIRMWARE_HEADER_SIZE;
    if (image_size == 0) {
        throw FirmwareFileError(fmt::format("Firmware file {} holds no image", path));
    }
    if (image_size % FIRMWARE_BLOCK_SIZE != 0) {
        throw FirmwareFileError(
            fmt::format("Firmware file {}: image of {} bytes is not a whole number of {}-byte "
                        "blocks",
                        path, image_size, FIRMWARE_BLOCK_SIZE));
    }

    FirmwareFile firmware;
    firmware.path = path;
    firmware.file_size = content.size();
    const ByteView view(content);
    firmware.firmware_size =
        static_cast<std::uint32_t>(bytes_to_uint(view.first(SIZE_FIELD_BYTES)));
    const ByteView md5 = view.subspan(SIZE_FIELD_BYTES, MD5_BYTES);
    firmware.md5.assign(md5.begin(), md5.end());
    firmware.image.assign(content.begin() + FIRMWARE_HEADER_SIZE, content.end());
    return firmware;
}

Bytes pack_firmware(ByteView image) {
    if (image.empty()) {
        throw std::length_error("pack_firmware: empty image");
    }
    if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(fmt::format(
            "pack_firmware: image of {} bytes does not fit the size field", image.size()));
    }
    // The device digests the first `size` bytes of what it holds: the image as
    // given, not the padding that completes its last block.
    Bytes out =
        concat({int32_to_bytes(static_cast<long long>(image.size())), md5_digest(image), image});
    const std::size_t tail = image.size() % FIRMWARE_BLOCK_SIZE;
    if (tail != 0) {
        out.insert(out.end(), FIRMWARE_BLOCK_SIZE - tail, 0xFF);
    }
    return out;
}

Bytes md5_digest(ByteView data) {
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Fed in chunks: Qt 5 takes the length as an int.
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        const std::size_t length = std::min(chunk, data.size() - offset);
        const auto* bytes = reinterpret_cast<const char*>(data.data() + offset);
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
        hash.addData(QByteArrayView(bytes, static_cast<qsizetype>(length)));
#else
        hash.addData(bytes, static_cast<int>(length));
#endif
    }
    const QByteArray result = hash.result();
    return Bytes(result.begin(), result.end());
}

}  // namespace velk
