// `velk release create / sign / verify / show`: the release manager's side
// of signed releases, and the trust and policy options every upload takes.
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <fmt/format.h>
#include <QJsonArray>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "connect/devices.h"
#include "connect/firmware_file.h"

namespace velk::cli {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The password wiped once used.
class Password {
public:
    // Not copyable, so the text has one owner. The destructor zeroes it on a normal return and
    // also when an exception unwinds the caller, for example from loading the key.
    Password() = default;
    ~Password() { sodium_memzero(text.data(), text.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    std::string text;
};

// Strips every trailing CR and LF, so "pw\r\n" gives "pw". Spaces stay, since they may belong to
// the password.
void drop_line_end(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

// From the file, else the environment, else the terminal with echo off;
// never a built-in one, and never written anywhere.
void read_password(const std::string& password_file, const std::string& key_path,
                   Password& password) {
    // A named file wins over the other sources and is never fallen back from: if it cannot be
    // read, the command fails. Only its first line counts. An empty file fails too, while a blank
    // first line gives an empty password.
    if (!password_file.empty()) {
        std::ifstream in(password_file, std::ios::binary);
        if (!in || !std::getline(in, password.text)) {
            throw CliError(FailureKind::BadFile,
                           fmt::format("cannot read the password from {}", password_file));
        }
        drop_line_end(password.text);
        return;
    }
    // A variable that is set but empty still counts as an answer, so the terminal is not asked.
    // The value is taken as it stands, line ends included.
    if (const char* from_environment = std::getenv(std::string(PASSWORD_ENVIRONMENT).c_str())) {
        password.text = from_environment;
        return;
    }
    // The controlling terminal is opened by name, so the question still reaches the user when
    // stdin or stdout is redirected.
    std::FILE* terminal = std::fopen("/dev/tty", "r+");
    if (terminal == nullptr) {
        throw CliError(FailureKind::Usage,
                       fmt::format("no terminal to ask the password of {} on: give "
                                   "--password-file FILE or set {}",
                                   key_path, PASSWORD_ENVIRONMENT));
    }
    const int fd = fileno(terminal);
    termios saved{};
    // Settings that could not be read cannot be put back, so echo is only touched when this
    // succeeds.
    const bool is_terminal = tcgetattr(fd, &saved) == 0;
    if (is_terminal) {
        termios quiet = saved;
        // Only echo goes off; line editing still works. TCSAFLUSH also discards input typed before
        // the prompt, which would otherwise be taken as part of the password.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(terminal, "Password for %s: ", key_path.c_str());
    std::fflush(terminal);
    char buffer[1024];
    const bool got = std::fgets(buffer, sizeof buffer, terminal) != nullptr;
    // Restored before the throw below, so a failed read does not leave the user's shell without
    // echo.
    if (is_terminal) {
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    std::fprintf(terminal, "\n");
    std::fclose(terminal);
    if (got) {
        password.text = buffer;
    }
    // Wiped on both outcomes, hence before the check that may throw.
    sodium_memzero(buffer, sizeof buffer);
    // Reached at end of input or on a read error. Pressing Enter alone is a successful read and
    // gives an empty password.
    if (!got) {
        throw CliError(FailureKind::Usage, "no password was given");
    }
    drop_line_end(password.text);
}

// The one place that picks the release path, so create writes where sign, verify and show look
// when no path is given.
std::string release_path_of(const std::string& firmware, const std::string& release) {
    return release.empty() ? default_release_path(firmware) : release;
}

std::string hardware_range(const ReleaseManifest& manifest) {
    return fmt::format("product {}, {} to {}", manifest.hardware_product,
                       dotted(manifest.hardware_min), dotted(manifest.hardware_max));
}

// The separator is left out while the text is still empty: two names A and B give "A, B", and no
// names give an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// Versions and revisions go out as dotted text, the same form manifest_text prints. The size is
// cast because QJsonValue takes signed 64-bit integers.
QJsonObject manifest_json(const ReleaseManifest& manifest) {
    QJsonArray targets;
    for (const auto& target : manifest.targets) {
        targets.append(q(target));
    }
    return QJsonObject{
        {QStringLiteral("title"), q(manifest.title)},
        {QStringLiteral("created"), q(manifest.created)},
        {QStringLiteral("software_version"), q(dotted(manifest.software_version))},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("hardware_product"), manifest.hardware_product},
        {QStringLiteral("hardware_min"), q(dotted(manifest.hardware_min))},
        {QStringLiteral("hardware_max"), q(dotted(manifest.hardware_max))},
        {QStringLiteral("min_bootloader"), q(dotted(manifest.min_bootloader))},
        {QStringLiteral("firmware_sha256"), q(to_hex(manifest.firmware_sha256))},
        {QStringLiteral("firmware_size"), static_cast<qint64>(manifest.firmware_size)},
    };
}

// Ends with a line end, so cmd_release_show can append its own lines directly. Its labels are
// padded to the same column as these.
std::string manifest_text(const ReleaseManifest& manifest) {
    return fmt::format(
        "title:            {}\n"
        "created:          {}\n"
        "software version: {}\n"
        "for:              {}\n"
        "hardware:         {}\n"
        "bootloader:       at least {}\n"
        "firmware:         {} bytes, SHA-256 {}\n",
        manifest.title, manifest.created, dotted(manifest.software_version),
        joined(manifest.targets), hardware_range(manifest), dotted(manifest.min_bootloader),
        manifest.firmware_size, to_hex(manifest.firmware_sha256));
}

// Loads and re-serialises the file just as cmd_release_create does before hashing. Signing and
// checking have to use these bytes, or their digest would not be comparable with the one in the
// manifest.
Bytes firmware_bytes_of(const std::string& path) {
    return firmware_file_bytes(load_firmware_file(path));
}

// Runs one of the release parsers on an option's text and reports a format error as a usage error
// that names the option. The result type follows the parser, so one wrapper serves revisions and
// versions. Other exceptions pass through.
template <typename Parse>
auto parsed(Parse parse, const std::string& text, std::string_view option) {
    try {
        return parse(text);
    } catch (const ReleaseFormatError& error) {
        throw CliError(FailureKind::Usage, fmt::format("{}: {}", option, error.what()));
    }
}

// The counterpart of parsed() for files: the same format error is blamed on the file, as BadFile,
// rather than on how the command was called.
ReleaseFile load_release_or_fail(const std::string& path) {
    try {
        return load_release(path);
    } catch (const ReleaseFormatError& error) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("release file {}: {}", path, error.what()));
    }
}

}  // namespace

// The caller's choice about downgrades enters the policy here; verify and show pass false for it
// themselves.
ReleasePolicy release_policy(const ReleaseArgs& args) {
    return default_release_policy(args.trust, args.allow_downgrade);
}

QJsonObject release_json(const ReleaseGate& gate) {
    const ReleaseStatus& status = gate.status;
    QJsonObject object{{QStringLiteral("state"), q(std::string(release_state_name(status.state)))},
                       {QStringLiteral("summary"), q(status.summary())},
                       {QStringLiteral("enforced"), gate.enforced}};
    // Title, version and signer appear only when the gate yields a manifest. The signer is read
    // without a check of its own, so manifest() must be non-null only when a signer is set.
    if (const ReleaseManifest* manifest = gate.manifest()) {
        object.insert(QStringLiteral("title"), q(manifest->title));
        object.insert(QStringLiteral("software_version"), q(dotted(manifest->software_version)));
        object.insert(QStringLiteral("signer_key_id"), q(key_id_hex(status.signer->key_id)));
        object.insert(QStringLiteral("signer_name"), q(status.signer->name));
    }
    return object;
}

ExitCode cmd_release_create(Context& ctx, const ReleaseCreateArgs& args) {
    // Only a firmware file that would pass the upload's own check gets a release.
    const FirmwareFile firmware = load_firmware_file(args.file);
    ReleaseManifest manifest;
    // The digest and the size are taken from the same bytes, and cmd_release_sign compares both
    // again before it signs.
    const Bytes bytes = firmware_file_bytes(firmware);
    manifest.firmware_sha256 = sha256_digest(bytes);
    manifest.firmware_size = bytes.size();
    for (const auto& target : args.targets) {
        // Only application names may be targets; a name with another role stops the command before
        // anything is written.
        if (firmware_role(target) != FirmwareRole::Application) {
            throw CliError(FailureKind::Usage,
                           fmt::format("--target \"{}\" is no application's name; the names are "
                                       "\"{}\" and \"{}\"",
                                       target, DEVICE_TANK, DEVICE_UNIT));
        }
        manifest.targets.push_back(target);
    }
    manifest.hardware_product = args.hardware_product;
    manifest.hardware_min = parsed(parse_hardware_revision, args.hardware_min, "--hardware-min");
    // Without a maximum the release covers a single revision: a minimum of 1.2 gives the range 1.2
    // to 1.2. An equal pair passes the check below, a reversed one does not.
    manifest.hardware_max = args.hardware_max.empty() ? manifest.hardware_min
                                                      : parsed(parse_hardware_revision,
                                                               args.hardware_max, "--hardware-max");
    if (manifest.hardware_max < manifest.hardware_min) {
        throw CliError(FailureKind::Usage, "--hardware-max is below --hardware-min");
    }
    manifest.min_bootloader =
        parsed(parse_software_version, args.min_bootloader, "--min-bootloader");
    manifest.software_version = parsed(parse_software_version, args.version, "--version");
    manifest.title = args.title;
    manifest.created = iso8601_utc(std::chrono::system_clock::now());
    ReleaseFile release;
    // Building the release and reading its comment back both come before save_release, so a
    // manifest that the reader refuses leaves no file behind.
    try {
        release = make_release(manifest);
        // What is written is what the reader accepts.
        parse_manifest(release.trusted_comment);
    } catch (const ReleaseFormatError& error) {
        throw CliError(FailureKind::Usage, error.what());
    }
    const std::string output = release_path_of(args.file, args.output);
    save_release(release, output);
    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("release create")},
                       {QStringLiteral("release"), q(output)},
                       {QStringLiteral("manifest"), manifest_json(manifest)}};
    ctx.out().result(object, fmt::format("{}: release written, not signed yet\n{}", output,
                                         manifest_text(manifest)));
    return ExitCode::Success;
}

