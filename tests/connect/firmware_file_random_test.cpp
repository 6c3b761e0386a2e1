// The firmware file reader's fuzz harness, driven here by a fixed seed so
// that every build (and the sanitizer builds in CI) feeds it a few thousand
// hostile files: packed images with bytes flipped, cut, inserted and
// repeated, header fields bent, and plain noise. Any file must end as a
// firmware file or a FirmwareFileError, the loader and the window's check
// agreeing; the harness aborts otherwise, a bad access is the sanitizers'.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "connect/firmware_file.h"
#include "support/fuzz_rounds.h"

namespace {

using velk::Bytes;

std::vector<Bytes> seeds() {
    std::vector<Bytes> files;
    for (const std::size_t size : {1U, 16U, 17U, 100U, 512U, 4096U}) {
        Bytes image(size);
        for (std::size_t i = 0; i < size; ++i) {
            image[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
        }
        files.push_back(velk::pack_firmware(image));
    }
    return files;
}

Bytes mutate(Bytes file, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 5);
    const auto at = [&](std::size_t limit) {
        return std::uniform_int_distribution<std::size_t>(0, limit)(random);
    };
    switch (kind(random)) {
        case 0:  // flip a byte, header or image
            if (!file.empty()) {
                file[at(file.size() - 1)] ^= static_cast<std::uint8_t>(1 + at(254));
            }
            break;
        case 1:  // cut short
            file.resize(at(file.size()));
            break;
        case 2:  // bytes inserted
            file.insert(file.begin() + static_cast<std::ptrdiff_t>(at(file.size())), at(40),
                        static_cast<std::uint8_t>(at(255)));
            break;
        case 3:  // the size field bent: zero, huge, one past the image
            if (file.size() >= 4) {
                const std::uint32_t sizes[] = {0, 0xFFFFFFFFU,
                                               static_cast<std::uint32_t>(file.size()),
                                               static_cast<std::uint32_t>(at(1 << 20))};
                const std::uint32_t value = sizes[at(3)];
                for (int i = 0; i < 4; ++i) {
                    file[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
                }
            }
            break;
        case 4:  // a whole block repeated
            if (file.size() >= 36) {
                file.insert(file.end(), file.end() - 16, file.end());
            }
            break;
        default:  // noise
            file.resize(at(300));
            for (auto& byte : file) {
                byte = static_cast<std::uint8_t>(at(255));
            }
            break;
    }
    return file;
}

TEST(FirmwareFileRandom, EveryFileIsReadOrRefusedAlike) {
    std::mt19937 random(20261215);
    const std::vector<Bytes> files = seeds();
    velk::testing::feed_seeds_and_mutants(files, 3000, random, mutate);
}

}  // namespace
