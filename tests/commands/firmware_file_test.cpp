// The ".velkf" reader and packer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "command_test_support.h"
#include "connect/firmware_file.h"

using namespace velk;
using namespace velk::testing;

namespace {

TEST(Md5, ReferenceDigests) {
    EXPECT_EQ(to_hex(md5_digest({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(to_hex(md5_digest(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FirmwareFile, ReadsAWellFormedFile) {
    TempDir dir;
    const Bytes digest = hex("00112233445566778899aabbccddeeff");
    const Bytes image = counting_bytes(48);
    const std::string path = dir.write("ok.velkf", concat({hex("2D 00 00 00"), digest, image}));
    const FirmwareFile firmware = read_firmware_file(path);
    EXPECT_EQ(firmware.path, path);
    EXPECT_EQ(firmware.firmware_size, 45U) << "the size field is not compared with the image";
    EXPECT_EQ(firmware.md5, digest);
    EXPECT_EQ(firmware.image, image);
    EXPECT_EQ(firmware.file_size, 68U);
    EXPECT_EQ(firmware.blocks(), 3U);
}

TEST(FirmwareFile, DefectsAreNamed) {
    struct Case {
        const char* name;
        std::size_t length;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"empty file", 0, "too short for its header: 0 of 20"},
        {"header cut", 19, "too short for its header: 19 of 20"},
        {"header only", 20, "holds no image"},
        {"short block", 20 + 15, "image of 15 bytes is not a whole number of 16-byte blocks"},
        {"block and a byte", 20 + 17, "image of 17 bytes"},
        {"long tail", 20 + 40, "image of 40 bytes"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path =
            dir.write(std::string(c.name) + ".velkf", counting_bytes(c.length));
        try {
            read_firmware_file(path);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FirmwareFileError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(path), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
}

TEST(FirmwareFile, UnreadableFileIsAFirmwareFileError) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.velkf").string();
    try {
        read_firmware_file(missing);
        FAIL() << "no error";
    } catch (const FirmwareFileError& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos)
            << error.what();
    }
    // A directory opens as a stream on Linux but cannot be read.
    EXPECT_THROW(read_firmware_file(dir.path().string()), FirmwareFileError);
    if (::geteuid() != 0) {
        const std::string locked = dir.write("locked.velkf", counting_bytes(36));
        ::chmod(locked.c_str(), 0);
        EXPECT_THROW(read_firmware_file(locked), FirmwareFileError);
    }
}

TEST(PackFirmware, RoundTripsThroughTheReader) {
    TempDir dir;
    for (const std::size_t length : {1U, 15U, 16U, 37U, 4096U}) {
        const Bytes image = counting_bytes(length, 0x11);
        const Bytes packed = pack_firmware(image);
        const std::size_t padded = (length + 15) / 16 * 16;
        ASSERT_EQ(packed.size(), 20 + padded) << length;

        const FirmwareFile firmware = read_firmware_file(dir.write("packed.velkf", packed));
        EXPECT_EQ(firmware.firmware_size, length);
        EXPECT_EQ(firmware.md5, md5_digest(image)) << "digest of the image, not the padding";
        ASSERT_EQ(firmware.image.size(), padded);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), firmware.image.begin()));
        for (std::size_t i = length; i < padded; ++i) {
            EXPECT_EQ(firmware.image[i], 0xFF) << "padding byte " << i;
        }
    }
}

TEST(PackFirmware, RefusesAnEmptyImage) {
    EXPECT_THROW(pack_firmware({}), std::length_error);
}

}  // namespace
