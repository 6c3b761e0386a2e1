// Signed releases for tests: a firmware file, a key the test trusts and one
// it does not, and releases made of them, written as a release manager's
// tools write them. The emulated Tank runs 1.2.3 on hardware 5.1.0.10 with
// bootloader 0.9.1; the good release is 1.3.0 for it.
#pragma once

#include <fstream>
#include <string>

#include "connect/firmware_file.h"
#include "connect/release.h"
#include "support/temp_dir.h"

namespace velk::testing {

inline ReleaseManifest manifest_for(ByteView firmware) {
    ReleaseManifest manifest;
    manifest.firmware_sha256 = sha256_digest(firmware);
    manifest.firmware_size = firmware.size();
    manifest.targets = {"Velk Tank"};
    manifest.hardware_product = 5;
    manifest.hardware_min = {1, 0, 0};
    manifest.hardware_max = {1, 9, 99};
    manifest.min_bootloader = {0, 9, 0};
    manifest.software_version = {1, 3, 0};
    manifest.title = "Tank 1.3.0";
    manifest.created = "2027-01-01T00:00:00.000Z";
    return manifest;
}

// A 2 KiB image of a fixed pattern, packed; `seed` makes another.
inline Bytes firmware_bytes(int seed = 0) {
    Bytes image(2048);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 13 + 5 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return pack_firmware(image);
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ReleaseKeys {
    explicit ReleaseKeys(const TempDir& dir)
        : trusted(generate_secret_key()),
          other(generate_secret_key()),
          trusted_pub(dir / "line-key.pub"),
          other_pub(dir / "other-key.pub") {
        write_text(trusted_pub, format_public_key(public_key_of(trusted)));
        write_text(other_pub, format_public_key(public_key_of(other)));
    }
    SecretKey trusted;
    SecretKey other;
    std::string trusted_pub;
    std::string other_pub;
};

// Writes FILE.release for the firmware at `firmware_path`, signed with `key`
// (unsigned when null).
inline std::string write_release(const std::string& firmware_path, const ReleaseManifest& manifest,
                                 const SecretKey* key) {
    const Bytes firmware = firmware_file_bytes(load_firmware_file(firmware_path));
    ReleaseFile release = make_release(manifest);
    if (key != nullptr) {
        sign_release(release, firmware, *key);
    }
    const std::string path = default_release_path(firmware_path);
    save_release(release, path);
    return path;
}

}  // namespace velk::testing
