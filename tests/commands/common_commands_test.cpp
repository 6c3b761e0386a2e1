// The application firmware's command set over the scripted port: payloads,
// reply decoding, and the sound upload with its trace and progress lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_test_support.h"
#include "connect/devices.h"

using namespace velk;
using namespace velk::testing;

namespace {

using C = VelkCommonCommands;

// Checks both sides of a command call: the bytes the host put into its request, and the value or
// exception it made of the reply. Tests that talk to the device set replies or silences on a
// ScriptedLink first, then build a command set over its link. The link leaves its opening name
// exchange out of requests(), so the recorded count is exactly the traffic of the calls under
// test. Upload tests share a fixture and also capture standard output, because the trace and
// percent lines are part of the expected result. The unpack and percent tests need no link and
// call the functions directly.
struct ParamCase {
    const char* reply;
    ParamValue expected;
};

class GetParamTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(GetParamTest, DecodesByReplyLength) {
    ScriptedLink device;
    device.reply(C::COMMAND_GET_PARAM, hex(GetParam().reply));
    VelkTankCommands commands(device.link());
    const ParamValue value = commands.get_param(0x0103);
    // Comparing the variant index separately makes a failure show that the wrong type was chosen,
    // for instance an int 0 where a float 0.0 was due.
    EXPECT_EQ(value.index(), GetParam().expected.index());
    EXPECT_EQ(value, GetParam().expected);
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].payload, hex("03 01"));
}

// Four bytes are a little-endian float (3F C0 00 00 is 1.5) and two bytes an unsigned integer
// (0x2710 is 10000, FF FF is 65535 and not -1). For the other lengths here the first byte alone is
// the value, so three bytes give 7 and five give 9.
INSTANTIATE_TEST_SUITE_P(Replies, GetParamTest,
                         ::testing::Values(ParamCase{"00 00 C0 3F", 1.5F},
                                           ParamCase{"00 00 00 00", 0.0F},
                                           ParamCase{"10 27", 10000}, ParamCase{"FF FF", 65535},
                                           ParamCase{"05", 5}, ParamCase{"07 01 02", 7},
                                           ParamCase{"09 00 00 00 00", 9}));

// With no first byte to fall back on, the call has to throw; returning 0 would look like a genuine
// parameter value.
TEST(GetParam, EmptyReplyIsAProtocolError) {
    ScriptedLink device;
    device.reply(C::COMMAND_GET_PARAM, {});
    VelkTankCommands commands(device.link());
    EXPECT_THROW(commands.get_param(3), VelkConnectProtocolError);
}

// The payload is the index in two bytes, then the value: bools and integers take two bytes,
// floating-point values four. The C++ type decides, not the number, so 2.0 goes out as the float
// 00 00 00 40 although it is whole.
TEST(SetParam, ValueTypeDecidesTheEncoding) {
    struct Case {
        const char* name;
        std::function<void(VelkCommonCommands&)> call;
        const char* payload;
    };
    // Neither a bool nor a number, so set_param sends the index and no value bytes.
    struct Opaque {};
    const std::vector<Case> cases = {
        {"true", [](auto& c) { c.set_param(3, true); }, "03 00 01 00"},
        {"false", [](auto& c) { c.set_param(3, false); }, "03 00 00 00"},
        {"int", [](auto& c) { c.set_param(0x0203, 0x1234); }, "03 02 34 12"},
        {"uint8", [](auto& c) { c.set_param(3, std::uint8_t{200}); }, "03 00 C8 00"},
        {"whole double", [](auto& c) { c.set_param(3, 2.0); }, "03 00 00 00 00 40"},
        {"float", [](auto& c) { c.set_param(3, 1.5F); }, "03 00 00 00 C0 3F"},
        {"other type", [](auto& c) { c.set_param(3, Opaque{}); }, "03 00"},
    };
    for (const auto& c : cases) {
        // A new link for each case keeps requests()[0] the request of that case.
        ScriptedLink device;
        VelkUnitCommands commands(device.link());
        c.call(commands);
        ASSERT_EQ(device.requests().size(), 1U) << c.name;
        EXPECT_EQ(device.requests()[0].command, 111) << c.name;
        EXPECT_EQ(device.requests()[0].payload, hex(c.payload)) << c.name;
    }
}

