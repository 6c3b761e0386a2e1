// Any release file a line is handed must end as a release checked against
// the trusted key, or as one the policy refuses: never a crash, a hang,
// another kind of exception, a trusted release that describes another file,
// or a reader whose verdict and the check's disagree. The same bytes are
// also read as a public key. The seed corpus (fuzz/corpus/release) holds
// real releases of the image below, signed by minisign with the key below.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connect/firmware_file.h"
#include "connect/release.h"

namespace {

// The corpus's signer (its secret key was thrown away once the corpus was signed).
constexpr std::string_view CORPUS_KEY =
    "untrusted comment: minisign public key 2937B84FED54421D\n"
    "RWQdQlTtT7g3KSVPdWmpAE1Nrol4Ea/42+KRKev3d9NSjdKAFq7FDEBH\n";

// The firmware the corpus's releases describe: 256 bytes (i * 7 + 3), packed.
const velk::Bytes& corpus_firmware() {
    static const velk::Bytes firmware = [] {
        velk::Bytes image(256);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
        }
        return velk::pack_firmware(image);
    }();
    return firmware;
}

const velk::TrustedKeys& corpus_trust() {
    static const velk::TrustedKeys trusted{{velk::parse_public_key(CORPUS_KEY)}};
    return trusted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The check takes a path, as the tools hand it the file beside the firmware.
    static const int fd = memfd_create("release-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const velk::ReleaseStatus status = velk::check_release(path, corpus_firmware(), corpus_trust());
    if (status.state == velk::ReleaseState::Trusted &&
        (status.release->manifest.firmware_sha256 != velk::sha256_digest(corpus_firmware()) ||
         status.release->manifest.firmware_size != corpus_firmware().size())) {
        std::abort();  // trusted, yet it describes another file
    }
    bool read = false;
    try {
        const velk::ReleaseFile release = velk::parse_release(text);
        read = true;
        // What is written back reads as the same release.
        const velk::ReleaseFile again = velk::parse_release(velk::format_release(release));
        if (again.trusted_comment != release.trusted_comment ||
            again.signature.has_value() != release.signature.has_value() ||
            (release.signature &&
             (again.signature->signature != release.signature->signature ||
              again.signature->global_signature != release.signature->global_signature ||
              again.signature->key_id != release.signature->key_id ||
              again.signature->prehashed != release.signature->prehashed))) {
            std::abort();
        }
        // The manifest as read writes a line that reads as the same manifest.
        const std::string line = velk::manifest_line(release.manifest);
        if (velk::manifest_line(velk::parse_manifest(line)) != line) {
            std::abort();
        }
    } catch (const velk::ReleaseFormatError&) {
    }
    if (read == (status.state == velk::ReleaseState::Malformed)) {
        std::abort();  // the reader and the check disagree about the same bytes
    }
    try {
        velk::parse_public_key(text);
    } catch (const velk::ReleaseFormatError&) {
    }
    return 0;
}