// Replaces the release file with a signed copy of itself. The digest and size are compared before
// the password is asked for, so a mismatched pair fails without a prompt.
ExitCode cmd_release_sign(Context& ctx, const ReleaseSignArgs& args) {
    const std::string path = release_path_of(args.file, args.release);
    ReleaseFile release = load_release_or_fail(path);
    const Bytes firmware = firmware_bytes_of(args.file);
    // A release made for another file must not get a signature over this one.
    if (sha256_digest(firmware) != release.manifest.firmware_sha256 ||
        firmware.size() != release.manifest.firmware_size) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("{} describes another firmware file than {} (its SHA-256 or "
                                   "size differs); make the release again with velk release "
                                   "create",
                                   path, args.file));
    }
    // Declared outside the read so that it outlives load_secret_key; it is wiped when the function
    // ends.
    Password password;
    read_password(args.password_file, args.key, password);
    const SecretKey key = load_secret_key(args.key, password.text);
    // Signing changes only the release in memory. If it throws, the file on disk is still the one
    // that was loaded.
    sign_release(release, firmware, key);
    save_release(release, path);
    const std::string id = key_id_hex(key.key_id);
    ctx.out().result(QJsonObject{{QStringLiteral("subcommand"), QStringLiteral("release sign")},
                                 {QStringLiteral("release"), q(path)},
                                 {QStringLiteral("key_id"), q(id)}},
                     fmt::format("{}: signed with key {}", path, id));
    return ExitCode::Success;
}