// Indexes and integer values must fit 0 to 65535, since they travel as two bytes. 1e39 is a valid
// double but lies above the largest float, about 3.4e38. All the calls share one link, so the
// single check at the end proves that none of them sent a frame.
TEST(SetParam, OutOfRangeArgumentsFailBeforeAnythingIsSent) {
    ScriptedLink device;
    VelkTankCommands commands(device.link());
    EXPECT_THROW(commands.set_param(3, 65536), std::out_of_range);
    EXPECT_THROW(commands.set_param(3, -1), std::out_of_range);
    EXPECT_THROW(commands.set_param(65536, 1), std::out_of_range);
    EXPECT_THROW(commands.set_param(-1, 1.0), std::out_of_range);
    EXPECT_THROW(commands.set_param(3, 1e39), std::out_of_range);
    EXPECT_THROW(commands.read_flash(-1), std::out_of_range);
    EXPECT_THROW(commands.read_flash(0, 65536), std::out_of_range);
    EXPECT_THROW(commands.write_hardware_version(1, 2, 3, 70000), std::out_of_range);
    EXPECT_TRUE(device.requests().empty());
}

// Fields are little-endian and packed without gaps. A flash read is a four-byte address and a
// two-byte length, so the default 00 00 00 00 00 01 asks for 256 bytes from address 0. A sound
// part is a two-byte slot, a four-byte position and the raw data. No handler is set, so
// ScriptedLink answers with an empty reply, which these calls must accept.
TEST(CommonCommands, RequestPayloads) {
    struct Case {
        const char* name;
        std::function<void(VelkCommonCommands&)> call;
        int command;
        const char* payload;
    };
    const std::vector<Case> cases = {
        {"read_flash default", [](auto& c) { c.read_flash(); }, 151, "00 00 00 00 00 01"},
        {"read_flash", [](auto& c) { c.read_flash(0x08004000, 16); }, 151, "00 40 00 08 10 00"},
        {"write_hardware_version", [](auto& c) { c.write_hardware_version(5, 1, 0, 10); }, 150,
         "05 00 01 00 00 00 0A 00"},
        {"save_params", [](auto& c) { c.save_params(); }, 112, ""},
        {"reset_params", [](auto& c) { c.reset_params(); }, 113, ""},
        {"reset_sounds", [](auto& c) { c.reset_sounds(); }, 123, ""},
        {"start_tests", [](auto& c) { c.start_tests(); }, 170, ""},
        {"get_sound_info", [](auto& c) { c.get_sound_info(0x0102); }, 122, "02 01"},
        {"write_sound_file_part", [](auto& c) { c.write_sound_file_part(2, 0x40, hex("AA BB")); },
         121, "02 00 40 00 00 00 AA BB"},
    };
    for (const auto& c : cases) {
        ScriptedLink device;
        VelkTankCommands commands(device.link());
        c.call(commands);
        ASSERT_EQ(device.requests().size(), 1U) << c.name;
        EXPECT_EQ(device.requests()[0].command, c.command) << c.name;
        EXPECT_EQ(device.requests()[0].payload, hex(c.payload)) << c.name;
    }
}

TEST(CommonCommands, ReadFlashAndHardwareVersionReturnTheReply) {
    ScriptedLink device;
    device.reply(C::COMMAND_READ_FLASH, hex("DE AD BE EF"));
    device.reply(C::COMMAND_WRITE_HARDWARE_VERSION, hex("01"));
    VelkTankCommands commands(device.link());
    EXPECT_EQ(commands.read_flash(), hex("DE AD BE EF"));
    EXPECT_EQ(commands.write_hardware_version(1, 2, 3, 4), hex("01"));
}

