// Signed releases. A release is one small file beside a ".velkf"
// ("NAME.velkf.release"), which stays byte for byte as it is. The file is a
// minisign signature of the ".velkf" whose trusted comment is the release's
// manifest, one line of JSON: the firmware's SHA-256 and size, the devices
// and hardware it is for, the bootloader it needs, the software version it
// reports once running, a title and a creation time. So `minisign -V -m
// NAME.velkf -x NAME.velkf.release` verifies a release as velk does, and any
// signer that speaks minisign's format (minisign itself, an HSM, a signing
// server) can sign one. Keys are minisign's too: Ed25519 through libsodium,
// a secret key kept scrypt-encrypted under its owner's password.
//
// The manifest names the firmware by digest, never by path: a release cannot
// be made to point a tool at another file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connect/commands.h"
#include "connect/errors.h"
#include "connect/failure.h"
#include "connect/utils.h"

namespace velk {

struct FirmwareFile;

// "app.velkf" -> "app.velkf.release": where a release is looked for.
inline constexpr std::string_view RELEASE_SUFFIX = ".release";
// The manifest's "format": a reader refuses any other.
inline constexpr std::string_view RELEASE_FORMAT = "velk-release-1";
// Where trusted public keys are read from besides --trust: every "*.pub" in
// the system folder, then in the user's ($XDG_CONFIG_HOME, else ~/.config).
inline constexpr std::string_view SYSTEM_TRUSTED_KEYS_DIR = "/etc/velk/trusted-keys";
inline constexpr std::string_view USER_TRUSTED_KEYS_SUBDIR = "velk/trusted-keys";
// Scripts that sign give the secret key's password here (or --password-file).
inline constexpr std::string_view PASSWORD_ENVIRONMENT = "VELK_KEY_PASSWORD";

using HardwareRevision = std::array<int, 3>;  // major, minor, patch (the product apart)

struct ReleaseManifest {
    Bytes firmware_sha256;  // 32 bytes, of the whole ".velkf"
    std::uint64_t firmware_size = 0;
    std::vector<std::string> targets;  // application names: "Velk Tank", "Velk Unit"
    int hardware_product = 0;
    HardwareRevision hardware_min{};
    HardwareRevision hardware_max{};
    SoftwareVersion min_bootloader{};
    SoftwareVersion software_version{};  // what the application reports once running
    std::string title;
    std::string created;  // UTC, ISO 8601
};

// A release or key file that is not in its format. Not a VelkFileError: a
// malformed release is an unsigned one to the policy, not a bad firmware file.
class ReleaseFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key file that cannot be read or is not a key of minisign's format.
class KeyFileError : public VelkFileError {
public:
    using VelkFileError::VelkFileError;
};

// The manifest as the one line that is signed, and back. The reader refuses
// anything it does not know: another format, a missing or extra field, a
// value out of its range.
std::string manifest_line(const ReleaseManifest& manifest);
ReleaseManifest parse_manifest(std::string_view line);
// "1.2.3" as the fields of a manifest take it; throw ReleaseFormatError.
SoftwareVersion parse_software_version(const std::string& text);
HardwareRevision parse_hardware_revision(const std::string& text);

using KeyId = std::array<std::uint8_t, 8>;
// As minisign shows it: the id as a little-endian number, 16 hex digits.
std::string key_id_hex(const KeyId& id);

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
    std::string name;  // the file's name without ".pub", for "Signed by ..."
    std::string path;  // where it was read from; empty for one made here
};

// The text of a minisign ".pub" file (or its key line alone).
PublicKey parse_public_key(std::string_view text);
// `name`: the file's name without its extension.
PublicKey load_public_key(const std::string& path);
std::string format_public_key(const PublicKey& key);

// An Ed25519 secret key, wiped when it goes.
class SecretKey {
public:
    SecretKey();
    ~SecretKey();
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    KeyId key_id{};
    std::array<std::uint8_t, 64> secret{};  // libsodium's: seed then public key
};

// A new key pair (for tests and tools that make keys in memory).
SecretKey generate_secret_key();
PublicKey public_key_of(const SecretKey& key, std::string name = {});

// A minisign secret key file opened with its password. A key stored without
// a password is refused: a release key is kept encrypted. Throws
// KeyFileError for a malformed file, a wrong password or an unprotected key.
SecretKey decrypt_secret_key(std::string_view text, std::string_view password);
SecretKey load_secret_key(const std::string& path, std::string_view password);
// The key as a minisign secret key file, scrypt-encrypted under `password`
// with these limits (minisign's own: 33554432 and 1 GiB).
inline constexpr std::uint64_t KDF_OPSLIMIT_SENSITIVE = 33554432;
inline constexpr std::uint64_t KDF_MEMLIMIT_SENSITIVE = 1073741824;
std::string encrypt_secret_key(const SecretKey& key, std::string_view password,
                               std::uint64_t opslimit = KDF_OPSLIMIT_SENSITIVE,
                               std::uint64_t memlimit = KDF_MEMLIMIT_SENSITIVE);

struct ReleaseSignature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 of the file; "Ed": the file itself
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};         // over the firmware
    std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

struct ReleaseFile {
    std::string untrusted_comment;
    // The manifest's line exactly as signed.
    std::string trusted_comment;
    ReleaseManifest manifest;
    std::optional<ReleaseSignature> signature;  // none: created, not signed yet
};

