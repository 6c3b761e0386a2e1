// The bootloader's flash: erase, block writes, the device's MD5 digest.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <random>

#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

// Erases, writes and digests the flash of a device in the Bootloader role, comparing its MD5 with
// Qt's or with published values and its flash with the expected bytes. An image goes out as
// 16-byte blocks, each after its four-byte position, and each must be acknowledged before the next
// is sent. Writes can only clear bits, so a test that wants exactly its own data in used flash
// must erase first.
Bytes write_payload(std::uint32_t pos, ByteView block) {
    return concat({int32_to_bytes(pos), block});
}

// A fixed seed gives the same image on every run and platform, because the standard defines the
// output of mt19937. Each byte is the low eight bits of one output.
Bytes random_image(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes image(size);
    for (auto& byte : image) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return image;
}

class FlashTest : public SimTest {
protected:
    void SetUp() override {
        start_device(Role::Bootloader);
        host_ = open_host();
    }

    void erase() {
        const auto reply = host_->exchange(210);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, 210);
        EXPECT_EQ(reply->payload, (Bytes{0, 0, 0, 0}));  // no bad blocks
    }

    void write_image(const Bytes& image) {
        // The image size must be a multiple of 16, since subspan may not reach past the end.
        // Shorter data is therefore padded by the tests before it comes here.
        for (std::size_t pos = 0; pos < image.size(); pos += 16) {
            const auto reply = host_->exchange(
                211,
                write_payload(static_cast<std::uint32_t>(pos), ByteView(image).subspan(pos, 16)));
            ASSERT_TRUE(reply) << "block at " << pos;
            ASSERT_EQ(reply->command, 211) << "block at " << pos;
            ASSERT_TRUE(reply->payload.empty());
        }
    }

    Bytes device_md5(std::uint32_t size) {
        const auto reply = host_->exchange(212, int32_to_bytes(size));
        EXPECT_TRUE(reply);
        // A function that returns a value cannot use ASSERT, so a missing reply is recorded above
        // and gives an empty digest, which matches no expected one.
        if (!reply) {
            return {};
        }
        EXPECT_EQ(reply->command, 212);
        EXPECT_EQ(reply->payload.size(), 16U);
        return reply->payload;
    }

    std::unique_ptr<HostPort> host_;
};

TEST_F(FlashTest, EraseWriteAndDigestOfAWholeImage) {
    // Some blocks written twice, as the host does after a lost reply.
    const Bytes image = random_image(8 * 1024, 7);
    erase();
    write_image(image);
    // This is the third block, bytes 32 to 47. Writing the same bytes again changes nothing,
    // because a value ANDed with itself stays the same, so the digest must still match.
    const Bytes block = Bytes(image.begin() + 32, image.begin() + 48);
    const auto repeat = host_->exchange(211, write_payload(32, block));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->command, 211);

    // The length is passed explicitly because random data contains zero bytes, which would
    // otherwise end the array early.
    const QByteArray reference = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<int>(image.size())),
        QCryptographicHash::Md5);
    EXPECT_EQ(device_md5(static_cast<std::uint32_t>(image.size())),
              Bytes(reference.begin(), reference.end()));

    const Bytes flash = device_->state().flash;
    // The comparison below reads image.size() bytes of the flash, so a shorter flash has to stop
    // the test here.
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // The rest stays erased.
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                            [](std::uint8_t byte) { return byte == 0xFF; }));
}

