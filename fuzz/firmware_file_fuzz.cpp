// Any file a user picks must end as a firmware file or a FirmwareFileError
// naming its defect: never a crash, a hang, another kind of exception, or a
// file accepted whose checks disagree (the loader and the window's check
// read the same bytes the same way).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connect/firmware_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path, as the window and the CLI hand it one; an
    // in-memory file keeps the disk out of the loop.
    static const int fd = memfd_create("velkf-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool loaded = false;
    try {
        const velk::FirmwareFile file = velk::load_firmware_file(path);
        loaded = true;
        if (file.image.empty() || file.image.size() % velk::FIRMWARE_BLOCK_SIZE != 0 ||
            file.md5 != velk::md5_digest(velk::ByteView(file.image).first(file.firmware_size))) {
            std::abort();  // accepted, yet not what the checks promise
        }
    } catch (const velk::FirmwareFileError&) {
    }
    try {
        const velk::FirmwareInspection inspection = velk::inspect_firmware_file(path);
        if (loaded == inspection.defect.has_value()) {
            std::abort();  // the window's check and the loader disagree
        }
    } catch (const velk::FirmwareFileError&) {
        if (loaded) {
            std::abort();
        }
    }
    return 0;
}
