/*
 * Pins the wire format byte for byte and then checks the conversions that build and read it. The
 * CRC cases come first because a frame ends in that checksum: fixed values are compared, then a
 * slow bit-by-bit model is run beside the real routine. Frames built by build_frame are next
 * compared with literal bytes and fed to FrameParser in pieces, so builder and parser are checked
 * against each other as well as against constants. The remaining cases cover integers, floats,
 * Latin-1 text and hex, including the exact wording of refusals. Expected bytes are written as
 * spaced hex text and decoded by a local helper; the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "connect/frame.h"
#include "connect/utils.h"

using namespace velk;

namespace {

// Spaces are dropped before the digits are paired, so they may stand anywhere: "01 02" and "0102"
// both give 01 02. A last digit without a partner is ignored, and a pair that starts with
// something other than a hex digit makes std::stoi throw.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    // The bound is written i + 1 < size() because size() - 1 would wrap round to a huge value for
    // empty text.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

// No data leaves the register at its starting value of all ones. A single zero byte already
// changes it, so leading zeros count towards the checksum.
TEST(Crc, ReferenceValues) {
    EXPECT_EQ(_crc_stm32({}), 0xFFFFFFFFU);
    EXPECT_EQ(_crc_stm32(Bytes{0x00}), 0xC704DD7BU);
    EXPECT_EQ(_crc_stm32(as_bytes("abc")), 0x9C518B2CU);
}

TEST(Crc, MatchesTheWordWiseDefinitionOnArbitraryData) {
    // The definition: each byte XORed into the register, then 32 single-bit
    // shift steps, as the STM32 CRC unit does for a zero-extended word.
    const auto by_definition = [](const Bytes& data) {
        std::uint32_t crc = 0xFFFFFFFFU;
        for (const std::uint8_t byte : data) {
            // The byte lands in the low eight bits, so it takes the full 32 shifts to carry it
            // through the register; eight steps, as in a byte-wise CRC, would give another result.
            crc ^= byte;
            for (int bit = 0; bit < 32; ++bit) {
                crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
            }
        }
        return crc;
    };
    // A fixed seed makes a failing length repeatable. The arithmetic is unsigned, so it wraps
    // without undefined behaviour, and bits 16 to 23 are taken because the low bits of such a
    // generator repeat quickly.
    std::uint32_t seed = 12345;
    // Steps of 7 give the lengths 0, 7, 14 up to 294. They pass through every remainder modulo 4,
    // so data that does not fill whole words is covered too.
    for (std::size_t length = 0; length < 300; length += 7) {
        Bytes data(length);
        for (auto& byte : data) {
            seed = seed * 1103515245U + 12345U;
            byte = static_cast<std::uint8_t>(seed >> 16);
        }
        EXPECT_EQ(_crc_stm32(data), by_definition(data)) << "length " << length;
    }
}

TEST(Frame, WorkedFrames) {
    // The size field counts what follows it: 2 command bytes, 4 of payload and 4 of checksum make
    // 10, or 0A 00 with the low byte first. The whole frame is two bytes longer, 12.
    EXPECT_EQ(build_frame(0, as_bytes("ping")), hex("0A 00 00 00 70 69 6E 67 56 78 3E 65"));
    EXPECT_EQ(build_frame(1), hex("06 00 01 00 35 8A 7B 66"));
}

TEST(Frame, EmptyPayloadIsEightBytesWithSizeSix) {
    const Bytes frame = build_frame(200);
    ASSERT_EQ(frame.size(), 8U);
    EXPECT_EQ(frame[0], 6);
    EXPECT_EQ(frame[1], 0);
}

TEST(Frame, ChecksumCoversSizeField) {
    // Same command and payload bytes, different size field.
    Bytes a = {0x06, 0x00, 0x01, 0x00};
    // The arrays are written out by hand because build_frame derives the size from the payload and
    // could not produce this pair.
    Bytes b = {0x07, 0x00, 0x01, 0x00};
    EXPECT_NE(_crc_stm32(a), _crc_stm32(b));
}

TEST(Frame, RefusesOutOfRangeCommandAndOversizedPayload) {
    EXPECT_THROW(build_frame(-1), std::out_of_range);
    EXPECT_THROW(build_frame(65536), std::out_of_range);
    // The 16-bit size field sets the limit: 65535 less 2 command and 4 checksum bytes leaves 65529
    // for the payload, and the full frame is 65537 bytes. One byte more must be refused, as the
    // size would wrap.
    const Bytes largest(FRAME_MAX_PAYLOAD, 0xAA);
    EXPECT_EQ(build_frame(5, largest).size(), 2 + 0xFFFFU);
    const Bytes too_large(FRAME_MAX_PAYLOAD + 1, 0xAA);
    EXPECT_THROW(build_frame(5, too_large), std::length_error);
}

TEST(FrameParser, ReassemblesFramesSplitAnywhere) {
    const Bytes stream = concat(
        {build_frame(0, as_bytes("ping")), build_frame(3, hex("01 02 03 00")), build_frame(1)});
    // The stream is 12 + 12 + 8 = 32 bytes. A chunk of 1 splits every multi-byte field, while a
    // chunk of 32 delivers three frames in a single feed.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        FrameParser parser;
        std::vector<Frame> frames;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            parser.feed(ByteView(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
            // Drained in a loop because one feed can complete several frames; an empty result
            // means that more bytes are needed.
            while (auto frame = parser.next()) {
                frames.push_back(*frame);
            }
        }
        ASSERT_EQ(frames.size(), 3U) << "chunk " << chunk;
        EXPECT_EQ(frames[0].command, 0);
        EXPECT_EQ(frames[0].payload, Bytes(as_bytes("ping").begin(), as_bytes("ping").end()));
        EXPECT_EQ(frames[1].command, 3);
        EXPECT_EQ(frames[1].payload, hex("01 02 03 00"));
        EXPECT_TRUE(frames[2].payload.empty());
        for (const auto& frame : frames) {
            EXPECT_TRUE(frame.checksum_ok());
        }
        EXPECT_EQ(parser.buffered(), 0U);
    }
}

// A bad checksum does not make the parser drop the frame: it is handed over and the caller must
// ask checksum_ok(). The two bytes of the impossible size have to go together, since dropping just
// the 03 would leave 00 06, a plausible size of 1536, and the parser would wait for it.
TEST(FrameParser, FlagsCorruptChecksumAndSkipsImpossibleSize) {
    FrameParser parser;
    Bytes bad = build_frame(2);
    bad.back() ^= 0x01;
    parser.feed(hex("03 00"));  // size below 6 cannot start a frame
    parser.feed(bad);
    auto frame = parser.next();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->checksum_ok());
    EXPECT_EQ(parser.discarded(), 2U);
}

TEST(Utils, BytesToUint) {
    EXPECT_EQ(bytes_to_uint({}), 0U);
    // The low byte comes first: 1 + 2 * 256 = 513.
    EXPECT_EQ(bytes_to_uint(hex("01 02")), 513U);
    EXPECT_EQ(bytes_to_uint(hex("07 00")), 7U);
    // Longer than 8 bytes is fine while the extra bytes are zero.
    EXPECT_EQ(bytes_to_uint(hex("05 00 00 00 00 00 00 00 00 00")), 5U);
    // The ninth byte is set, which would need a 65th bit.
    EXPECT_THROW(bytes_to_uint(hex("00 00 00 00 00 00 00 00 01")), std::out_of_range);
}

// The value is a long long so that one table can hold numbers just outside even the 32-bit range.
// The encoders are reached through their one-argument form, as default arguments are not part of a
// function pointer's type.
struct IntCase {
    Bytes (*encode)(long long);
    long long value;
    const char* expected;  // nullptr: refused
};

class IntEncoders : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntEncoders, EncodeOrRefuse) {
    const auto& c = GetParam();
    if (c.expected == nullptr) {
        EXPECT_THROW(c.encode(c.value), std::out_of_range);
    } else {
        EXPECT_EQ(c.encode(c.value), hex(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IntEncoders,
                         ::testing::Values(IntCase{int16_to_bytes, 513, "01 02"},
                                           IntCase{int16_to_bytes, 65535, "FF FF"},
                                           IntCase{int16_to_bytes, 65536, nullptr},
                                           IntCase{int16_to_bytes, -1, nullptr},
                                           IntCase{int8_to_bytes, 255, "FF"},
                                           IntCase{int8_to_bytes, 256, nullptr},
                                           IntCase{int8_to_bytes, -1, nullptr},
                                           IntCase{int32_to_bytes, 4096, "00 10 00 00"},
                                           IntCase{int32_to_bytes, 4294967295LL, "FF FF FF FF"},
                                           IntCase{int32_to_bytes, 4294967296LL, nullptr},
                                           IntCase{int32_to_bytes, -5, nullptr}));

// A refusal reaches whoever gave the value: it names the value as they
// know it, never the encoder.
TEST(Utils, RefusalsNameTheValueAsTheCallerKnowsIt) {
    // Gives the refusal's text, or a marker that matches no expected message when nothing is
    // thrown. Another exception type passes through and fails the test.
    const auto message = [](auto encode) {
        try {
            encode();
        } catch (const std::out_of_range& error) {
            return std::string(error.what());
        }
        return std::string("not refused");
    };
    EXPECT_EQ(message([] { return int16_to_bytes(70000, "parameter value"); }),
              "parameter value 70000 is outside 0..65535");
    EXPECT_EQ(message([] { return int32_to_bytes(-1, "flash address"); }),
              "flash address -1 is outside 0..4294967295");
    EXPECT_EQ(message([] { return int8_to_bytes(256); }), "value 256 is outside 0..255");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check;
    // the rest of the wording is left open.
    EXPECT_EQ(message([] {
                  return float_to_bytes(1e39, "parameter value");
              }).rfind("parameter value 1e+39 is beyond single precision", 0),
              0U);
}

// 1.5 is 0x3FC00000 in single precision, sent low byte first. The largest float is about 3.4e38,
// so 1e39 is refused rather than turned into infinity, and NaN is tested with isnan because it
// never equals itself.
TEST(Utils, Floats) {
    EXPECT_EQ(float_to_bytes(1.5), hex("00 00 C0 3F"));
    EXPECT_EQ(float_to_bytes(2.0), hex("00 00 00 40"));
    EXPECT_FLOAT_EQ(bytes_to_float(hex("00 00 C0 3F")), 1.5F);
    EXPECT_THROW(bytes_to_float(hex("00 00 C0")), std::invalid_argument);
    EXPECT_THROW(bytes_to_float(hex("00 00 C0 3F 00")), std::invalid_argument);
    EXPECT_THROW(float_to_bytes(1e39), std::out_of_range);
    EXPECT_TRUE(std::isnan(bytes_to_float(float_to_bytes(std::nan("")))));
}

// Each byte value is a Latin-1 character, so the trip there and back must be exact, zero byte
// included. Values from 0x80 up take two bytes in UTF-8: E9 becomes C3 A9.
TEST(Utils, Latin1RoundTripNeverFails) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    const std::string text = latin1_to_utf8(all);
    EXPECT_EQ(utf8_to_latin1(text), all);
    EXPECT_EQ(latin1_to_utf8(hex("56 E9")), "V\xC3\xA9");
}

TEST(Utils, Hex) {
    EXPECT_EQ(to_hex(hex("00 AB 7f")), "00ab7f");
}
