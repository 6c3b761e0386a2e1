// The general commands every device offers, the hand-off commands, and the
// choice of command set by device name, over the scripted port.
#include <gtest/gtest.h>

#include "command_test_support.h"
#include "connect/devices.h"

using namespace velk;
using namespace velk::testing;

namespace {

struct SoftwareCase {
    const char* reply;
    SoftwareVersion expected;
};

class SoftwareVersionTest : public ::testing::TestWithParam<SoftwareCase> {};

// Checks both directions: the reply is decoded into the expected version, and exactly one request,
// command 3 without payload, was sent for it.
TEST_P(SoftwareVersionTest, DecodesReply) {
    ScriptedLink device;
    device.reply(VelkGeneralCommands::COMMAND_GET_SOFTWARE_VERSION, hex(GetParam().reply));
    VelkTankCommands commands(device.link());
    EXPECT_EQ(commands.get_software_version(), GetParam().expected);
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].command, 3);
    EXPECT_TRUE(device.requests()[0].payload.empty());
}

// The first two numbers take one byte each and the third takes two, low byte first: 01 01 is 1 +
// 256, so 257. A missing byte of the third number counts as 0, so 01 02 gives {1, 2, 0}, and bytes
// after the fourth are ignored, such as the 07 in the last case.
INSTANTIATE_TEST_SUITE_P(Replies, SoftwareVersionTest,
                         ::testing::Values(SoftwareCase{"01 02 03 00", {1, 2, 3}},
                                           SoftwareCase{"00 09 01 01", {0, 9, 257}},
                                           SoftwareCase{"01 02", {1, 2, 0}},
                                           SoftwareCase{"01 02 05", {1, 2, 5}},
                                           SoftwareCase{"FF FE FF FF 07", {255, 254, 65535}}));

// Two bytes are the least that can be decoded, since only the third number may be absent. Below
// that the call must throw and not return a version filled with zeros.
TEST(SoftwareVersion, ReplyShorterThanTwoBytesIsAProtocolError) {
    for (const char* reply : {"", "01"}) {
        ScriptedLink device;
        device.reply(VelkGeneralCommands::COMMAND_GET_SOFTWARE_VERSION, hex(reply));
        VelkUnitCommands commands(device.link());
        try {
            commands.get_software_version();
            ADD_FAILURE() << "no error for reply '" << reply << "'";
        } catch (const VelkConnectProtocolError& error) {
            // Callers handling link errors catch it; the message says what was wrong.
            EXPECT_NE(std::string(error.what()).find("software version"), std::string::npos);
        }
        // A malformed reply is not a lost connection, so the link must still be open afterwards.
        EXPECT_TRUE(device.link().is_connect());
    }
}

struct HardwareCase {
    const char* reply;
    HardwareVersion expected;
};

class HardwareVersionTest : public ::testing::TestWithParam<HardwareCase> {};

// Unlike the software version, no reply is too short here, so the test has no error path.
TEST_P(HardwareVersionTest, DecodesReply) {
    ScriptedLink device;
    device.reply(VelkGeneralCommands::COMMAND_GET_HARDWARE_VERSION, hex(GetParam().reply));
    VelkTankCommands commands(device.link());
    EXPECT_EQ(commands.get_hardware_version(), GetParam().expected);
}

// Four numbers of two bytes each, low byte first: 34 12 is 0x1234. Numbers the reply does not
// reach are 0, down to an empty reply that gives all zeros. In the seven-byte case the last number
// has only 0A and is read as 10.
INSTANTIATE_TEST_SUITE_P(
    Replies, HardwareVersionTest,
    ::testing::Values(HardwareCase{"05 00 01 00 00 00 0A 00", {5, 1, 0, 10}},
                      HardwareCase{"34 12 FF FF 00 01 02 00", {0x1234, 65535, 256, 2}},
                      // Short replies: a number with one byte is that byte, without any 0.
                      HardwareCase{"05 00 01 00 00 00 0A", {5, 1, 0, 10}},
                      HardwareCase{"05 00 01", {5, 1, 0, 0}}, HardwareCase{"05", {5, 0, 0, 0}},
                      HardwareCase{"", {0, 0, 0, 0}}));

TEST(GeneralCommands, NameIsLatin1DecodedAndUidUnchanged) {
    ScriptedLink device;
    // E9 and FF lie outside ASCII. Latin-1 maps each byte to the code point of the same value, so
    // they become U+00E9 and U+00FF in the returned text, while the bytes of the uid must come
    // back raw.
    device.reply(VelkGeneralCommands::COMMAND_GET_NAME, hex("56 65 6C 6B E9 FF"));
    const Bytes uid = hex("00 11 22 33 44 55 66 77 88 99 AA BB");
    device.reply(VelkGeneralCommands::COMMAND_GET_UID, uid);
    VelkTankCommands commands(device.link());
    EXPECT_EQ(commands.get_name(), "Velk\u00E9\u00FF");
    EXPECT_EQ(commands.get_uid(), uid);
}

