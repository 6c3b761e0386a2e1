// Subcommands on firmware files: no device involved.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "cli/firmware_check.h"

namespace velk::cli {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ExitCode cmd_pack(Context& ctx, const std::string& image_path, const std::string& output) {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
        throw CliError(ExitCode::BadFile, fmt::format("cannot read image {}", image_path));
    }
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw CliError(ExitCode::BadFile, fmt::format("cannot read image {}", image_path));
    }
    Bytes packed;
    try {
        packed = pack_firmware(image);
    } catch (const std::length_error& error) {
        throw CliError(ExitCode::BadFile, fmt::format("{}: {}", image_path, error.what()));
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packed.data()),
              static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out) {
        throw CliError(ExitCode::BadFile, fmt::format("cannot write {}", output));
    }
    const FirmwareCheck check = check_firmware(output);
    QJsonObject object{
        {QStringLiteral("command"), QStringLiteral("pack")},
        {QStringLiteral("output"), q(output)},
        {QStringLiteral("image_bytes"), static_cast<qint64>(image.size())},
        {QStringLiteral("firmware_size"), static_cast<qint64>(check.file.firmware_size)},
        {QStringLiteral("md5"), q(to_hex(check.file.md5))},
        {QStringLiteral("blocks"), static_cast<qint64>(check.file.blocks())},
        {QStringLiteral("file_bytes"), static_cast<qint64>(packed.size())}};
    ctx.out().result(object,
                     fmt::format("{}: {} bytes of image, {} blocks, md5 {}", output, image.size(),
                                 check.file.blocks(), to_hex(check.file.md5)));
    return ExitCode::Success;
}

ExitCode cmd_inspect(Context& ctx, const std::string& path) {
    QJsonObject object{{QStringLiteral("command"), QStringLiteral("inspect")},
                       {QStringLiteral("file"), q(path)}};
    FirmwareCheck check;
    try {
        check = check_firmware(path);
    } catch (const FirmwareFileError& error) {
        object.insert(QStringLiteral("valid"), false);
        object.insert(QStringLiteral("verdict"), q(error.what()));
        object.insert(QStringLiteral("exit_code"), to_int(ExitCode::BadFile));
        ctx.out().result(object, fmt::format("file:      {}\nverdict:   {}", path, error.what()),
                         false);
        return ExitCode::BadFile;
    }
    const FirmwareFile& file = check.file;
    object.insert(QStringLiteral("file_bytes"), static_cast<qint64>(file.file_size));
    object.insert(QStringLiteral("firmware_size"), static_cast<qint64>(file.firmware_size));
    object.insert(QStringLiteral("md5"), q(to_hex(file.md5)));
    object.insert(QStringLiteral("image_bytes"), static_cast<qint64>(file.image.size()));
    object.insert(QStringLiteral("blocks"), static_cast<qint64>(file.blocks()));
    object.insert(QStringLiteral("image_md5"), q(to_hex(check.expected_digest)));
    object.insert(QStringLiteral("valid"), check.digest_matches);
    object.insert(QStringLiteral("verdict"), q(check.verdict));
    if (!check.digest_matches) {
        object.insert(QStringLiteral("exit_code"), to_int(ExitCode::BadFile));
    }
    ctx.out().result(object,
                     fmt::format("file:           {}\n"
                                 "file size:      {} bytes\n"
                                 "size field:     {} bytes\n"
                                 "digest:         {}\n"
                                 "image:          {} bytes, {} blocks of {}\n"
                                 "image digest:   {}\n"
                                 "verdict:        {}\n",
                                 path, file.file_size, file.firmware_size, to_hex(file.md5),
                                 file.image.size(), file.blocks(), FIRMWARE_BLOCK_SIZE,
                                 to_hex(check.expected_digest), check.verdict),
                     check.digest_matches);
    return check.digest_matches ? ExitCode::Success : ExitCode::BadFile;
}

}  // namespace velk::cli