// Voltages are floats (40 A0 00 00 is 5.0). The other two are unsigned little-endian integers of
// varying length: four bytes give 0x11000, and the single byte 2A gives 42.
TEST(CommonCommands, VoltagesFreeMemoryAndPlayerLoad) {
    ScriptedLink device;
    device.reply(C::COMMAND_GET_VOLTAGE_BATTERY, float_to_bytes(3.7));
    device.reply(C::COMMAND_GET_VOLTAGE_5V, hex("00 00 A0 40"));
    device.reply(C::COMMAND_GET_FREE_MEM, hex("00 10 01 00"));
    device.reply(C::COMMAND_GET_PLAYER_PERFORMANCE, hex("2A"));
    VelkTankCommands commands(device.link());
    EXPECT_FLOAT_EQ(commands.get_voltage_battery(), 3.7F);
    EXPECT_FLOAT_EQ(commands.get_voltage_5v(), 5.0F);
    EXPECT_EQ(commands.get_free_mem(), 0x11000U);
    EXPECT_EQ(commands.get_player_performance(), 42U);
}

// A voltage needs exactly four bytes, so none, three and five are refused. The integer replies
// fail on their value: a 01 in the ninth byte stands for 2 to the power of 64, more than a 64-bit
// integer holds.
TEST(CommonCommands, MalformedNumericRepliesAreProtocolErrors) {
    struct Case {
        int command;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {C::COMMAND_GET_VOLTAGE_BATTERY, "00 00 C0"},
        {C::COMMAND_GET_VOLTAGE_BATTERY, ""},
        {C::COMMAND_GET_VOLTAGE_5V, "00 00 C0 3F 00"},
        {C::COMMAND_GET_FREE_MEM, "00 00 00 00 00 00 00 00 01"},
        {C::COMMAND_GET_PLAYER_PERFORMANCE, "01 00 00 00 00 00 00 00 00 FF"},
    };
    for (const auto& c : cases) {
        ScriptedLink device;
        device.reply(c.command, hex(c.reply));
        VelkTankCommands commands(device.link());
        const auto call = [&] {
            switch (c.command) {
                case C::COMMAND_GET_VOLTAGE_BATTERY:
                    commands.get_voltage_battery();
                    break;
                case C::COMMAND_GET_VOLTAGE_5V:
                    commands.get_voltage_5v();
                    break;
                case C::COMMAND_GET_FREE_MEM:
                    commands.get_free_mem();
                    break;
                default:
                    commands.get_player_performance();
            }
        };
        EXPECT_THROW(call(), VelkConnectProtocolError) << c.command << " '" << c.reply << "'";
    }
}

// The counterpart of the oversized replies above: ten bytes are accepted because those beyond the
// second are zero. A check on length alone would break this.
TEST(CommonCommands, FreeMemoryWithZeroHighBytesStillFits) {
    ScriptedLink device;
    device.reply(C::COMMAND_GET_FREE_MEM, hex("01 02 00 00 00 00 00 00 00 00"));
    VelkTankCommands commands(device.link());
    EXPECT_EQ(commands.get_free_mem(), 0x0201U);
}

struct UnpackCase {
    const char* record;
    SoundInfo expected;
};

class SoundInfoUnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(SoundInfoUnpackTest, Decodes) {
    EXPECT_EQ(SoundInfo::unpack(hex(GetParam().record)), GetParam().expected);
}

// The trailing defaults equal the zeros that unpack leaves for absent fields, so a shortened
// record can be written with fewer arguments.
SoundInfo sound(int id, std::uint32_t size, std::uint32_t pos, int model = 0, int major = 0,
                int minor = 0) {
    return SoundInfo{id, size, pos, model, major, minor};
}