TEST(GeneralCommands, PingSendsPingAndComparesTheEcho) {
    ScriptedLink device;
    device.on(VelkGeneralCommands::COMMAND_ECHO, [](const Request& request, int seen) {
        // First echo comes back unchanged, the second altered, the third cut.
        Bytes payload = request.payload;
        // `seen` counts from 1. The second echo keeps its length and changes just the case of one
        // letter, and the third is a byte short, so ping must compare both content and length.
        if (seen == 2) {
            payload[0] = 'P';
        } else if (seen == 3) {
            payload.pop_back();
        }
        return std::vector<Bytes>{reply_frame(0, payload)};
    });
    VelkTankCommands commands(device.link());
    EXPECT_TRUE(commands.ping());
    EXPECT_FALSE(commands.ping());
    EXPECT_FALSE(commands.ping());
    ASSERT_EQ(device.requests().size(), 3U);
    EXPECT_EQ(device.requests()[0].payload, hex("70 69 6E 67"));
}

// False from ping means that an answer came and differed. With no answer at all the timeout must
// reach the caller, who otherwise could not tell a faulty echo from a dead device.
TEST(GeneralCommands, PingOfASilentDeviceFailsInsteadOfReturningFalse) {
    ScriptedLink device;
    device.on(VelkGeneralCommands::COMMAND_ECHO,
              [](const Request&, int) { return std::vector<Bytes>{}; });
    VelkTankCommands commands(device.link());
    EXPECT_THROW(commands.ping(), VelkConnectResponseTimoutError);
    EXPECT_EQ(device.requests().size(), 1U) << "general commands make no repeats";
}

TEST(GeneralCommands, ErrorReplyPassesToTheCaller) {
    ScriptedLink device;
    device.on(VelkGeneralCommands::COMMAND_GET_UID,
              [](const Request&, int) { return std::vector<Bytes>{error_frame(hex("07 00"))}; });
    VelkTankCommands commands(device.link());
    try {
        commands.get_uid();
        FAIL() << "no error";
    } catch (const VelkConnectGotErrorCode& error) {
        // The error payload is read low byte first, so 07 00 is code 7.
        EXPECT_EQ(error.error_code, 7U);
    }
    // The refusal leaves the link usable for the next request.
    EXPECT_NO_THROW(commands.get_hardware_version());
    EXPECT_EQ(device.requests().back().command, VelkGeneralCommands::COMMAND_GET_HARDWARE_VERSION);
}

// The requests that get no reply: each is written, then the link is closed.
struct NoReplyCase {
    const char* name;
    // Decides which set build_commands makes, so it must name a device whose set offers the
    // command that `call` uses.
    std::string device;
    int command;
    std::function<void(VelkGeneralCommands&)> call;
};

// Reset appears for two devices because two different sets inherit it. The entry names must be
// unique, as they become the names of the generated tests, and may hold only letters, digits and
// underscores.
std::vector<NoReplyCase> no_reply_cases() {
    return {
        {"system_reset", "Velk Tank", 5, [](VelkGeneralCommands& c) { c.system_reset(); }},
        {"bootloader_reset", "Velk Bootloader", 5,
         [](VelkGeneralCommands& c) { c.system_reset(); }},
        {"go_to_app", "Velk Bootloader", 201,
         [](VelkGeneralCommands& c) { dynamic_cast<VelkBootloaderCommands&>(c).go_to_app(); }},
        {"jump_to_stm_bootloader", "Velk Unit", 152,
         [](VelkGeneralCommands& c) {
             // A cast to a reference throws std::bad_cast when the set is of another class, so a
             // wrong device name in this table fails the test and does not lead to a null call.
             dynamic_cast<VelkCommonCommands&>(c).jump_to_stm_bootloader();
         }},
    };
}

class NoReplyTest : public ::testing::TestWithParam<NoReplyCase> {};

TEST_P(NoReplyTest, SendsThenClosesTheLink) {
    ScriptedLink device(GetParam().device);
    auto commands = build_commands(device.link());
    // The count is compared as a difference, so closes that happened while the link was being set
    // up do not matter.
    const int closes_before = device.port().closes;
    GetParam().call(*commands);
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].command, GetParam().command);
    EXPECT_TRUE(device.requests()[0].payload.empty());
    EXPECT_FALSE(device.link().is_connect());
    EXPECT_EQ(device.port().closes, closes_before + 1);
}

// The set is built while the link is open and the link is closed afterwards, as happens when a
// device goes away between two calls. The call must notice this before it touches the port.
TEST_P(NoReplyTest, OnAClosedLinkFailsBeforeSending) {
    ScriptedLink device(GetParam().device);
    auto commands = build_commands(device.link());
    device.link().disconnect();
    const std::size_t writes_before = device.port().writes.size();
    EXPECT_THROW(GetParam().call(*commands), VelkConnectDisconnectedError);
    EXPECT_EQ(device.port().writes.size(), writes_before);
}

