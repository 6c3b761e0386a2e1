// Subcommands on firmware files: no device involved.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "connect/firmware_file.h"

namespace velk::cli {

namespace {

// Qt's JSON classes take QString, and the conversion reads the bytes as UTF-8.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Written whole or not at all said to be: the reason comes from the system
// ("No such file or directory", "Permission denied", "No space left on
// device").
void write_whole_file(const std::string& path, const Bytes& data) {
    const auto fail = [&path](int error) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("cannot write {}: {}", path, std::strerror(error)));
    };
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The lambda throws, so a null handle does not reach fwrite.
    if (file == nullptr) {
        fail(errno);
    }
    // Output is buffered, so a full disk may show up only at the flush or the close. Each result
    // is stored before the next call can change errno, and EIO stands in where errno is 0. Empty
    // data counts as written, since 0 bytes were asked for and 0 reported.
    const std::size_t written = std::fwrite(data.data(), 1, data.size(), file);
    const int write_error = written == data.size() ? 0 : (errno != 0 ? errno : EIO);
    const int flush_error = std::fflush(file) == 0 ? 0 : (errno != 0 ? errno : EIO);
    const int close_error = std::fclose(file) == 0 ? 0 : (errno != 0 ? errno : EIO);
    // Thrown only after fclose, so the handle is released on failure too. The order decides which
    // reason is reported: a failed write comes before the flush or close error that may follow
    // from it.
    for (const int error : {write_error, flush_error, close_error}) {
        if (error != 0) {
            fail(error);
        }
    }
}

Failure bad_file(const std::string& message) {
    return Failure{FailureKind::BadFile, message, std::nullopt, std::nullopt};
}

}  // namespace

// Whether `path` already is a firmware file that passes every check: packed
// again, its header would become part of the image and the device would run
// it as code.
bool is_valid_firmware_file(const std::string& path) {
    try {
        // A file that parses but has a defect gives false, just like one that cannot be parsed, so
        // cmd_pack treats both as a plain image.
        return !inspect_firmware_file(path).defect.has_value();
    } catch (const FirmwareFileError&) {
        return false;
    }
}

ExitCode cmd_pack(Context& ctx, const std::string& image_path, const std::string& output,
                  bool force) {
    std::error_code error;
    if (std::filesystem::is_directory(image_path, error)) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("cannot read image {}: it is a directory", image_path));
    }
    // Written over its own input, the image would be gone whatever the
    // outcome; another existing file is replaced only when asked.
    if (std::filesystem::equivalent(image_path, output, error)) {
        throw CliError(FailureKind::Usage,
                       fmt::format("{} is the image itself: packing it into itself would destroy "
                                   "it; name another output with -o",
                                   output));
    }
    if (std::filesystem::is_regular_file(output, error) && !force) {
        throw CliError(FailureKind::Usage,
                       fmt::format("{} already exists: pass --force to replace it, or name "
                                   "another output with -o",
                                   output));
    }
    if (is_valid_firmware_file(image_path)) {
        const std::string what = fmt::format(
            "{} already is a firmware file; packed again, its header would be written to the "
            "device as part of the application",
            image_path);
        if (!force) {
            throw CliError(FailureKind::Usage,
                           what + " (flash it as it is, or pass --force to pack it anyway)");
        }
        ctx.out().warning(what + "; packing it anyway, as --force asks");
    }
    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
        throw CliError(FailureKind::BadFile, fmt::format("cannot read image {}", image_path));
    }
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw CliError(FailureKind::BadFile, fmt::format("cannot read image {}", image_path));
    }
    Bytes packed;
    try {
        packed = pack_firmware(image);
    } catch (const std::length_error& error) {
        throw CliError(FailureKind::BadFile, fmt::format("{}: {}", image_path, error.what()));
    }
    // Through stdio: its errno says why, where a stream only says that.
    write_whole_file(output, packed);
    // Read back through the one check every upload goes through.
    const FirmwareFile check = load_firmware_file(output);
    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("pack")},
                       {QStringLiteral("output"), q(output)},
                       {QStringLiteral("image_bytes"), static_cast<qint64>(image.size())},
                       {QStringLiteral("firmware_size"), static_cast<qint64>(check.firmware_size)},
                       {QStringLiteral("md5"), q(to_hex(check.md5))},
                       {QStringLiteral("blocks"), static_cast<qint64>(check.blocks())},
                       {QStringLiteral("file_bytes"), static_cast<qint64>(packed.size())}};
    ctx.out().result(object, fmt::format("{}: {} bytes of image, {} blocks, md5 {}", output,
                                         image.size(), check.blocks(), to_hex(check.md5)));
    return ExitCode::Success;
}

ExitCode cmd_inspect(Context& ctx, const std::string& path) {
    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("inspect")},
                       {QStringLiteral("file"), q(path)}};
    FirmwareInspection check;
    try {
        check = inspect_firmware_file(path);
    } catch (const FirmwareFileError& error) {
        object.insert(QStringLiteral("valid"), false);
        object.insert(QStringLiteral("verdict"), q(error.what()));
        ctx.out().refusal(object, bad_file(error.what()),
                          fmt::format("file:      {}\nverdict:   {}", path, error.what()));
        return ExitCode::BadFile;
    }
    const FirmwareFile& file = check.file;
    const bool valid = !check.defect.has_value();
    // What the device will be sent: the blocks, and the flash they reach.
    std::string reach = "nothing";
    if (file.blocks() > 0) {
        const std::size_t last_address = file.blocks() * FIRMWARE_BLOCK_SIZE - 1;
        object.insert(QStringLiteral("last_address"), static_cast<qint64>(last_address));
        reach = fmt::format("{} blocks, flash 0x{:06x}..0x{:06x}", file.blocks(), 0, last_address);
    }
    const std::string verdict = valid ? std::string("ok") : *check.defect;
    object.insert(QStringLiteral("file_bytes"), static_cast<qint64>(file.file_size));
    object.insert(QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size));
    object.insert(QStringLiteral("md5"), q(to_hex(file.md5)));
    object.insert(QStringLiteral("image_bytes"), static_cast<qint64>(file.image_size()));
    object.insert(QStringLiteral("blocks"), static_cast<qint64>(file.blocks()));
    object.insert(QStringLiteral("image_md5"), q(to_hex(check.image_digest)));
    object.insert(QStringLiteral("valid"), valid);
    object.insert(QStringLiteral("verdict"), q(verdict));
    const std::string text = fmt::format(
        "file:           {}\n"
        "file size:      {} bytes\n"
        "size field:     {} bytes\n"
        "digest:         {}\n"
        "image:          {} bytes, {} blocks of {}\n"
        "image digest:   {}\n"
        "device writes:  {}\n"
        "verdict:        {}\n",
        path, file.file_size, file.firmware_size, to_hex(file.md5), file.image_size(),
        file.blocks(), FIRMWARE_BLOCK_SIZE, to_hex(check.image_digest), reach, verdict);
    if (!valid) {
        ctx.out().refusal(object, bad_file(refusal_text(path, verdict)), text);
        return ExitCode::BadFile;
    }
    ctx.out().result(object, text);
    return ExitCode::Success;
}

}  // namespace velk::cli