ExitCode cmd_release_verify(Context& ctx, const ReleaseVerifyArgs& args) {
    // Only the policy's trusted keys are used here. The false asks for no downgrade allowance,
    // since no device's version is compared in this command.
    const ReleasePolicy policy = default_release_policy(args.trust, false);
    const std::string path = release_path_of(args.file, args.release);
    const ReleaseStatus status = check_release(path, firmware_bytes_of(args.file), policy.trusted);
    // Trusted is the only state that succeeds. Every other state ends in the throw below, so a
    // script can rely on the exit code without reading the summary.
    const bool trusted = status.state == ReleaseState::Trusted;
    QJsonObject object{
        {QStringLiteral("subcommand"), QStringLiteral("release verify")},
        {QStringLiteral("file"), q(args.file)},
        {QStringLiteral("release"), q(path)},
        {QStringLiteral("state"), q(std::string(release_state_name(status.state)))},
        {QStringLiteral("summary"), q(status.summary())},
        {QStringLiteral("trusted_keys"), static_cast<qint64>(policy.trusted.keys.size())}};
    // The signer is dereferenced only inside this branch; the other states are reported through
    // the summary alone.
    if (trusted) {
        object.insert(QStringLiteral("signer_key_id"), q(key_id_hex(status.signer->key_id)));
        object.insert(QStringLiteral("signer_name"), q(status.signer->name));
        ctx.out().result(object, fmt::format("{}: {}", args.file, status.summary()));
        return ExitCode::Success;
    }
    throw CliError(FailureKind::ReleaseRefused, fmt::format("{}: {}", args.file, status.summary()));
}