TEST_P(NoReplyTest, PortFailureDuringTheWritePassesOnAndLeavesThePortOpen) {
    ScriptedLink device(GetParam().device);
    auto commands = build_commands(device.link());
    // Set only after the link and the set are ready, so the request itself is the first write to
    // fail.
    device.port().fail_writes = true;
    const int closes_before = device.port().closes;
    try {
        GetParam().call(*commands);
        FAIL() << "no error";
    } catch (const VelkConnectDisconnectedError&) {
        // Handlers are tried in order, and this one stands ahead of the general VelkConnectError,
        // whose empty body marks the accepted outcome.
        FAIL() << "a port failure is not a closed link";
    } catch (const VelkConnectError&) {
    }
    // The link counts as down after the failed write although the port was not closed. Code that
    // relies on is_connect() alone therefore cannot conclude that the port has been released.
    EXPECT_FALSE(device.link().is_connect());
    EXPECT_EQ(device.port().closes, closes_before) << "disconnect() only after a written request";
}

// Runs each of the three NoReplyTest bodies for every table entry, so a new command without a
// reply needs only a new entry.
INSTANTIATE_TEST_SUITE_P(Commands, NoReplyTest, ::testing::ValuesIn(no_reply_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Devices, NamesAndEssentialList) {
    EXPECT_EQ(DEVICE_BOOTLOADER, "Velk Bootloader");
    EXPECT_EQ(DEVICE_TANK, "Velk Tank");
    EXPECT_EQ(DEVICE_UNIT, "Velk Unit");
    EXPECT_EQ(DEVICES_ESSENTIAL_LIST.size(), 2U);
    EXPECT_TRUE(is_essential_device("Velk Tank"));
    EXPECT_TRUE(is_essential_device("Velk Unit"));
    EXPECT_FALSE(is_essential_device("Velk Bootloader"));
    EXPECT_FALSE(is_essential_device(""));
    // One more than the essential list, since the bootloader is served but not essential.
    EXPECT_EQ(COMMANDS_MAP().size(), 3U);
}

TEST(Devices, BuildCommandsChoosesTheSetByTheDeviceName) {
    struct Case {
        std::string name;
        // The casts return pointers, which convert to bool: true when the set is of the expected
        // class, false for a null result.
        std::function<bool(VelkGeneralCommands*)> is_expected_type;
    };
    const std::vector<Case> cases = {
        {"Velk Bootloader",
         [](VelkGeneralCommands* c) { return dynamic_cast<VelkBootloaderCommands*>(c); }},
        {"Velk Tank", [](VelkGeneralCommands* c) { return dynamic_cast<VelkTankCommands*>(c); }},
        {"Velk Unit", [](VelkGeneralCommands* c) { return dynamic_cast<VelkUnitCommands*>(c); }},
    };
    for (const auto& c : cases) {
        ScriptedLink device(c.name);
        auto commands = build_commands(device.link());
        ASSERT_NE(commands, nullptr);
        EXPECT_TRUE(c.is_expected_type(commands.get())) << c.name;
        EXPECT_EQ(commands->device_name(), c.name);
        // Comparing addresses shows that the set refers to the caller's link and holds no copy.
        // The link must therefore outlive the set, which holds here because `device` is declared
        // first and destroyed last.
        EXPECT_EQ(&commands->connect, &device.link());
        EXPECT_TRUE(device.requests().empty()) << "building a set sends nothing";
    }
}

TEST(Devices, UnknownNameIsNotALinkError) {
    // The last byte is not ASCII, so the name also has to survive decoding. The error must carry
    // it exactly as the link reports it.
    ScriptedLink device("Velk Toaster \xE9");
    try {
        build_commands(device.link());
        FAIL() << "no error";
    } catch (const VelkConnectError&) {
        // Code that retries or reconnects on link errors would gain nothing here, since the device
        // did answer and just has no command set.
        FAIL() << "an unknown device must not look like a link failure";
    } catch (const UnknownDeviceError& error) {
        EXPECT_EQ(error.name, device.link().device_name());
        EXPECT_NE(std::string(error.what()).find("Velk Toaster"), std::string::npos);
    }
    EXPECT_TRUE(device.link().is_connect());
}

// All four sets share one link to a unit and are constructed directly, so no constructor may
// refuse a link of another name. Each reports the name fixed by its class, and the general set,
// which belongs to no device, reports an empty one.
TEST(Devices, DeviceNameIsTheClassNameNotTheLinkName) {
    ScriptedLink device("Velk Unit");
    VelkTankCommands tank(device.link());
    VelkUnitCommands unit(device.link());
    VelkBootloaderCommands bootloader(device.link());
    VelkGeneralCommands general(device.link());
    EXPECT_EQ(tank.device_name(), "Velk Tank");
    EXPECT_EQ(unit.device_name(), "Velk Unit");
    EXPECT_EQ(bootloader.device_name(), "Velk Bootloader");
    EXPECT_TRUE(general.device_name().empty());
    EXPECT_EQ(device.link().device_name(), "Velk Unit");
}

}  // namespace