// A full record is 14 bytes: id (2), size (4), position (4), model (2), then one byte each for
// major and minor version. Extra bytes are ignored and missing ones count as zero, even inside a
// field: in 34 12 10 00 00 the size has only three of its four bytes and still reads 16.
INSTANTIATE_TEST_SUITE_P(
    Records, SoundInfoUnpackTest,
    ::testing::Values(
        UnpackCase{"01 00 10 00 00 00 00 02 00 00 07 00 01 02", sound(1, 16, 512, 7, 1, 2)},
        UnpackCase{"01 00 10 00 00 00 00 02 00 00 07 00 01 02 99", sound(1, 16, 512, 7, 1, 2)},
        UnpackCase{"01 00 10 00 00 00 00 02 00 00 07 00 01", sound(1, 16, 512, 7, 1, 0)},
        UnpackCase{"01 00 10 00 00 00 00 02 00 00 07", sound(1, 16, 512, 7)},
        UnpackCase{"01 00 10 00 00 00 00 02", sound(1, 16, 512)},
        UnpackCase{"34 12 10 00 00", sound(0x1234, 16, 0)}, UnpackCase{"01", sound(1, 0, 0)},
        UnpackCase{"", sound(0, 0, 0)}));

// Gives the same result as unpacking a record that ends after the position, so both ways of
// building a SoundInfo agree.
TEST(SoundInfo, BuiltByHandDefaultsTheRest) {
    const SoundInfo info{3, 100, 200};
    EXPECT_EQ(info.get_id(), 3);
    EXPECT_EQ(info.model_id, 0);
    EXPECT_EQ(info.version_major, 0);
    EXPECT_EQ(info.version_minor, 0);
}

// An error reply or an empty one means there is no record and gives nullopt instead of an
// exception, and the link stays open. A record that arrives under another command code is still
// decoded.
TEST(GetSoundInfo, RepliesAcceptedSilently) {
    struct Case {
        const char* name;
        Bytes reply;
        std::optional<SoundInfo> expected;
    };
    const Bytes record = hex("01 00 10 00 00 00 00 02 00 00 07 00 01 02");
    const std::vector<Case> cases = {
        {"record", reply_frame(122, record), sound(1, 16, 512, 7, 1, 2)},
        {"error reply", error_frame(hex("02 00")), std::nullopt},
        {"empty reply", reply_frame(122), std::nullopt},
        {"other command code", reply_frame(121, record), sound(1, 16, 512, 7, 1, 2)},
    };
    for (const auto& c : cases) {
        ScriptedLink device;
        device.on(C::COMMAND_GET_SOUND_INFO,
                  [reply = c.reply](const Request&, int) { return std::vector<Bytes>{reply}; });
        VelkTankCommands commands(device.link());
        EXPECT_EQ(commands.get_sound_info(4), c.expected) << c.name;
        EXPECT_TRUE(device.link().is_connect()) << c.name;
    }
}

// Silence must not turn into nullopt, or a caller could not tell a slot without a record from a
// device that has stopped answering.
TEST(GetSoundInfo, LinkFailuresStillPassOn) {
    ScriptedLink device;
    device.on(C::COMMAND_GET_SOUND_INFO, [](const Request&, int) { return std::vector<Bytes>{}; });
    VelkTankCommands commands(device.link());
    EXPECT_THROW(commands.get_sound_info(4), VelkConnectResponseTimoutError);
}

class SoundUpload : public ::testing::Test {
protected:
    // Declared before commands, which is initialised from device.link(); swapping the two would
    // use the link before it exists.
    ScriptedLink device;
    VelkUnitCommands commands{device.link()};
    TempDir dir;
};