ExitCode cmd_release_show(Context& ctx, const ReleaseShowArgs& args) {
    const std::string path = release_path_of(args.file, args.release);
    // Loaded before anything else, so a malformed release file is reported as a bad file in both
    // forms of the output.
    const ReleaseFile release = load_release_or_fail(path);
    // Returns before the firmware is read, so the comment can be printed when only the release
    // file is at hand. The text is the comment alone, ready for command substitution.
    if (args.trusted_comment) {
        // The line a signer outside velk signs: minisign -t "$(velk release show ...)".
        ctx.out().result(
            QJsonObject{{QStringLiteral("subcommand"), QStringLiteral("release show")},
                        {QStringLiteral("trusted_comment"), q(release.trusted_comment)}},
            release.trusted_comment);
        return ExitCode::Success;
    }
    // Unlike cmd_release_verify, this reports the verdict without acting on it: an untrusted or
    // unsigned release still ends in Success.
    const ReleasePolicy policy = default_release_policy(args.trust, false);
    const ReleaseStatus status = check_release(path, firmware_bytes_of(args.file), policy.trusted);
    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("release show")},
                       {QStringLiteral("release"), q(path)},
                       {QStringLiteral("manifest"), manifest_json(release.manifest)},
                       {QStringLiteral("signed"), release.signature.has_value()},
                       {QStringLiteral("state"), q(std::string(release_state_name(status.state)))},
                       {QStringLiteral("summary"), q(status.summary())}};
    std::string signature = "none";
    // The key id comes from the signature itself rather than from a matched signer, so it is shown
    // even when no trusted key corresponds to it.
    if (release.signature) {
        object.insert(QStringLiteral("key_id"), q(key_id_hex(release.signature->key_id)));
        signature = fmt::format("key {}", key_id_hex(release.signature->key_id));
    }
    ctx.out().result(
        object, fmt::format("release:          {}\n{}signature:        {}\nverdict:          {}\n",
                            path, manifest_text(release.manifest), signature, status.summary()));
    return ExitCode::Success;
}

}  // namespace velk::cli
