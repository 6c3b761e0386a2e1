// The general commands in each role, refused commands and what the device
// does with damaged input, over a raw host descriptor.
#include <gtest/gtest.h>

#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

// One row for each role. The versions are raw payload bytes, so the byte order is checked along
// with the values.
struct RoleCase {
    Role role;
    std::string name;
    Bytes software_version;
    std::optional<Bytes> hardware_version;  // none: the bootloader refuses it
};

class GeneralCommands : public SimTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(GeneralCommands, AnswersNameUidVersionsAndEcho) {
    const RoleCase& c = GetParam();
    start_device(c.role);
    auto host = open_host();

    const auto name = host->exchange(1);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->checksum_ok());
    EXPECT_EQ(name->command, 1);
    // Exactly the Latin-1 text, no terminator or padding.
    EXPECT_EQ(name->payload, bytes_of(c.name));

    const auto uid = host->exchange(2);
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->command, 2);
    EXPECT_EQ(uid->payload.size(), 12U);
    EXPECT_EQ(uid->payload, device_->state().uid);

    const auto software = host->exchange(3);
    ASSERT_TRUE(software);
    EXPECT_EQ(software->command, 3);
    EXPECT_EQ(software->payload, c.software_version);

    const auto hardware = host->exchange(4);
    ASSERT_TRUE(hardware);
    if (c.hardware_version) {
        EXPECT_EQ(hardware->command, 4);
        EXPECT_EQ(hardware->payload, *c.hardware_version);
    } else {
        // A refusal is a normal frame with the error command. Its payload is the code 1 as two
        // bytes, low byte first.
        EXPECT_EQ(hardware->command, FRAME_ERROR_COMMAND);
        EXPECT_EQ(hardware->payload, (Bytes{0x01, 0x00}));
    }

    // Zeros, 0xFF and everything between must pass unchanged, which shows that framing depends on
    // the size field and not on special byte values. The empty payload covers the other end.
    Bytes every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i) {
        every_byte[i] = static_cast<std::uint8_t>(i);
    }
    for (const Bytes& payload : {bytes_of("ping"), Bytes{}, every_byte}) {
        const auto echo = host->exchange(0, payload);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->command, 0);
        EXPECT_EQ(echo->payload, payload);
    }

    for (const int block_mode : {6, 7}) {
        const auto reply = host->exchange(block_mode);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, block_mode);
        EXPECT_TRUE(reply->payload.empty());
    }
    // The list keeps the order of arrival, with one 0 for each of the three echoes. Command 4 is
    // listed for the bootloader as well, so refused requests count too.
    EXPECT_EQ(device_->requests(), (std::vector<int>{1, 2, 3, 4, 0, 0, 0, 6, 7}));
}

// gtest allows only letters, digits and underscores in these names, so substr(5) drops "Velk "
// with its space: "Velk Tank" becomes "Tank".
INSTANTIATE_TEST_SUITE_P(
    Roles, GeneralCommands,
    ::testing::Values(RoleCase{Role::Bootloader, "Velk Bootloader", {0x00, 0x09, 0x01, 0x00}, {}},
                      RoleCase{Role::Tank,
                               "Velk Tank",
                               {0x01, 0x02, 0x03, 0x00},
                               Bytes{0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00}},
                      RoleCase{Role::Unit,
                               "Velk Unit",
                               {0x01, 0x02, 0x03, 0x00},
                               Bytes{0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00}}),
    [](const auto& info) { return std::string(info.param.name.substr(5)); });

TEST_F(SimTest, VersionsComeFromTheState) {
    start_device(Role::Unit);
    DeviceState state = device_->state();
    // The first two parts take one byte each and the third takes two, low byte first: 0x1234 is
    // sent as 0x34, 0x12. The hardware version uses two bytes for each of its four parts.
    state.app_soft_version = {4, 200, 0x1234};
    state.hard_version = {0x0102, 2, 3, 0xFFFF};
    device_->set_state(state);
    auto host = open_host();
    EXPECT_EQ(host->exchange(3)->payload, (Bytes{4, 200, 0x34, 0x12}));
    EXPECT_EQ(host->exchange(4)->payload, (Bytes{0x02, 0x01, 2, 0, 3, 0, 0xFF, 0xFF}));
}