TEST_F(FlashTest, DigestOfTheFirstBytesMatchesKnownAnswers) {
    // RFC 1321 and the classic pangram, written into the first blocks.
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    Bytes image = bytes_of(fox);
    // The sentence has 43 characters and is padded to three blocks. The digest is asked for 43
    // bytes only, so the padding does not enter it.
    image.resize(48, 0xFF);
    erase();
    write_image(image);
    EXPECT_EQ(to_hex(device_md5(static_cast<std::uint32_t>(fox.size()))),
              "9e107d9d372bb6826bd81d3542a419d6");
    // Size zero is accepted and gives the MD5 of no data at all.
    EXPECT_EQ(to_hex(device_md5(0)), "d41d8cd98f00b204e9800998ecf8427e");

    write_image([] {
        Bytes abc = bytes_of("abc");
        abc.resize(16, 0xFF);
        return abc;
    }());
    // "abc" over "The" without an erase comes out as the AND of both.
    EXPECT_NE(to_hex(device_md5(3)), "900150983cd24fb0d6963f7d28e17f72");
    // Only an erase can set bits again. Without it the first byte would stay at 0x40, which is "T"
    // (0x54) AND "a" (0x61).
    erase();
    write_image([] {
        Bytes abc = bytes_of("abc");
        abc.resize(16, 0xFF);
        return abc;
    }());
    EXPECT_EQ(to_hex(device_md5(3)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(FlashTest, WritingWithoutEraseOnlyClearsBits) {
    erase();
    const Bytes first(16, 0xF0);
    const Bytes second(16, 0x3C);
    ASSERT_TRUE(host_->exchange(211, write_payload(0, first)));
    ASSERT_TRUE(host_->exchange(211, write_payload(0, second)));
    const Bytes flash = device_->state().flash;
    // 0xF0 AND 0x3C is 0x30: only bits set in both writes remain.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 16), Bytes(16, 0x30));
}

TEST_F(FlashTest, EraseClearsWhatWasWritten) {
    erase();
    // Zero bytes have every bit cleared, so the 0xFF found afterwards can come only from the
    // second erase.
    write_image(Bytes(64, 0x00));
    erase();
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// One request the bootloader must refuse, with the error number it must give.
struct BadRequest {
    int command;
    Bytes payload;
    std::uint16_t error;
};

// FlashTest is a plain fixture, so the parameter comes from a second base class. SetUp and the
// open port are inherited as usual.
class FlashRefuses : public FlashTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(FlashRefuses, WithAnErrorReplyAndLeavesTheFlashAlone) {
    // Kept for comparison afterwards: a refused write must not change even the part of a block
    // that would have fitted.
    const Bytes before = device_->state().flash;
    const auto reply = host_->exchange(GetParam().command, GetParam().payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, FRAME_ERROR_COMMAND);
    EXPECT_EQ(bytes_to_uint(reply->payload), GetParam().error);
    EXPECT_EQ(device_->state().flash, before);
}

// The cases sit on the edges: blocks of 15 and 17 bytes around the valid 16, and a block that
// starts 8 bytes before the end and so runs 8 past it. Position 0xFFFFFFFF guards against
// overflow, as adding 16 in 32 bits wraps to 15 and would seem to be in range.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashRefuses,
    ::testing::Values(
        // A block must be 16 bytes after its position.
        BadRequest{211, concat({int32_to_bytes(0), Bytes(15, 0)}), ERROR_BAD_LENGTH},
        BadRequest{211, concat({int32_to_bytes(0), Bytes(17, 0)}), ERROR_BAD_LENGTH},
        BadRequest{211, {}, ERROR_BAD_LENGTH},
        // The last block ends past the flash.
        BadRequest{211, concat({int32_to_bytes(DEFAULT_FLASH_SIZE - 8), Bytes(16, 0)}),
                   ERROR_OUT_OF_RANGE},
        BadRequest{211, concat({int32_to_bytes(0xFFFFFFFF), Bytes(16, 0)}), ERROR_OUT_OF_RANGE},
        BadRequest{212, int32_to_bytes(DEFAULT_FLASH_SIZE + 1), ERROR_OUT_OF_RANGE},
        BadRequest{212, Bytes{0x10, 0x00}, ERROR_BAD_LENGTH}));

TEST_F(FlashTest, DigestOfTheWholeFlashIsAllowed) {
    // No erase is sent first, so this also shows that a new device starts with its flash full of
    // 0xFF.
    const Bytes erased(DEFAULT_FLASH_SIZE, 0xFF);
    const QByteArray reference = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(erased.data()), static_cast<int>(erased.size())),
        QCryptographicHash::Md5);
    EXPECT_EQ(device_md5(DEFAULT_FLASH_SIZE), Bytes(reference.begin(), reference.end()));
}

TEST_F(FlashTest, ConfirmKeepsTheBootloaderAndParameterAndSoundErase) {
    const auto confirm = host_->exchange(200);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->command, 200);
    EXPECT_TRUE(confirm->payload.empty());
    EXPECT_TRUE(device_->state().bootloader_confirmed);
    EXPECT_EQ(host_->exchange(1)->payload, bytes_of("Velk Bootloader"));
    // Confirming does not restart the device: it still answers as the bootloader and has appeared
    // only once.
    EXPECT_EQ(device_->appearances(), 1);

    DeviceState state = device_->state();
    state.saved_params[5] = Bytes{9, 0};
    state.params[5] = Bytes{9, 0};
    // The record's second value is the size, 4, in line with the four sound bytes stored below.
    state.sound_info[1] = SoundSlotInfo{3, 4, 0, 0, 0, 0};
    state.sounds[1] = Bytes{1, 2, 3, 4};
    device_->set_state(state);
    EXPECT_EQ(host_->exchange(220)->command, 220);
    EXPECT_EQ(device_->state().saved_params, factory_params());
    // Checked between the two commands to show that 220 resets the saved parameters and leaves the
    // sounds for 221.
    EXPECT_EQ(device_->state().sounds.size(), 1U);
    EXPECT_EQ(host_->exchange(221)->command, 221);
    EXPECT_TRUE(device_->state().sounds.empty());
    // The records must go together with the sound data, or an erased slot would still report a
    // sound.
    EXPECT_TRUE(device_->state().sound_info.empty());
}

}  // namespace
}  // namespace velk::sim::testing
