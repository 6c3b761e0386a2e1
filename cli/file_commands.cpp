// Subcommands on firmware files: no device involved.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "connect/firmware_file.h"

namespace velk::cli {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ExitCode cmd_pack(Context& ctx, const std::string& image_path, const std::string& output) {
    std::error_code error;
    if (std::filesystem::is_directory(image_path, error)) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("cannot read image {}: it is a directory", image_path));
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
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packed.data()),
              static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out) {
        throw CliError(FailureKind::BadFile, fmt::format("cannot write {}", output));
    }
    // Read back through the one check every upload goes through.
    const FirmwareFile check = load_firmware_file(output);
    QJsonObject object{{QStringLiteral("command"), QStringLiteral("pack")},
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
    QJsonObject object{{QStringLiteral("command"), QStringLiteral("inspect")},
                       {QStringLiteral("file"), q(path)}};
    FirmwareInspection check;
    try {
        check = inspect_firmware_file(path);
    } catch (const FirmwareFileError& error) {
        object.insert(QStringLiteral("valid"), false);
        object.insert(QStringLiteral("verdict"), q(error.what()));
        object.insert(QStringLiteral("exit_code"), to_int(ExitCode::BadFile));
        ctx.out().result(object, fmt::format("file:      {}\nverdict:   {}", path, error.what()),
                         false);
        return ExitCode::BadFile;
    }
    const FirmwareFile& file = check.file;
    const bool valid = !check.defect.has_value();
    const std::string verdict = valid ? std::string("ok") : *check.defect;
    object.insert(QStringLiteral("file_bytes"), static_cast<qint64>(file.file_size));
    object.insert(QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size));
    object.insert(QStringLiteral("md5"), q(to_hex(file.md5)));
    object.insert(QStringLiteral("image_bytes"), static_cast<qint64>(file.image_size()));
    object.insert(QStringLiteral("blocks"), static_cast<qint64>(file.blocks()));
    object.insert(QStringLiteral("image_md5"), q(to_hex(check.image_digest)));
    object.insert(QStringLiteral("valid"), valid);
    object.insert(QStringLiteral("verdict"), q(verdict));
    if (!valid) {
        object.insert(QStringLiteral("exit_code"), to_int(ExitCode::BadFile));
    }
    ctx.out().result(
        object,
        fmt::format("file:           {}\n"
                    "file size:      {} bytes\n"
                    "size field:     {} bytes\n"
                    "digest:         {}\n"
                    "image:          {} bytes, {} blocks of {}\n"
                    "image digest:   {}\n"
                    "verdict:        {}\n",
                    path, file.file_size, file.firmware_size, to_hex(file.md5), file.image_size(),
                    file.blocks(), FIRMWARE_BLOCK_SIZE, to_hex(check.image_digest), verdict),
        valid);
    return valid ? ExitCode::Success : ExitCode::BadFile;
}

}  // namespace velk::cli