// Parts hold at most 32 bytes, so 70 bytes go as 32, 32 and 6, after one info request. That
// request carries slot 5, the id 0x0109 as 09 01 and the size 70 as 46 00 00 00. The trace line
// prints the same three values in decimal, hence 265.
TEST_F(SoundUpload, SeventyByteFileGoesInThreeParts) {
    const Bytes content = counting_bytes(70, 0x20);
    const std::string file = dir.write("sound.raw", content);
    OutputCapture out;
    commands.write_sound_file(5, file, 0x0109);

    const auto& requests = device.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].command, 120);
    EXPECT_EQ(requests[0].payload, hex("05 00 09 01 46 00 00 00"));
    const std::vector<std::pair<std::size_t, std::size_t>> parts = {{0, 32}, {32, 32}, {64, 6}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto [pos, length] = parts[i];
        const Request& part = requests[i + 1];
        EXPECT_EQ(part.command, 121);
        const Bytes expected = concat({hex("05 00"), int32_to_bytes(static_cast<long long>(pos)),
                                       ByteView(content).subspan(pos, length)});
        EXPECT_EQ(part.payload, expected) << "part " << i;
    }
    // 32/70 -> 45, 64/70 -> 91, 70/70 -> 100.
    EXPECT_EQ(out.text(), "5 265 70\n5: 45%\n5: 91%\n5: 100%\n");
}

// A size of zero leaves no part to send, so no percent line appears either, not even 100%.
TEST_F(SoundUpload, EmptyFileSendsOnlyTheInfo) {
    const std::string file = dir.write("empty.raw", {});
    OutputCapture out;
    commands.write_sound_file(2, file, 7);
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].command, 120);
    EXPECT_EQ(device.requests()[0].payload, hex("02 00 07 00 00 00 00 00"));
    EXPECT_EQ(out.text(), "2 7 0\n");
}

// The file makes 50 blocks of 2% each. 928/1600 is 0.58, which a double holds slightly too low, so
// multiplying by 100 and truncating gives 57. Multiplying first would give exactly 58 and change
// the printed line.
TEST_F(SoundUpload, PercentIsDividedFirstAndTruncated) {
    const std::string file = dir.write("long.raw", counting_bytes(1600));
    OutputCapture out;
    commands.write_sound_file(1, file, 1);
    EXPECT_EQ(device.requests_of(121).size(), 50U);
    const std::string text = out.text();
    // 928 of 1,600 bytes (block 29) is 57.999... -> 57; there is no 58.
    EXPECT_NE(text.find("\n1: 57%\n1: 60%\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("58%"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("1: 100%\n"));
}

TEST_F(SoundUpload, NoLineWhileThePercentStaysTheSame) {
    // 32-byte blocks of a 10,000-byte file: 0.32% each, so most blocks add no line.
    const std::string file = dir.write("big.raw", counting_bytes(10000));
    OutputCapture out;
    commands.write_sound_file(3, file, 1);
    // 10,000 / 32 is 312.5, so the 313th part carries the last 16 bytes.
    EXPECT_EQ(device.requests_of(121).size(), 313U);
    std::istringstream lines(out.text());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "3 1 10000");
    // Starting from 0 with a strict comparison also rules out a 0% line: the first block reaches
    // only 0.32% and must print nothing.
    int previous = 0;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("3: ") && line.ends_with("%")) << line;
        const int percent = std::stoi(line.substr(3));
        EXPECT_GT(percent, previous);
        previous = percent;
        ++count;
    }
    EXPECT_EQ(previous, 100);
    // One block adds less than 1%, so no percent is skipped and each value from 1 to 100 shows
    // once.
    EXPECT_EQ(count, 100);
}

// The file has to be opened before the trace line is printed and the info request is sent;
// otherwise the device would be told of a sound that never follows.
TEST_F(SoundUpload, MissingFileFailsBeforeAnythingIsSent) {
    OutputCapture out;
    EXPECT_THROW(commands.write_sound_file(1, (dir.path() / "nothing").string(), 1), VelkFileError);
    EXPECT_TRUE(device.requests().empty());
    EXPECT_TRUE(out.text().empty());
}

