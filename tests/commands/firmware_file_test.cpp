// The ".velkf" reader and packer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "command_test_support.h"
#include "connect/firmware_file.h"

using namespace velk;
using namespace velk::testing;

namespace {

// Later tests take their expected digests from md5_digest itself, so these two fixed values are
// what ties it to the standard algorithm. Without them an error in md5_digest shared with the
// packer and the reader would go unnoticed.
TEST(Md5, ReferenceDigests) {
    EXPECT_EQ(to_hex(md5_digest({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(to_hex(md5_digest(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// The length 45 is chosen off a block boundary so that the sizes differ: 45 bytes are padded to
// 48, which is 3 blocks of 16, and the 20-byte header brings the file to 68.
TEST(FirmwareFile, LoadsAWellFormedFile) {
    TempDir dir;
    const Bytes image = counting_bytes(45);
    const std::string path = dir.write("ok.velkf", pack_firmware(image));
    const FirmwareFile firmware = load_firmware_file(path);
    EXPECT_EQ(firmware.path, path);
    EXPECT_EQ(firmware.firmware_size, 45U) << "the image as given, not its padding";
    EXPECT_EQ(firmware.md5, md5_digest(image));
    EXPECT_EQ(firmware.image.size(), 48U);
    EXPECT_EQ(firmware.file_size, 68U);
    EXPECT_EQ(firmware.blocks(), 3U);
}

// Every defect a device would find too late (or never) is named, with the
// file, before anything is sent.
TEST(FirmwareFile, DefectsAreNamed) {
    // 48 bytes fill exactly three blocks, so this file has no padding and its size field equals
    // the stored image length. That makes 49 the smallest value that points beyond the image.
    const Bytes good = pack_firmware(counting_bytes(48));
    // Changes one byte in a fresh copy, so each case has a single defect and `good` stays intact
    // for the next. Offset 0 is the low byte of the size field and offset 4 the first byte of the
    // digest.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    Bytes zero_size = good;
    std::fill(zero_size.begin(), zero_size.begin() + 4, 0);
    struct Case {
        const char* name;
        Bytes content;
        const char* says;
    };
    // The cut files come from counting_bytes and not from the packer, so their header fields do
    // not describe what follows. The expected texts still speak of length, which means length has
    // to be judged before the size field and the digest.
    const std::vector<Case> cases = {
        {"empty file", {}, "too short for its header: 0 of 20"},
        {"header cut", counting_bytes(19), "too short for its header: 19 of 20"},
        {"header only", counting_bytes(20), "holds no image"},
        {"short block", counting_bytes(20 + 15),
         "image of 15 bytes is not a whole number of 16-byte blocks"},
        {"long tail", counting_bytes(20 + 40), "image of 40 bytes"},
        {"size field 0", zero_size, "the size field is 0"},
        {"size field beyond the image", with(0, 49),
         "the size field says 49 bytes, but the image holds only 48"},
        {"digest of something else", with(4, good[4] ^ 0x01), "does not match the image"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.write(std::string(c.name) + ".velkf", c.content);
        try {
            load_firmware_file(path);
            // Reached only when loading succeeded. ADD_FAILURE records that and lets the loop go
            // on, where FAIL would return and hide the remaining cases.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FirmwareFileError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(path), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
}

// Trouble with opening or reading has to arrive as the same exception type as a malformed file, so
// one handler is enough for callers.
TEST(FirmwareFile, UnreadableFileIsAFirmwareFileError) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.velkf").string();
    try {
        load_firmware_file(missing);
        FAIL() << "no error";
    } catch (const FirmwareFileError& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos)
            << error.what();
    }
    try {
        load_firmware_file(dir.path().string());
        FAIL() << "no error";
    } catch (const FirmwareFileError& error) {
        EXPECT_NE(std::string(error.what()).find("it is a directory"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(load_firmware_file("/dev/null"), FirmwareFileError);
    // Root may read a file whatever its mode bits say, so with effective user 0 the chmod below
    // would not make the load fail.
    if (::geteuid() != 0) {
        const std::string locked = dir.write("locked.velkf", pack_firmware(counting_bytes(32)));
        ::chmod(locked.c_str(), 0);
        EXPECT_THROW(load_firmware_file(locked), FirmwareFileError);
    }
}

// Inspecting reports what loading would refuse, with the figures a person
// needs to see why, and keeps no image in memory.
TEST(FirmwareFile, InspectionReportsTheDefectInsteadOfThrowing) {
    TempDir dir;
    const Bytes image = counting_bytes(1000);
    Bytes file = pack_firmware(image);
    const FirmwareInspection good = inspect_firmware_file(dir.write("good.velkf", file));
    // The streamed dereference is evaluated only when the expectation fails, that is, when a
    // defect is present, so an empty optional is not read here.
    EXPECT_FALSE(good.defect.has_value()) << *good.defect;
    EXPECT_EQ(good.image_digest, md5_digest(image));
    // 1000 bytes are padded to 1008, and 1008 / 16 is 63.
    EXPECT_EQ(good.file.blocks(), 63U);
    EXPECT_TRUE(good.file.image.empty());

    // Flips a bit in the last digest byte, offset 19 of the 20-byte header. The image bytes stay
    // as they were, which is why the computed image_digest below is still the right one while the
    // stored digest disagrees.
    file[4 + 15] ^= 0x01;
    const FirmwareInspection bad = inspect_firmware_file(dir.write("bad.velkf", file));
    ASSERT_TRUE(bad.defect.has_value());
    EXPECT_NE(bad.defect->find("does not match"), std::string::npos) << *bad.defect;
    EXPECT_EQ(bad.image_digest, md5_digest(image));
    // Ten bytes cannot hold the header, so there are no figures to report and inspection throws as
    // loading does.
    EXPECT_THROW(inspect_firmware_file(dir.write("cut.velkf", counting_bytes(10))),
                 FirmwareFileError);
}

TEST(PackFirmware, RoundTripsThroughTheReader) {
    TempDir dir;
    // The lengths stand on both sides of a block boundary: 1 and 15 need padding to one block, 16
    // and 4096 need none, and 37 ends inside its third block.
    for (const std::size_t length : {1U, 15U, 16U, 37U, 4096U}) {
        const Bytes image = counting_bytes(length, 0x11);
        const Bytes packed = pack_firmware(image);
        // Rounds up to a whole block by integer division: 37 + 15 is 52, 52 / 16 is 3, and 3 * 16
        // is 48, while 16 stays 16.
        const std::size_t padded = (length + 15) / 16 * 16;
        ASSERT_EQ(packed.size(), 20 + padded) << length;

        const FirmwareFile firmware = load_firmware_file(dir.write("packed.velkf", packed));
        EXPECT_EQ(firmware.firmware_size, length);
        EXPECT_EQ(firmware.md5, md5_digest(image)) << "digest of the image, not the padding";
        // Has to stop the test on a mismatch, because the comparison and the loop below index the
        // image up to `padded`.
        ASSERT_EQ(firmware.image.size(), padded);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), firmware.image.begin()));
        // Covers just the added bytes: 37 to 47 for a length of 37, and none for 16 or 4096.
        for (std::size_t i = length; i < padded; ++i) {
            EXPECT_EQ(firmware.image[i], 0xFF) << "padding byte " << i;
        }
    }
}

// The reader rejects a header with no image behind it, so the packer must not produce such a file.
TEST(PackFirmware, RefusesAnEmptyImage) {
    EXPECT_THROW(pack_firmware({}), std::length_error);
}

}  // namespace
