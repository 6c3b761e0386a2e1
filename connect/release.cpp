/*
 * Reads, writes, signs and verifies firmware releases in minisign's file format, and checks
 * whether a release fits a given unit. The manifest travels as JSON in the trusted comment, so the
 * file's second signature covers it. load_released_firmware ties the first half together: it loads
 * the firmware, lets check_release judge the release file against the trusted keys, and throws
 * when the policy refuses the result. The outcome stays with the firmware as its gate. check_unit
 * and check_bootloader compare a manifest with what a unit reports, and check_refusal turns the
 * first refused check into a failure.
 */
#include "connect/release.h"

#include <sodium.h>

#include <fmt/format.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "connect/firmware_file.h"

namespace velk {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The two marks differ only in the case of the second letter: "Ed" stands for a signature over the
// file itself, "ED" for one over its BLAKE2b-512 hash. Key records carry "Ed" whichever way the
// key signs.
constexpr std::array<std::uint8_t, 2> ALG_ED25519 = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> ALG_PREHASHED = {'E', 'D'};
constexpr std::array<std::uint8_t, 2> KDF_SCRYPT = {'S', 'c'};
constexpr std::array<std::uint8_t, 2> KDF_NONE = {0, 0};
constexpr std::array<std::uint8_t, 2> CHECKSUM_BLAKE2B = {'B', '2'};
constexpr std::size_t SALT_BYTES = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
// Both raw records are an algorithm mark, a key id and a payload: 42 bytes for a public key and 74
// for a signature, or 56 and 100 characters in base64. The parsers below rely on the offsets that
// follow from this, 2 for the id and 10 for the payload.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
// alg, kdf, checksum alg, salt, opslimit, memlimit, then the encrypted part:
// key id, secret key, checksum.
constexpr std::size_t ENCRYPTED_BYTES = 8 + 64 + 32;
// With a 32-byte salt this makes 158 bytes: 6 of marks, 32 of salt, 16 of limits and 104
// encrypted. encrypt_secret_key and decrypt_secret_key both count their offsets by hand from this
// layout, so they have to change together.
constexpr std::size_t SECRET_KEY_BYTES = 2 + 2 + 2 + SALT_BYTES + 8 + 8 + ENCRYPTED_BYTES;
// minisign reads a trusted comment of up to 8 KiB; a manifest stays well inside.
constexpr std::size_t MAX_TRUSTED_COMMENT = 8000;
// A release file is four short lines; anything much larger is not one.
constexpr std::size_t MAX_RELEASE_FILE = 16 * 1024;
constexpr std::size_t MAX_KEY_FILE = 4 * 1024;
// No real key asks for more; a hostile or broken file must not take the machine.
constexpr std::uint64_t MAX_KDF_MEMLIMIT = 4ULL << 30;
constexpr std::uint64_t MAX_KDF_OPSLIMIT = 1ULL << 32;
constexpr std::size_t SHA256_BYTES = crypto_hash_sha256_BYTES;
constexpr std::uint64_t MAX_FIRMWARE_SIZE = 0xFFFFFFFFULL + FIRMWARE_HEADER_SIZE;
// A software version is two bytes and a 16-bit build; a hardware version's
// numbers are 16 bits each.
constexpr std::array<int, 3> SOFTWARE_LIMITS = {255, 255, 65535};
constexpr std::array<int, 3> HARDWARE_LIMITS = {65535, 65535, 65535};

// sodium_init returns 1 when it has run before, so only a negative result is a failure. The
// functions below that draw random bytes, sign or check a release call this themselves.
void init_sodium() {
    // Thread-safe and idempotent; fails only where no entropy is available.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

// Decodes strictly: the text must be base64 from its first to its last character and give exactly
// `expected` bytes. Callers can therefore index the result at fixed offsets with no length check
// of their own. The buffer has one byte to spare, so a text that is one byte too long decodes and
// is then turned down by its length.
Bytes from_base64(std::string_view text, std::size_t expected, std::string_view what) {
    Bytes out(expected + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can return success although it stopped at a character that
    // is not base64. Comparing `end` with the end of the text catches what follows a valid
    // beginning.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expected) {
        throw ReleaseFormatError(fmt::format("{} is not base64 of {} bytes", what, expected));
    }
    out.resize(length);
    return out;
}

std::string to_base64(ByteView data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Builds the number from the highest byte down, so the result does not depend on the machine's
// byte order or on the pointer's alignment. The bytes 01 02 and six zeros give 0x0201.
std::uint64_t load_le64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Lines without their ends; a last line without an end counts, a "\r"
// before an end is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text` and are valid only as long as its storage is. A closing line end
    // adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and an empty one. Empty text
    // gives no lines, so callers must check the count before they take the first.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view after_prefix(std::string_view line, std::string_view prefix,
                              std::string_view what) {
    if (line.substr(0, prefix.size()) != prefix) {
        throw ReleaseFormatError(fmt::format("{} does not begin with \"{}\"", what, prefix));
    }
    return line.substr(prefix.size());
}

std::string read_small_file(const std::string& path, std::size_t limit, std::string_view what) {
    std::error_code error;
    // On Linux a directory can be opened as a stream and fails only when it is read, so it gets
    // its own message here. A missing path is no directory either; it goes on to the open, which
    // reports the reason.
    if (std::filesystem::is_directory(path, error)) {
        throw VelkFileError(fmt::format("Cannot read {} {}: it is a directory", what, path));
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw VelkFileError(fmt::format("Cannot open {} {}: {}", what, path,
                                        errno != 0 ? std::strerror(errno) : "unknown error"));
    }
    std::string text;
    // Asks for one byte more than allowed. If that byte arrives, the file is too large, and no
    // more than this is held in memory however long the file is.
    text.resize(limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with the eof and fail bits set, which is the
    // normal case here. Only `bad` tells of a real read error; gcount then gives the length.
    if (in.bad()) {
        throw VelkFileError(fmt::format("Cannot read {} {}", what, path));
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
        throw VelkFileError(
            fmt::format("{} {} is larger than {} bytes: not one", what, path, limit));
    }
    return text;
}

// "1.2.3": each part a decimal number within its limit.
std::array<int, 3> parse_triple_text(const std::string& text, std::string_view field,
                                     std::array<int, 3> limits) {
    std::array<int, 3> parts{};
    std::size_t index = 0;
    std::size_t position = 0;
    for (; index < parts.size(); ++index) {
        const std::size_t end = text.find('.', position);
        const std::string part =
            text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        // The length is checked before the conversion: five digits are at most 99999, which
        // std::stoi takes without throwing, and the limit below brings that down to 65535 or 255.
        // Signs and spaces are no digits and fail here. Leading zeros pass, so "01.2.3" reads as
        // 1.2.3.
        if (part.empty() || part.size() > 5 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            break;
        }
        parts[index] = std::stoi(part);
        if (parts[index] > limits[index]) {
            break;
        }
        if (index + 1 < parts.size()) {
            if (end == std::string::npos) {
                break;
            }
            position = end + 1;
        } else if (end != std::string::npos) {
            index = 0;  // a fourth part
            break;
        }
    }
    if (index != parts.size()) {
        throw ReleaseFormatError(
            fmt::format("{} is not a version of three numbers up to {}.{}.{}: \"{}\"", field,
                        limits[0], limits[1], limits[2], text));
    }
    return parts;
}

std::array<int, 3> parse_triple(const QJsonValue& value, std::string_view field,
                                std::array<int, 3> limits) {
    if (!value.isString()) {
        throw ReleaseFormatError(fmt::format("manifest field \"{}\" is not a version text", field));
    }
    return parse_triple_text(value.toString().toStdString(),
                             fmt::format("manifest field \"{}\"", field), limits);
}

QString dotted_q(std::span<const int> numbers) {
    return QString::fromStdString(dotted(numbers));
}

// Demands exactly this set of fields. Missing ones are looked for first, in the order of `keys`.
// An unknown one is refused too, so a manifest with an added field is turned down as a whole
// instead of being used with that field ignored.
void require_keys(const QJsonObject& object, std::initializer_list<const char*> keys,
                  std::string_view where) {
    std::set<QString> known;
    for (const char* key : keys) {
        known.insert(QString::fromLatin1(key));
        if (!object.contains(QString::fromLatin1(key))) {
            throw ReleaseFormatError(fmt::format("manifest {} lacks \"{}\"", where, key));
        }
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (known.count(it.key()) == 0) {
            throw ReleaseFormatError(fmt::format("manifest {} has an unknown field \"{}\"", where,
                                                 it.key().toStdString()));
        }
    }
}

// The length is measured in UTF-8 bytes after the conversion, not in characters: a limit of 200
// holds 100 letters of two bytes each.
std::string text_field(const QJsonObject& object, const char* key, std::size_t longest) {
    const QJsonValue value = object.value(QString::fromLatin1(key));
    if (!value.isString()) {
        throw ReleaseFormatError(fmt::format("manifest field \"{}\" is not text", key));
    }
    std::string text = value.toString().toStdString();
    if (text.size() > longest) {
        throw ReleaseFormatError(
            fmt::format("manifest field \"{}\" is longer than {} bytes", key, longest));
    }
    return text;
}

bool is_hex_digest(std::string_view text, std::size_t bytes) {
    return text.size() == 2 * bytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Expects text that is_hex_digest has passed. An odd last digit would be dropped here, and
// std::stoi would throw an exception of its own on a pair that does not begin with a hex digit.
Bytes hex_bytes(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// No key is passed, so this is the plain hash. `length` is 32 for the checksum inside a secret key
// and 64 for firmware. BLAKE2b mixes the output length into the hash, so the short form is not the
// beginning of the long one.
Bytes blake2b(ByteView data, std::size_t length) {
    Bytes out(length);
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

// What minisign signs of a file: its BLAKE2b-512 (prehashed) or the file.
bool verify_detached(const std::array<std::uint8_t, 64>& signature, ByteView message,
                     const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

std::string hardware_text(int product, const HardwareRevision& revision) {
    return fmt::format("product {}, {}", product, dotted(revision));
}

}  // namespace

SoftwareVersion parse_software_version(const std::string& text) {
    return parse_triple_text(text, "the software version", SOFTWARE_LIMITS);
}

HardwareRevision parse_hardware_revision(const std::string& text) {
    return parse_triple_text(text, "the hardware version", HARDWARE_LIMITS);
}

ReleasePolicy default_release_policy(const std::vector<std::string>& trust, bool allow_downgrade) {
    ReleasePolicy policy;
    policy.trusted = load_trusted_keys(trusted_key_dirs(), trust);
    policy.allow_downgrade = allow_downgrade;
    return policy;
}

// The JSON is compact, and JSON escapes line ends inside strings, so even a title of several lines
// gives the single line the release format needs. Qt keeps an object's fields sorted by name, so
// the order written here is not the order in the text. make_release stores the result as the
// trusted comment, which is then signed byte for byte.
std::string manifest_line(const ReleaseManifest& manifest) {
    QJsonArray targets;
    for (const auto& target : manifest.targets) {
        targets.append(QString::fromStdString(target));
    }
    const QJsonObject object{
        {QStringLiteral("format"),
         QString::fromLatin1(RELEASE_FORMAT.data(), static_cast<int>(RELEASE_FORMAT.size()))},
        {QStringLiteral("title"), QString::fromStdString(manifest.title)},
        {QStringLiteral("created"), QString::fromStdString(manifest.created)},
        {QStringLiteral("software_version"), dotted_q(manifest.software_version)},
        {QStringLiteral("targets"), targets},
        {QStringLiteral("hardware"),
         QJsonObject{{QStringLiteral("product"), manifest.hardware_product},
                     {QStringLiteral("min"), dotted_q(manifest.hardware_min)},
                     {QStringLiteral("max"), dotted_q(manifest.hardware_max)}}},
        {QStringLiteral("min_bootloader"), dotted_q(manifest.min_bootloader)},
        {QStringLiteral("firmware"),
         QJsonObject{
             {QStringLiteral("sha256"), QString::fromStdString(to_hex(manifest.firmware_sha256))},
             {QStringLiteral("size"), static_cast<qint64>(manifest.firmware_size)}}},
    };
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return json.toStdString();
}

// Returns a manifest whose fields are all present and within their limits, or throws
// ReleaseFormatError. parse_release calls it before a signature has been verified, so the text can
// hold anything: each value's type and range are checked before it is converted.
ReleaseManifest parse_manifest(std::string_view line) {
    if (line.size() > MAX_TRUSTED_COMMENT) {
        throw ReleaseFormatError("the manifest is too long");
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw ReleaseFormatError("the manifest is not a JSON object");
    }
    const QJsonObject object = document.object();
    require_keys(object,
                 {"format", "title", "created", "software_version", "targets", "hardware",
                  "min_bootloader", "firmware"},
                 "object");
    if (text_field(object, "format", 64) != RELEASE_FORMAT) {
        throw ReleaseFormatError(
            fmt::format("the manifest is not of the format {}", RELEASE_FORMAT));
    }
    ReleaseManifest manifest;
    manifest.title = text_field(object, "title", 200);
    manifest.created = text_field(object, "created", 64);
    manifest.software_version = parse_triple(object.value(QStringLiteral("software_version")),
                                             "software_version", SOFTWARE_LIMITS);
    manifest.min_bootloader = parse_triple(object.value(QStringLiteral("min_bootloader")),
                                           "min_bootloader", SOFTWARE_LIMITS);

    const QJsonValue targets = object.value(QStringLiteral("targets"));
    if (!targets.isArray() || targets.toArray().isEmpty() || targets.toArray().size() > 16) {
        throw ReleaseFormatError("manifest field \"targets\" is not a list of 1 to 16 names");
    }
    for (const QJsonValue& target : targets.toArray()) {
        // QString::size counts UTF-16 units, so this limit of 64 is not one of bytes as in
        // text_field.
        if (!target.isString() || target.toString().isEmpty() || target.toString().size() > 64) {
            throw ReleaseFormatError("manifest field \"targets\" holds something that is no name");
        }
        manifest.targets.push_back(target.toString().toStdString());
    }

    const QJsonValue hardware_value = object.value(QStringLiteral("hardware"));
    if (!hardware_value.isObject()) {
        throw ReleaseFormatError("manifest field \"hardware\" is not an object");
    }
    const QJsonObject hardware = hardware_value.toObject();
    require_keys(hardware, {"product", "min", "max"}, "field \"hardware\"");
    const QJsonValue product = hardware.value(QStringLiteral("product"));
    const double product_number = product.toDouble(-1);
    // The range is tested before the casts, because converting a double that does not fit an int
    // is undefined. The last comparison refuses fractions: 3.5 is cut to 3 and no longer equals
    // itself.
    if (!product.isDouble() || product_number < 0 || product_number > 65535 ||
        product_number != static_cast<double>(static_cast<int>(product_number))) {
        throw ReleaseFormatError("manifest field \"hardware.product\" is not a number 0 to 65535");
    }
    manifest.hardware_product = static_cast<int>(product_number);
    manifest.hardware_min =
        parse_triple(hardware.value(QStringLiteral("min")), "hardware.min", HARDWARE_LIMITS);
    manifest.hardware_max =
        parse_triple(hardware.value(QStringLiteral("max")), "hardware.max", HARDWARE_LIMITS);
    // The three numbers are compared from the left, so 1.10.0 is above 1.9.9. Equal ends are
    // allowed and stand for a single revision.
    if (manifest.hardware_max < manifest.hardware_min) {
        throw ReleaseFormatError("manifest field \"hardware\": max is below min");
    }

    const QJsonValue firmware_value = object.value(QStringLiteral("firmware"));
    if (!firmware_value.isObject()) {
        throw ReleaseFormatError("manifest field \"firmware\" is not an object");
    }
    const QJsonObject firmware = firmware_value.toObject();
    require_keys(firmware, {"sha256", "size"}, "field \"firmware\"");
    const std::string sha256 = text_field(firmware, "sha256", 2 * SHA256_BYTES);
    if (!is_hex_digest(sha256, SHA256_BYTES)) {
        throw ReleaseFormatError(
            "manifest field \"firmware.sha256\" is not 64 lowercase hex digits");
    }
    manifest.firmware_sha256 = hex_bytes(sha256);
    const QJsonValue size = firmware.value(QStringLiteral("size"));
    const double size_number = size.toDouble(-1);
    // The lower bound is exclusive because a file that is only a header holds no image. JSON
    // numbers arrive as doubles, which hold whole numbers exactly up to 2^53, well above the upper
    // bound.
    if (!size.isDouble() || size_number <= static_cast<double>(FIRMWARE_HEADER_SIZE) ||
        size_number > static_cast<double>(MAX_FIRMWARE_SIZE) ||
        size_number != static_cast<double>(static_cast<std::uint64_t>(size_number))) {
        throw ReleaseFormatError(
            "manifest field \"firmware.size\" is not the size of a firmware file");
    }
    manifest.firmware_size = static_cast<std::uint64_t>(size_number);
    return manifest;
}

// The id is read as a little-endian number, so its bytes appear in reverse, as minisign shows
// them: 01 02 03 04 05 06 07 08 becomes 0807060504030201.
std::string key_id_hex(const KeyId& id) {
    return fmt::format("{:016X}", load_le64(id.data()));
}

// Accepts a bare key line as well as the two-line file, each with one blank line after it. The
// comment line is only checked for its prefix. Name and path are left unset, since the text does
// not tell them; load_public_key fills them in.
PublicKey parse_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    std::string_view key_line;
    if (lines.size() == 1 || (lines.size() == 2 && lines[1].empty())) {
        key_line = lines[0];
    } else if (lines.size() == 2 || (lines.size() == 3 && lines[2].empty())) {
        after_prefix(lines[0], UNTRUSTED_PREFIX, "the public key's first line");
        key_line = lines[1];
    } else {
        throw ReleaseFormatError("a public key file is a comment line and a key line");
    }
    const Bytes raw = from_base64(key_line, PUBLIC_KEY_BYTES, "the public key");
    if (!std::equal(ALG_ED25519.begin(), ALG_ED25519.end(), raw.begin())) {
        throw ReleaseFormatError("the public key is not an Ed25519 key of minisign's format");
    }
    PublicKey key;
    std::copy_n(raw.begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
    return key;
}

PublicKey load_public_key(const std::string& path) {
    const std::string text = read_small_file(path, MAX_KEY_FILE, "public key file");
    try {
        PublicKey key = parse_public_key(text);
        // "station.pub" gives the name "station". ReleaseStatus::summary shows it as the signer,
        // so renaming a key file changes the name people see, while the match itself goes by key
        // id.
        key.name = std::filesystem::path(path).stem().string();
        key.path = path;
        return key;
    } catch (const ReleaseFormatError& error) {
        throw KeyFileError(fmt::format("Public key file {}: {}", path, error.what()));
    }
}

std::string format_public_key(const PublicKey& key) {
    Bytes raw(ALG_ED25519.begin(), ALG_ED25519.end());
    raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
    raw.insert(raw.end(), key.key.begin(), key.key.end());
    return fmt::format("{}minisign public key {}\n{}\n", UNTRUSTED_PREFIX, key_id_hex(key.key_id),
                       to_base64(raw));
}

SecretKey::SecretKey() = default;

// sodium_memzero is not optimised away, as a plain memset just before the end of an object's life
// can be. A copy of a key has an array of its own, which its own destructor wipes.
SecretKey::~SecretKey() {
    sodium_memzero(secret.data(), secret.size());
}

SecretKey::SecretKey(const SecretKey& other) = default;

SecretKey& SecretKey::operator=(const SecretKey& other) = default;

// crypto_sign_keypair also hands out the public key, which is dropped here: libsodium's 64-byte
// secret key ends with it, and public_key_of takes it from there. The key id is random and not
// derived from the key.
SecretKey generate_secret_key() {
    init_sodium();
    SecretKey key;
    std::array<std::uint8_t, 32> public_key{};
    crypto_sign_keypair(public_key.data(), key.secret.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

PublicKey public_key_of(const SecretKey& key, std::string name) {
    PublicKey out;
    out.key_id = key.key_id;
    crypto_sign_ed25519_sk_to_pk(out.key.data(), key.secret.data());
    out.name = std::move(name);
    return out;
}

namespace {

// The key stream that encrypts a secret key's id, key and checksum.
std::array<std::uint8_t, ENCRYPTED_BYTES> key_stream(std::string_view password,
                                                     const std::uint8_t* salt,
                                                     std::uint64_t opslimit,
                                                     std::uint64_t memlimit) {
    // The same password, salt and limits give the same stream, which is why salt and limits stand
    // unencrypted in the key file. A non-zero result tells nothing about the password: a wrong one
    // simply gives another stream, and decrypt_secret_key finds that out by the checksum.
    std::array<std::uint8_t, ENCRYPTED_BYTES> stream{};
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                           password.size(), salt, opslimit,
                                           static_cast<std::size_t>(memlimit)) != 0) {
        throw KeyFileError("the secret key could not be opened: not enough memory for its scrypt");
    }
    return stream;
}

// BLAKE2b-256 of algorithm, key id and key, as minisign keeps it.
Bytes key_checksum(const std::uint8_t* id_and_key) {
    // Reads 72 bytes, the id directly followed by the key, as they lie in the decrypted record.
    // `material` then holds a copy of the secret key, so it is wiped before the function returns.
    Bytes material(ALG_ED25519.begin(), ALG_ED25519.end());
    material.insert(material.end(), id_and_key, id_and_key + 8 + 64);
    Bytes checksum = blake2b(material, 32);
    sodium_memzero(material.data(), material.size());
    return checksum;
}

void store_le64(std::uint8_t* into, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        into[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

// Fills the record in place: marks at offsets 0, 2 and 4, the salt at 6, the two limits after it,
// then 104 bytes that go in unencrypted and are XORed with the key stream. Callers must keep the
// limits within MAX_KDF_OPSLIMIT and MAX_KDF_MEMLIMIT, or decrypt_secret_key will refuse the
// result.
std::string encrypt_secret_key(const SecretKey& key, std::string_view password,
                               std::uint64_t opslimit, std::uint64_t memlimit) {
    init_sodium();
    Bytes raw(SECRET_KEY_BYTES);
    std::copy(ALG_ED25519.begin(), ALG_ED25519.end(), raw.begin());
    std::copy(KDF_SCRYPT.begin(), KDF_SCRYPT.end(), raw.begin() + 2);
    std::copy(CHECKSUM_BLAKE2B.begin(), CHECKSUM_BLAKE2B.end(), raw.begin() + 4);
    std::uint8_t* salt = raw.data() + 6;
    // A new salt for each call gives a new key stream, even for the same key and password. Two
    // records XORed with one stream would give away the difference of their contents.
    randombytes_buf(salt, SALT_BYTES);
    store_le64(raw.data() + 6 + SALT_BYTES, opslimit);
    store_le64(raw.data() + 6 + SALT_BYTES + 8, memlimit);
    std::uint8_t* encrypted = raw.data() + 6 + SALT_BYTES + 16;
    std::copy(key.key_id.begin(), key.key_id.end(), encrypted);
    std::copy(key.secret.begin(), key.secret.end(), encrypted + 8);
    // Has to come before the XOR, because the checksum is taken over the unencrypted id and key.
    // It is then encrypted with them, at offset 72 behind 8 bytes of id and 64 of key.
    const Bytes checksum = key_checksum(encrypted);
    std::copy(checksum.begin(), checksum.end(), encrypted + 72);
    auto stream = key_stream(password, salt, opslimit, memlimit);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        encrypted[i] ^= stream[i];
    }
    sodium_memzero(stream.data(), stream.size());
    std::string text =
        fmt::format("{}minisign encrypted secret key\n{}\n", UNTRUSTED_PREFIX, to_base64(raw));
    sodium_memzero(raw.data(), raw.size());
    return text;
}

// Undoes encrypt_secret_key. Unlike parse_public_key it insists on the comment line. Format errors
// of the helpers are turned into KeyFileError, so a caller sees a bad layout and a wrong password
// as the same kind of error with different text.
SecretKey decrypt_secret_key(std::string_view text, std::string_view password) {
    init_sodium();
    const auto lines = split_lines(text);
    if (lines.size() < 2 || lines.size() > 3 || (lines.size() == 3 && !lines[2].empty())) {
        throw KeyFileError("a secret key file is a comment line and a key line");
    }
    Bytes raw;
    try {
        after_prefix(lines[0], UNTRUSTED_PREFIX, "the secret key's first line");
        raw = from_base64(lines[1], SECRET_KEY_BYTES, "the secret key");
    } catch (const ReleaseFormatError& error) {
        throw KeyFileError(error.what());
    }
    const auto field = [&](std::size_t offset, const std::array<std::uint8_t, 2>& expected) {
        return raw[offset] == expected[0] && raw[offset + 1] == expected[1];
    };
    if (!field(0, ALG_ED25519) || !field(4, CHECKSUM_BLAKE2B)) {
        throw KeyFileError("the secret key is not an Ed25519 key of minisign's format");
    }
    if (field(2, KDF_NONE)) {
        throw KeyFileError(
            "the secret key is stored without a password; a release key must be kept encrypted "
            "(minisign -C sets a password)");
    }
    if (!field(2, KDF_SCRYPT)) {
        throw KeyFileError("the secret key is encrypted in a way minisign does not use");
    }
    const std::uint8_t* salt = raw.data() + 6;
    const std::uint64_t opslimit = load_le64(raw.data() + 6 + SALT_BYTES);
    const std::uint64_t memlimit = load_le64(raw.data() + 6 + SALT_BYTES + 8);
    // Has to come before key_stream: both numbers are read from the file and decide how much
    // memory and time scrypt takes. The limits are inclusive, so a key that asks for exactly 4 GiB
    // still passes.
    if (opslimit > MAX_KDF_OPSLIMIT || memlimit > MAX_KDF_MEMLIMIT) {
        throw KeyFileError("the secret key asks for more work to open than any real key does");
    }
    auto stream = key_stream(password, salt, opslimit, memlimit);
    std::uint8_t* encrypted = raw.data() + 6 + SALT_BYTES + 16;
    // XOR with the same stream a second time gives back the original bytes. A wrong password runs
    // through here without an error and leaves noise; only the checksum below tells the two apart.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        encrypted[i] ^= stream[i];
    }
    sodium_memzero(stream.data(), stream.size());
    SecretKey key;
    std::copy_n(encrypted, key.key_id.size(), key.key_id.begin());
    std::copy_n(encrypted + 8, key.secret.size(), key.secret.begin());
    const Bytes checksum = key_checksum(encrypted);
    // sodium_memcmp takes the same time wherever the bytes differ. The result is kept in a flag so
    // that `raw`, which holds the decrypted key by now, is wiped before the throw as well as
    // before the return.
    const bool matches = sodium_memcmp(checksum.data(), encrypted + 72, 32) == 0;
    sodium_memzero(raw.data(), raw.size());
    if (!matches) {
        throw KeyFileError("wrong password for the secret key (or the key file is damaged)");
    }
    return key;
}

SecretKey load_secret_key(const std::string& path, std::string_view password) {
    std::string text = read_small_file(path, MAX_KEY_FILE, "secret key file");
    try {
        SecretKey key = decrypt_secret_key(text, password);
        sodium_memzero(text.data(), text.size());
        return key;
    } catch (const KeyFileError& error) {
        sodium_memzero(text.data(), text.size());
        throw KeyFileError(fmt::format("Secret key file {}: {}", path, error.what()));
    }
}

// Checks the form and reads the manifest, but verifies no signature. What it returns tells nothing
// about who made the release until check_release has compared it with a trusted key.
ReleaseFile parse_release(std::string_view text) {
    if (text.size() > MAX_RELEASE_FILE) {
        throw ReleaseFormatError("a release file is a few short lines; this one is too large");
    }
    auto lines = split_lines(text);
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    ReleaseFile release;
    std::string_view signature_line;
    std::string_view trusted_line;
    std::string_view global_line;
    if (lines.size() == 4) {
        signature_line = lines[1];
        trusted_line = lines[2];
        global_line = lines[3];
    } else if (lines.size() == 2) {
        // A file not signed yet leaves out both signature lines, so the manifest moves up from the
        // third line to the second.
        trusted_line = lines[1];
    } else {
        throw ReleaseFormatError(
            "a release file holds 4 lines (signed) or 2 (not signed yet), this one " +
            std::to_string(lines.size()));
    }
    release.untrusted_comment =
        std::string(after_prefix(lines[0], UNTRUSTED_PREFIX, "the release's first line"));
    // Kept as the exact text beside the parsed manifest. The signature covers these bytes, and
    // writing the JSON anew could change the spacing or the field order and so break it.
    release.trusted_comment =
        std::string(after_prefix(trusted_line, TRUSTED_PREFIX, "the release's manifest line"));
    release.manifest = parse_manifest(release.trusted_comment);
    if (!signature_line.empty()) {
        const Bytes raw = from_base64(signature_line, SIGNATURE_BYTES, "the signature");
        ReleaseSignature signature;
        // Both forms are accepted when reading, while sign_release makes only the prehashed one.
        // The flag later tells check_release whether to verify against the hash or the file
        // itself.
        if (std::equal(ALG_PREHASHED.begin(), ALG_PREHASHED.end(), raw.begin())) {
            signature.prehashed = true;
        } else if (std::equal(ALG_ED25519.begin(), ALG_ED25519.end(), raw.begin())) {
            signature.prehashed = false;
        } else {
            throw ReleaseFormatError(
                "the signature is not an Ed25519 signature of minisign's format");
        }
        std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
        std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
        const Bytes global = from_base64(global_line, 64, "the manifest's signature");
        std::copy(global.begin(), global.end(), signature.global_signature.begin());
        release.signature = signature;
    }
    return release;
}

std::string format_release(const ReleaseFile& release) {
    std::string text = fmt::format("{}{}\n", UNTRUSTED_PREFIX, release.untrusted_comment);
    if (release.signature) {
        const ReleaseSignature& signature = *release.signature;
        const auto& alg = signature.prehashed ? ALG_PREHASHED : ALG_ED25519;
        Bytes raw(alg.begin(), alg.end());
        raw.insert(raw.end(), signature.key_id.begin(), signature.key_id.end());
        raw.insert(raw.end(), signature.signature.begin(), signature.signature.end());
        text += to_base64(raw) + "\n";
        text += fmt::format("{}{}\n", TRUSTED_PREFIX, release.trusted_comment);
        text += to_base64(signature.global_signature) + "\n";
    } else {
        text += fmt::format("{}{}\n", TRUSTED_PREFIX, release.trusted_comment);
    }
    return text;
}

ReleaseFile load_release(const std::string& path) {
    return parse_release(read_small_file(path, MAX_RELEASE_FILE, "release file"));
}

void save_release(const ReleaseFile& release, const std::string& path) {
    const std::string text = format_release(release);
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk shows in the stream's state before it is tested.
    // A failed open sets that state too, which makes the one test below enough for open, write and
    // close. The old content is gone once the file is opened.
    out.close();
    if (!out) {
        throw VelkFileError(fmt::format("Cannot write release file {}: {}", path,
                                        errno != 0 ? std::strerror(errno) : "write failed"));
    }
}

ReleaseFile make_release(const ReleaseManifest& manifest) {
    ReleaseFile release;
    release.untrusted_comment = "velk release, not signed yet";
    release.trusted_comment = manifest_line(manifest);
    // parse_manifest has the same limit; testing the finished JSON here keeps a release from being
    // made that could not be read back.
    if (release.trusted_comment.size() > MAX_TRUSTED_COMMENT) {
        throw ReleaseFormatError("the manifest is too long to be signed");
    }
    release.manifest = manifest;
    return release;
}

// Makes two signatures, and the second needs the first: one over the firmware's 64-byte hash, the
// other over that signature followed by the trusted comment. This ties the manifest to the
// firmware, so neither can be exchanged on its own. The untrusted comment is under no signature
// and may be set last. `firmware` must be the bytes of the whole file, header included, and match
// the manifest's digest; that is not compared here, and check_release reports a mismatch as
// WrongFirmware.
void sign_release(ReleaseFile& release, ByteView firmware, const SecretKey& key) {
    init_sodium();
    ReleaseSignature signature;
    signature.prehashed = true;
    signature.key_id = key.key_id;
    const Bytes digest = blake2b(firmware, crypto_generichash_BYTES_MAX);
    crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(),
                         key.secret.data());
    Bytes global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), release.trusted_comment.begin(), release.trusted_comment.end());
    crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(),
                         key.secret.data());
    release.signature = signature;
    release.untrusted_comment = fmt::format("signature from velk, key {}", key_id_hex(key.key_id));
}

// Puts the file's content together again from its loaded parts: size, MD5, image.
// load_released_firmware has these bytes verified instead of reading the path a second time, so a
// file replaced after loading cannot lead to a verdict about other bytes than the ones loaded.
Bytes firmware_file_bytes(const FirmwareFile& file) {
    Bytes bytes = int32_to_bytes(file.firmware_size);
    bytes.insert(bytes.end(), file.md5.begin(), file.md5.end());
    bytes.insert(bytes.end(), file.image.begin(), file.image.end());
    return bytes;
}

Bytes sha256_digest(ByteView data) {
    init_sodium();
    Bytes out(SHA256_BYTES);
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

// The first key with this id wins. The pointer leads into `keys` and dangles once that vector
// changes, so check_release copies the key into its status.
const PublicKey* TrustedKeys::find(const KeyId& id) const {
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [&](const PublicKey& key) { return key.key_id == id; });
    return it == keys.end() ? nullptr : &*it;
}

// The system directory comes first. XDG_CONFIG_HOME counts only as an absolute path; when it is
// unset, empty or relative, .config under HOME is used, and without HOME the system directory
// stands alone. The folders need not exist, since load_trusted_keys passes over missing ones.
std::vector<std::string> trusted_key_dirs() {
    std::vector<std::string> dirs{std::string(SYSTEM_TRUSTED_KEYS_DIR)};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && *config == '/') {
        dirs.push_back((std::filesystem::path(config) / USER_TRUSTED_KEYS_SUBDIR).string());
    } else if (home != nullptr && *home != '\0') {
        dirs.push_back(
            (std::filesystem::path(home) / ".config" / USER_TRUSTED_KEYS_SUBDIR).string());
    }
    return dirs;
}

// A missing directory is normal and skipped, but a key file that cannot be read or parsed ends the
// whole load with an exception, so a broken key does not go unnoticed. Keys keep the order of
// `dirs`, then of `files`, and TrustedKeys::find takes the first match.
TrustedKeys load_trusted_keys(const std::vector<std::string>& dirs,
                              const std::vector<std::string>& files) {
    TrustedKeys trusted;
    for (const auto& dir : dirs) {
        std::error_code error;
        if (!std::filesystem::exists(dir, error)) {
            continue;
        }
        std::vector<std::string> found;
        // With an error code, an unreadable directory ends the loop and leaves `error` set instead
        // of throwing a filesystem exception. The test after the loop covers the opening and each
        // step.
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".pub") {
                found.push_back(it->path().string());
            }
        }
        if (error) {
            throw KeyFileError(
                fmt::format("Cannot read the trusted keys in {}: {}", dir, error.message()));
        }
        // In name order, so the signer named for a key held twice is always the same.
        std::sort(found.begin(), found.end());
        for (const auto& path : found) {
            trusted.keys.push_back(load_public_key(path));
        }
    }
    for (const auto& path : files) {
        trusted.keys.push_back(load_public_key(path));
    }
    return trusted;
}