// Reads a release file's text: four lines (a signed release, minisign's
// signature layout) or two (its untrusted comment and manifest, before
// signing). Throws ReleaseFormatError. Untrusted input: nothing in it is
// believed before the signature has been checked.
ReleaseFile parse_release(std::string_view text);
std::string format_release(const ReleaseFile& release);
// Throws VelkFileError for a file that cannot be read, ReleaseFormatError.
ReleaseFile load_release(const std::string& path);
// Writes the whole file or throws VelkFileError.
void save_release(const ReleaseFile& release, const std::string& path);

// An unsigned release of `manifest`.
ReleaseFile make_release(const ReleaseManifest& manifest);
// Signs the firmware's bytes with the manifest as trusted comment (prehashed, as
// minisign does by default).
void sign_release(ReleaseFile& release, ByteView firmware, const SecretKey& key);

// The firmware file's bytes as they were read: what a release's digest and
// signature are checked over, and what is written.
Bytes firmware_file_bytes(const FirmwareFile& file);
Bytes sha256_digest(ByteView data);

struct TrustedKeys {
    std::vector<PublicKey> keys;
    bool configured() const { return !keys.empty(); }
    const PublicKey* find(const KeyId& id) const;
};

// The system folder, then the user's.
std::vector<std::string> trusted_key_dirs();
// Every "*.pub" in `dirs` (a folder that does not exist adds nothing), then
// `files`. A key that cannot be read is an error, never skipped: a trusted
// key dropped in silence could turn the policy off.
TrustedKeys load_trusted_keys(const std::vector<std::string>& dirs,
                              const std::vector<std::string>& files);

enum class ReleaseState {
    NoRelease,      // no release file beside the firmware
    Malformed,      // a release file that is not one
    NotSigned,      // created, never signed
    UntrustedKey,   // signed with a key that is not trusted here
    BadSignature,   // the manifest or the firmware was changed after signing
    WrongFirmware,  // signed, but it describes another file
    Trusted,        // signed by a trusted key, and it describes this file
};

// Stable names for JSON and the record: "no_release", "malformed", ...
std::string_view release_state_name(ReleaseState state);

struct ReleaseStatus {
    ReleaseState state = ReleaseState::NoRelease;
    std::string path;                    // the release file looked at
    std::optional<ReleaseFile> release;  // read, whether trusted or not
    std::optional<PublicKey> signer;     // Trusted
    std::string problem;                 // why it is not trusted, in words
    // "Signed by NAME (key ID)", or "Unsigned", with why where it is not trusted.
    std::string summary() const;
};

// The release at `release_path` (which need not exist) checked against the
// firmware's bytes and the trusted keys.
ReleaseStatus check_release(const std::string& release_path, ByteView firmware,
                            const TrustedKeys& trusted);

// What the run asks of every release it flashes.
struct ReleasePolicy {
    TrustedKeys trusted;
    bool allow_downgrade = false;
    // With any trusted key, only trusted releases are flashed.
    bool enforced() const { return trusted.configured(); }
};

// The trusted keys of the system and user folders and `trust`.
ReleasePolicy default_release_policy(const std::vector<std::string>& trust, bool allow_downgrade);

// What an upload carries with its firmware: the release it is flashed
// under, and the run's choices. Checks against the unit run only where the
// release is trusted.
struct ReleaseGate {
    ReleaseStatus status;
    bool enforced = false;
    bool allow_downgrade = false;
    const ReleaseManifest* manifest() const {
        return status.state == ReleaseState::Trusted ? &status.release->manifest : nullptr;
    }
};

// The release's failure for a status the policy does not flash (kind
// ReleaseRefused); no value where it may be flashed.
std::optional<Failure> release_refusal(const ReleaseStatus& status, const ReleasePolicy& policy);

// Reads the firmware file once, then its release (`release_path`, or the file
// beside it), and applies the policy. Throws FirmwareFileError for a bad
// firmware file, VelkFailure(ReleaseRefused) for a release the policy refuses.
std::shared_ptr<const FirmwareFile> load_released_firmware(const std::string& path,
                                                           const std::string& release_path,
                                                           const ReleasePolicy& policy);
std::string default_release_path(const std::string& firmware_path);

enum class CheckStatus { Passed, Refused, NotChecked };
std::string_view check_status_name(CheckStatus status);

// One check of a release against a unit.
struct ReleaseCheck {
    std::string check;  // "target", "hardware", "bootloader", "downgrade", "version_after"
    CheckStatus status = CheckStatus::NotChecked;
    std::string unit_value;
    std::string release_value;
    std::string note;  // NotChecked: why, and what the policy did
};

// What the unit said of itself where it was found.
struct UnitFacts {
    std::string name;
    bool in_bootloader = false;
    std::optional<HardwareVersion> hardware;
    std::optional<SoftwareVersion> software;
};

// Before the reset into the bootloader: the unit's name among the targets,
// its hardware in range, the release not older than what it runs (unless
// allowed). A unit found in its bootloader cannot tell these: each is
// NotChecked, and the policy flashes on the signature and the bootloader.
std::vector<ReleaseCheck> check_unit(const ReleaseManifest& manifest, const UnitFacts& unit,
                                     bool allow_downgrade);
// In the bootloader, before the erase.
ReleaseCheck check_bootloader(const ReleaseManifest& manifest, const SoftwareVersion& bootloader);
// Back in the application: it reports the release's version.
ReleaseCheck check_version_after(const ReleaseManifest& manifest,
                                 const std::optional<SoftwareVersion>& reported);
// The first refused check as a failure (ReleaseRefused) naming the check,
// the unit's value and the release's; `left` says where the unit is left.
std::optional<Failure> check_refusal(const std::vector<ReleaseCheck>& checks,
                                     std::string_view left);

}  // namespace velk