// A role and a command it does not know. The table includes 0xFFFE, the value just below the error
// command 0xFFFF.
struct RefusedCase {
    Role role;
    int command;
};

class RefusedCommands : public SimTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommands, GetAnErrorReplyAndChangeNothing) {
    start_device(GetParam().role);
    // Taken before the request, so that a refused erase or block write would show up as a
    // difference in flash.
    const DeviceState before = device_->state();
    auto host = open_host();
    const auto reply = host->exchange(GetParam().command);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->checksum_ok());
    EXPECT_EQ(reply->command, FRAME_ERROR_COMMAND);
    EXPECT_EQ(bytes_to_uint(reply->payload), ERROR_UNKNOWN_COMMAND);
    EXPECT_EQ(reply->payload.size(), 2U);
    // Still there in the same role: nothing restarted.
    EXPECT_EQ(host->exchange(1)->payload, bytes_of(role_name(GetParam().role)));
    EXPECT_EQ(device_->state().flash, before.flash);
    // A refused restart command must not restart anything either, so the first appearance is still
    // the only one.
    EXPECT_EQ(device_->appearances(), 1);
}

// Bootloader commands on an application and the other way round are as
// unknown as codes nobody uses.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCommands,
    ::testing::Values(RefusedCase{Role::Tank, 200}, RefusedCase{Role::Tank, 201},
                      RefusedCase{Role::Unit, 210}, RefusedCase{Role::Unit, 212},
                      RefusedCase{Role::Bootloader, 12}, RefusedCase{Role::Bootloader, 110},
                      RefusedCase{Role::Bootloader, 152}, RefusedCase{Role::Tank, 999},
                      RefusedCase{Role::Bootloader, 0xFFFE}));