std::string_view release_state_name(ReleaseState state) {
    switch (state) {
        case ReleaseState::NoRelease:
            return "no_release";
        case ReleaseState::Malformed:
            return "malformed";
        case ReleaseState::NotSigned:
            return "not_signed";
        case ReleaseState::UntrustedKey:
            return "untrusted_key";
        case ReleaseState::BadSignature:
            return "bad_signature";
        case ReleaseState::WrongFirmware:
            return "wrong_firmware";
        case ReleaseState::Trusted:
            return "trusted";
    }
    return "malformed";
}

// The Trusted branch reads `signer`, which check_release sets together with that state. Whoever
// builds a status by other means must set both.
std::string ReleaseStatus::summary() const {
    if (state == ReleaseState::Trusted) {
        return fmt::format("Signed by {} (key {})", signer->name, key_id_hex(signer->key_id));
    }
    if (state == ReleaseState::NoRelease) {
        return "Unsigned";
    }
    return fmt::format("Unsigned: {}", problem);
}

// Goes through the tests in a fixed order and returns at the first that fails: file present, file
// readable and well formed, signed, key known, manifest signature, firmware digest and size,
// firmware signature. A release that fails is reported in the status and not thrown. `release` is
// already filled in for the states after Malformed, so look at `state` before relying on its
// manifest.
ReleaseStatus check_release(const std::string& release_path, ByteView firmware,
                            const TrustedKeys& trusted) {
    init_sodium();
    ReleaseStatus status;
    status.path = release_path;
    std::error_code error;
    if (!std::filesystem::exists(release_path, error)) {
        status.state = ReleaseState::NoRelease;
        status.problem = fmt::format("no release file {}", release_path);
        return status;
    }
    try {
        status.release = load_release(release_path);
    } catch (const std::exception& failure) {
        status.state = ReleaseState::Malformed;
        status.problem =
            fmt::format("the release file {} is not one: {}", release_path, failure.what());
        return status;
    }
    const ReleaseFile& release = *status.release;
    if (!release.signature) {
        status.state = ReleaseState::NotSigned;
        status.problem = fmt::format("the release {} has not been signed", release_path);
        return status;
    }
    const ReleaseSignature& signature = *release.signature;
    const PublicKey* key = trusted.find(signature.key_id);
    if (key == nullptr) {
        status.state = ReleaseState::UntrustedKey;
        status.problem =
            trusted.configured()
                ? fmt::format("signed with key {}, which is not among the {} trusted keys",
                              key_id_hex(signature.key_id), trusted.keys.size())
                : fmt::format("signed with key {}, but no trusted keys are configured",
                              key_id_hex(signature.key_id));
        return status;
    }
    // Rebuilds the bytes sign_release signed second. This comes before the manifest's digest is
    // used below, because a digest from a manifest that is not verified would prove nothing.
    Bytes global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), release.trusted_comment.begin(), release.trusted_comment.end());
    if (!verify_detached(signature.global_signature, global, key->key)) {
        status.state = ReleaseState::BadSignature;
        status.problem = "the release's manifest was changed after it was signed";
        return status;
    }
    const Bytes digest = sha256_digest(firmware);
    // The signature alone would also turn down other firmware, but could not say more than that it
    // does not match. Comparing digest and size first gives a message with both sides' values.
    if (digest != release.manifest.firmware_sha256 ||
        firmware.size() != release.manifest.firmware_size) {
        status.state = ReleaseState::WrongFirmware;
        status.problem = fmt::format(
            "the firmware file is not the one the release describes (SHA-256 {}, {} bytes; the "
            "release says {}, {} bytes)",
            to_hex(digest), firmware.size(), to_hex(release.manifest.firmware_sha256),
            release.manifest.firmware_size);
        return status;
    }
    // The message has to take the form the signer used: the 64-byte hash for "ED", the file's own
    // bytes for "Ed". A good signature verified against the other form fails.
    const bool signed_file =
        signature.prehashed
            ? verify_detached(signature.signature, blake2b(firmware, crypto_generichash_BYTES_MAX),
                              key->key)
            : verify_detached(signature.signature, firmware, key->key);
    if (!signed_file) {
        status.state = ReleaseState::BadSignature;
        status.problem = "the firmware file does not match the release's signature";
        return status;
    }
    status.state = ReleaseState::Trusted;
    status.signer = *key;
    return status;
}