TEST_F(SoundUpload, FileThatShrinksDuringTheUploadIsAFailure) {
    // Larger than the stream's buffer, so the cut shows in a later read.
    const std::string file = dir.write("s.raw", counting_bytes(200 * 1024));
    // The handler runs inside the port's write hook, so the file is cut while the upload is
    // between two reads. The size announced in the info request is then no longer reachable.
    device.on(C::COMMAND_WRITE_SOUND_FILE, [&file](const Request&, int seen) {
        if (seen == 1) {
            std::filesystem::resize_file(file, 100);
        }
        return std::vector<Bytes>{reply_frame(121)};
    });
    OutputCapture out;
    try {
        commands.write_sound_file(4, file, 1);
        FAIL() << "a cut-short upload was reported as done";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("of its 204800 bytes"), std::string::npos) << text;
        EXPECT_NE(text.find("slot 4"), std::string::npos) << text;
    }
    // Percent lines for the parts already sent are fine, but the final one would announce success.
    EXPECT_EQ(out.text().find("4: 100%"), std::string::npos);
}

// The arguments are printed as given, before 70000 fails the two-byte range check.
TEST_F(SoundUpload, TraceLineComesFirstEvenForRefusedArguments) {
    OutputCapture out;
    EXPECT_THROW(commands.write_sound_info(70000, 1, 2), std::out_of_range);
    EXPECT_EQ(out.text(), "70000 1 2\n");
    EXPECT_TRUE(device.requests().empty());
}

// The info request is answered on its fourth attempt and the first part on its third. The 40 bytes
// make two parts, so command 121 is seen 3 + 1 times. Attempt 4 is logged for the info alone,
// attempt 2 once for the info and once for the first part. The equal payloads show that a repeat
// resends the same block and does not move on.
TEST_F(SoundUpload, InfoAndPartsRepeatAfterLinkFailuresOnly) {
    LogCapture log;
    OutputCapture out;
    device.silent_first(C::COMMAND_WRITE_SOUND_INFO, 3);
    device.silent_first(C::COMMAND_WRITE_SOUND_FILE, 2);
    const std::string file = dir.write("s.raw", counting_bytes(40));
    commands.write_sound_file(1, file, 1);
    EXPECT_EQ(device.requests_of(120).size(), 4U);
    const auto parts = device.requests_of(121);
    ASSERT_EQ(parts.size(), 4U);  // first part three times, second once
    EXPECT_EQ(parts[0].payload, parts[2].payload);
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 4"), 1);
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 2"), 2);
}

// A silence of 100 requests outlasts the limit of four attempts. All four are for the first part,
// and the last timeout reaches the caller.
TEST_F(SoundUpload, FourUnansweredAttemptsEndTheUpload) {
    device.silent_first(C::COMMAND_WRITE_SOUND_FILE, 100);
    const std::string file = dir.write("s.raw", counting_bytes(40));
    OutputCapture out;
    EXPECT_THROW(commands.write_sound_file(1, file, 1), VelkConnectResponseTimoutError);
    EXPECT_EQ(device.requests_of(121).size(), 4U);
}

// The device did answer, so repeating is wrong here. 100 bytes would need four parts; the count of
// two shows that the refused second part was neither sent again nor followed by a third.
TEST_F(SoundUpload, ErrorReplyEndsTheUploadWithoutRepeat) {
    device.on(C::COMMAND_WRITE_SOUND_FILE, [](const Request&, int seen) {
        return std::vector<Bytes>{seen == 2 ? error_frame(hex("09")) : reply_frame(121)};
    });
    const std::string file = dir.write("s.raw", counting_bytes(100));
    OutputCapture out;
    try {
        commands.write_sound_file(1, file, 1);
        FAIL() << "no error";
    } catch (const VelkConnectGotErrorCode& error) {
        EXPECT_EQ(error.error_code, 9U);
    }
    EXPECT_EQ(device.requests_of(121).size(), 2U);
}

// Results are truncated, not rounded: 32/52 is 61.5% and gives 61, 16/52 is 30.8% and gives 30. A
// total of zero gives 0 and is not divided by.
TEST(Progress, PercentArithmetic) {
    EXPECT_EQ(progress_percent(928, 1600), 57);
    EXPECT_EQ(progress_percent(32, 52), 61);
    EXPECT_EQ(progress_percent(16, 52), 30);
    EXPECT_EQ(progress_percent(1600, 1600), 100);
    EXPECT_EQ(progress_percent(0, 0), 0);
}

}  // namespace