TEST_F(SimTest, RequestWithBadChecksumIsIgnoredAndTraced) {
    start_device(Role::Tank);
    auto host = open_host();
    Bytes damaged = build_frame(1);
    // Flipping one bit in the last byte leaves the size and command readable. The device can still
    // cut out the frame and trace it as command 1.
    damaged.back() ^= 0x01;
    host->send_raw(damaged);
    // Replies come in request order: had the damaged request been answered,
    // its reply would come before the echo's.
    const auto reply = host->exchange(0, bytes_of("ping"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, 0);
    EXPECT_EQ(reply->payload, bytes_of("ping"));

    // requests() leaves out the damaged frame, while trace() keeps it. The three records are the
    // damaged request, the echo request and the echo reply.
    EXPECT_EQ(device_->requests(), std::vector<int>{0});
    const auto trace = device_->trace();
    ASSERT_EQ(trace.size(), 3U);
    EXPECT_TRUE(trace[0].to_device);
    EXPECT_EQ(trace[0].command, 1);
    EXPECT_EQ(trace[0].note, "bad checksum");
    EXPECT_EQ(trace[1].command, 0);
    EXPECT_FALSE(trace[2].to_device);
}

TEST_F(SimTest, IncompleteFrameIsDroppedAndTheNextOneServed) {
    start_device(Role::Tank);
    auto host = open_host();
    // A size field announcing 10 bytes, then only the command arrives.
    host->send_raw(Bytes{0x0A, 0x00, 0x01, 0x00});
    const auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    auto dropped = [&] {
        for (const auto& record : device_->trace()) {
            // Bytes that never became a frame have no command of their own and are traced with -1.
            if (record.command == -1) {
                return true;
            }
        }
        return false;
    };
    // The device drops the fragment after a pause of its own, so the trace is polled. A request
    // sent too early would be taken as the missing part of the announced 10 bytes and be lost with
    // it.
    while (!dropped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(dropped());
    // The 4 bytes are the 2 of the size field and the 2 of the command.
    EXPECT_EQ(device_->trace().front().note, "dropped 4 bytes of an incomplete frame");

    const auto reply = host->exchange(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, bytes_of("Velk Tank"));
}

TEST_F(SimTest, BackToBackRequestsAreAnsweredInOrder) {
    start_device(Role::Unit);
    auto host = open_host();
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
        // Each frame carries its own number, so a lost, doubled or reordered reply fails at the
        // exact position.
        const Bytes frame = build_frame(0, int16_to_bytes(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // All 50 requests are sent before a single reply is read, so the device has to split one run
    // of bytes into frames and HostPort has to do the same with the replies.
    host->send_raw(burst);
    for (int i = 0; i < 50; ++i) {
        const auto reply = host->receive();
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(reply->payload, int16_to_bytes(i));
    }
}

TEST_F(SimTest, TraceFileHasOneLinePerFrame) {
    SimOptions options = quick_options(Role::Tank);
    const auto trace_path = dir_.path() / "trace.txt";
    options.trace_file = trace_path.string();
    start_device(options);
    auto host = open_host();
    ASSERT_TRUE(host->exchange(0, bytes_of("ab")));
    ASSERT_TRUE(host->exchange(999));
    // Stopping the device ends its writing before the file is read.
    device_->stop();

    std::ifstream in(trace_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4U);
    // Payloads are written in hex: "ab" is 6162 and an empty one is a dash. The refused command
    // 999 is answered by 65535, the error command, with 0100, which is code 1 with its low byte
    // first.
    EXPECT_NE(lines[0].find(" req 0 6162"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" rep 0 6162"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" req 999 -"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" rep 65535 0100"), std::string::npos) << lines[3];
    // Starts with an ISO 8601 UTC time.
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], 'T');
    // Ten characters of date, the T at index 10 and twelve characters of time with milliseconds
    // put the Z at index 23.
    EXPECT_EQ(lines[0].find('Z'), 23U);
}

TEST(SimRoles, NamesParseAndPrint) {
    EXPECT_EQ(parse_role("bootloader"), Role::Bootloader);
    EXPECT_EQ(parse_role("tank"), Role::Tank);
    EXPECT_EQ(parse_role("unit"), Role::Unit);
    // Parsing is exact and lower case. Printing gives the device's full name instead, so the
    // output of role_name() is not meant to be parsed back.
    EXPECT_EQ(parse_role("Tank"), std::nullopt);
    EXPECT_EQ(parse_role(""), std::nullopt);
    EXPECT_EQ(role_name(Role::Bootloader), "Velk Bootloader");
}

TEST(SimStart, RefusesToReplaceSomethingThatIsNotALink) {
    TempDir dir;
    const auto path = dir.path() / "regular";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // start() looks at the path.
    std::ofstream(path) << "keep me";
    SimOptions options;
    options.link_path = path.string();
    EmulatedDevice device(options);
    // start() must fail before touching the path: the content is unchanged afterwards and the
    // device does not count as present.
    EXPECT_THROW(device.start(), std::runtime_error);
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    EXPECT_FALSE(device.present());
}

TEST(SimStart, StopRemovesTheLinkAndClosesThePort) {
    TempDir dir;
    SimOptions options = quick_options(Role::Tank);
    options.link_path = (dir.path() / "velk").string();
    EmulatedDevice device(options);
    device.start();
    ASSERT_TRUE(device.present());
    // Kept as a copy, because port_path() is empty once the device has stopped.
    const std::string port = device.port_path();
    EXPECT_EQ(std::filesystem::read_symlink(options.link_path).string(), port);
    // Opened before stop(), since the path is gone afterwards and an open descriptor is needed to
    // see the hang-up.
    HostPort host(options.link_path);
    device.stop();
    EXPECT_FALSE(device.present());
    EXPECT_TRUE(device.port_path().empty());
    // symlink_status() looks at the link itself. A plain exists() follows it and would also report
    // false for a link left behind that points to a closed port.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.link_path)));
    EXPECT_TRUE(host.wait_hang_up());
}

}  // namespace
}  // namespace velk::sim::testing