// A policy that is not enforced lets every state through, even a bad signature; the state is then
// only there to be shown. Under an enforced policy Trusted alone passes, and a missing release
// file is refused like a bad one.
std::optional<Failure> release_refusal(const ReleaseStatus& status, const ReleasePolicy& policy) {
    if (!policy.enforced() || status.state == ReleaseState::Trusted) {
        return std::nullopt;
    }
    const std::string why = status.state == ReleaseState::NoRelease
                                ? fmt::format("it has no release file ({} is missing)", status.path)
                                : status.problem;
    return Failure{FailureKind::ReleaseRefused,
                   fmt::format("release refused: trusted keys are configured and the firmware "
                               "is not signed by one of them: {}; nothing was sent to a unit",
                               why),
                   std::nullopt, std::nullopt};
}

std::string default_release_path(const std::string& firmware_path) {
    return firmware_path + std::string(RELEASE_SUFFIX);
}

// An empty `release_path` stands for the default one beside the firmware. On a refusal it throws
// before anything is returned, so under an enforced policy a caller cannot get hold of refused
// firmware from here. Otherwise the status and the two policy flags go along with the file as its
// gate, and later steps need not verify again.
std::shared_ptr<const FirmwareFile> load_released_firmware(const std::string& path,
                                                           const std::string& release_path,
                                                           const ReleasePolicy& policy) {
    auto file = std::make_shared<FirmwareFile>(load_firmware_file(path));
    auto gate = std::make_shared<ReleaseGate>();
    gate->status = check_release(release_path.empty() ? default_release_path(path) : release_path,
                                 firmware_file_bytes(*file), policy.trusted);
    gate->enforced = policy.enforced();
    gate->allow_downgrade = policy.allow_downgrade;
    if (auto refusal = release_refusal(gate->status, policy)) {
        throw VelkFailure(*refusal);
    }
    file->release = std::move(gate);
    return file;
}

std::string_view check_status_name(CheckStatus status) {
    switch (status) {
        case CheckStatus::Passed:
            return "passed";
        case CheckStatus::Refused:
            return "refused";
        case CheckStatus::NotChecked:
            return "not_checked";
    }
    return "not_checked";
}

// Returns the checks for target, hardware and downgrade, in that order, each with the unit's value
// beside the release's. For a unit in its bootloader all three are NotChecked, which check_refusal
// passes over, so the minimum version in check_bootloader is the manifest check left for such a
// unit. For a running unit a value it does not report is refused, not skipped.
std::vector<ReleaseCheck> check_unit(const ReleaseManifest& manifest, const UnitFacts& unit,
                                     bool allow_downgrade) {
    std::string targets;
    for (const auto& target : manifest.targets) {
        targets += (targets.empty() ? "" : ", ") + target;
    }
    const std::string hardware_range =
        fmt::format("product {}, {} to {}", manifest.hardware_product,
                    dotted(manifest.hardware_min), dotted(manifest.hardware_max));
    const std::string version = dotted(manifest.software_version);
    if (unit.in_bootloader) {
        constexpr std::string_view why =
            "the unit is in its bootloader, which cannot tell; flashed on the signature and the "
            "bootloader check";
        return {
            {"target", CheckStatus::NotChecked, unit.name, targets, std::string(why)},
            {"hardware", CheckStatus::NotChecked, "", hardware_range, std::string(why)},
            {"downgrade", CheckStatus::NotChecked, "", version, std::string(why)},
        };
    }
    std::vector<ReleaseCheck> checks;
    const bool target = std::find(manifest.targets.begin(), manifest.targets.end(), unit.name) !=
                        manifest.targets.end();
    checks.push_back(
        {"target", target ? CheckStatus::Passed : CheckStatus::Refused, unit.name, targets, ""});
    if (unit.hardware) {
        const HardwareVersion& hardware = *unit.hardware;
        const HardwareRevision revision{hardware[1], hardware[2], hardware[3]};
        // The first of the four numbers is the product and has to be equal; the other three are
        // the revision, with both ends of the range included. For a range of 1.0.0 to 1.2.0,
        // revision 1.2.0 passes and 1.2.1 is refused.
        const bool in_range = hardware[0] == manifest.hardware_product &&
                              manifest.hardware_min <= revision &&
                              revision <= manifest.hardware_max;
        checks.push_back({"hardware", in_range ? CheckStatus::Passed : CheckStatus::Refused,
                          hardware_text(hardware[0], revision), hardware_range, ""});
    } else {
        checks.push_back({"hardware", CheckStatus::Refused, "", hardware_range,
                          "the unit did not tell its hardware version; refused"});
    }
    if (unit.software) {
        // Strictly older, so flashing the version the unit already runs passes without
        // allow_downgrade. With 1.9.0 in the manifest and 1.10.0 on the unit it is older, since
        // the parts compare as numbers.
        const bool older = manifest.software_version < *unit.software;
        ReleaseCheck check{"downgrade",
                           older && !allow_downgrade ? CheckStatus::Refused : CheckStatus::Passed,
                           dotted(*unit.software), version, ""};
        if (older && allow_downgrade) {
            check.note = "older than what the unit runs; allowed by --allow-downgrade";
        }
        checks.push_back(check);
    } else {
        checks.push_back({"downgrade", CheckStatus::Refused, "", version,
                          "the unit did not tell its software version; refused"});
    }
    return checks;
}

// The minimum itself is new enough: with 1.2.0 demanded, a bootloader 1.2.0 passes and 1.1.9 is
// refused.
ReleaseCheck check_bootloader(const ReleaseManifest& manifest, const SoftwareVersion& bootloader) {
    const bool new_enough = !(bootloader < manifest.min_bootloader);
    return {"bootloader", new_enough ? CheckStatus::Passed : CheckStatus::Refused,
            dotted(bootloader), fmt::format("at least {}", dotted(manifest.min_bootloader)), ""};
}

// Demands the manifest's version exactly, so a newer one is refused like an older one. A unit that
// reported no version is refused too and shown as "none".
ReleaseCheck check_version_after(const ReleaseManifest& manifest,
                                 const std::optional<SoftwareVersion>& reported) {
    const bool same = reported && *reported == manifest.software_version;
    return {"version_after", same ? CheckStatus::Passed : CheckStatus::Refused,
            reported ? dotted(*reported) : std::string("none"), dotted(manifest.software_version),
            ""};
}

// Only the first refused check makes the failure, so the order of `checks` decides which reason is
// told; passed and unchecked ones are passed over. `left` ends the sentence on the state the unit
// is left in. The message states that nothing was erased, so call this before the erase.
std::optional<Failure> check_refusal(const std::vector<ReleaseCheck>& checks,
                                     std::string_view left) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> words{{
        {"target", "the release is not for this device"},
        {"hardware", "the unit's hardware is outside the release's range"},
        {"bootloader", "the unit's bootloader is older than the release needs"},
        {"downgrade",
         "the release is older than what the unit runs (--allow-downgrade flashes it)"},
    }};
    for (const auto& check : checks) {
        if (check.status != CheckStatus::Refused) {
            continue;
        }
        std::string_view what = "the release does not fit the unit";
        for (const auto& [name, text] : words) {
            // A check whose name is not in the table keeps the general wording set above, so a new
            // kind of check is still refused without an entry here.
            if (name == check.check) {
                what = text;
            }
        }
        std::string message = fmt::format(
            "release refused by the {} check: {}: the unit has {}, the release {}", check.check,
            what, check.unit_value.empty() ? "none" : check.unit_value, check.release_value);
        if (!check.note.empty()) {
            message += fmt::format(" ({})", check.note);
        }
        message += fmt::format("; nothing was erased, the unit is left {}", left);
        return Failure{FailureKind::ReleaseRefused, std::move(message), std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace velk
