// The link's logic over the scripted in-memory port: repeats, error replies,
// mismatches, broken replies, the search, closed-link behaviour and the exact
// log lines. The real port path is covered in serial_pty_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <type_traits>

#include <fmt/format.h>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/interfaces/adapters.h"
#include "connect/interfaces/plain_serial.h"
#include "connect/interfaces/qt_serial.h"
#include "connect/link_probe.h"
#include "support/log_capture.h"
#include "support/scripted_adapter.h"
#include "support/temp_dir.h"

using namespace velk;
using velk::testing::LogCapture;
using velk::testing::ScriptedAdapter;
using velk::testing::ScriptedPortState;
using Level = spdlog::level::level_enum;

namespace {

// Runs VelkConnect against a scripted port whose state the test and the adapter share, so a test
// can script replies, make calls fail and read back what was written. Most link tests begin with
// open_link, which answers the name request, sends later requests to the test's own Device
// callback and then clears the recorded writes and log. Replies the callback queues are what the
// link reads back. Search and closed-link tests skip open_link, since opening is what they examine
// or must avoid. The adapter and fixed-port tests at the end need no scripted port and partly use
// real files in a temporary directory.
constexpr int ERROR_COMMAND = VelkConnect::COMMAND_ERROR;

// With no payload the frame is 8 bytes: 2 size, 2 command and 4 checksum.
Bytes frame(int command, std::string_view payload = {}) {
    return build_frame(command, as_bytes(payload));
}

// Gives an owning Bytes to compare with what exchange returns. That result is optional, and an
// empty optional is unequal to any Bytes, so the comparison also checks that a value came back.
Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Takes the half-open range [from, to). Only `to` is clamped to the size, so `from` must not lie
// past the end of the data.
Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(std::min(to, data.size())));
}

// The command sits in bytes 2 and 3, low byte first, after the two size bytes: D2 00 gives 210.
// at() throws if the written frame is shorter than four bytes.
int command_of(const Bytes& written) {
    return written.at(2) | (written.at(3) << 8);
}

// The ids go both into the port object and beside it, as the search reads a PortInfo. The defaults
// are the ids the search looks for, so a test that gives just a path gets a port that matches.
PortInfo usb_port(const std::string& path, std::optional<int> vid = VelkConnect::VELK_VID,
                  std::optional<int> pid = VelkConnect::VELK_PID) {
    PortObject object;
    object.path = path;
    object.vid = vid;
    object.pid = pid;
    return PortInfo{object, vid, pid};
}

// Both ends are included. The first attempt logs nothing, so callers start at 2: four attempts
// give warnings 2, 3 and 4, and a single attempt, from 2 to 1, gives an empty list.
std::vector<std::string> repeat_warnings(int from, int to) {
    std::vector<std::string> out;
    for (int attempt = from; attempt <= to; ++attempt) {
        out.push_back(fmt::format("Exchange error, repeat. Attempt number: {}", attempt));
    }
    return out;
}

// The device side of a test: called for every request after the name request.
using Device = std::function<void(ScriptedPortState&, int command)>;

class LinkTest : public ::testing::Test {
protected:
    // The adapter gets the same shared state the fixture keeps, so changes a test makes after this
    // point still reach the port. The link is built here but not opened.
    void SetUp() override {
        state->ports = {usb_port("/dev/ttyACM0")};
        link = std::make_unique<VelkConnect>(std::make_unique<ScriptedAdapter>(state));
    }

    // Opens the link to a device called `name`; every later request goes to `device`.
    void open_link(Device device, std::string name = "Velk Tank") {
        // The callback is kept in the state and runs after open_link has returned, so device and
        // name are captured by copy. Whatever a Device itself captures by reference must live as
        // long as the link is used.
        state->on_write = [device, name](ScriptedPortState& s, const Bytes& written) {
            const int command = command_of(written);
            if (command == VelkConnect::COMMAND_GET_NAME) {
                s.queue(frame(command, name));
            } else if (device) {
                device(s, command);
            }
        };
        // A failed ASSERT leaves open_link but not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(link->find_and_connect());
        ASSERT_TRUE(link->is_connect());
        // Drops the traces of the name request, so that a test counts its own traffic from zero.
        // The opens and closes counters are not reset; a test that counts closes after this must
        // note the value first.
        state->writes.clear();
        state->write_calls = 0;
        log.clear();
    }

    std::shared_ptr<ScriptedPortState> state = std::make_shared<ScriptedPortState>();
    // Declared before the link, and members are destroyed in reverse order, so the capture is
    // still there while the link is being destroyed.
    LogCapture log;
    std::unique_ptr<VelkConnect> link;
};

// --- exchange: repeats -----------------------------------------------------

struct RepeatCase {
    // Extra attempts after the first, as passed to exchange.
    int retry;
    // Total writes expected: retry + 1, but at least one.
    int attempts;
};
void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << "retry " << c.retry;
}

class ExchangeRepeat : public LinkTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ExchangeRepeat, SilentDeviceGetsEveryAttemptThenTimeout) {
    const auto [retry, attempts] = GetParam();
    // A null device becomes an empty std::function, which open_link's callback tests before
    // calling. The name request is still answered, and each later request meets silence.
    open_link(nullptr);

    EXPECT_THROW(link->exchange(0, as_bytes("ping"), {.retry = retry}),
                 VelkConnectResponseTimoutError);

    ASSERT_EQ(state->writes.size(), static_cast<std::size_t>(attempts));
    for (const Bytes& written : state->writes) {
        EXPECT_EQ(written, frame(0, "ping"));  // repeats go out unchanged
    }
    EXPECT_EQ(log.texts(Level::warn), repeat_warnings(2, attempts));
    EXPECT_TRUE(link->is_connect());  // a timeout does not close the link
}

INSTANTIATE_TEST_SUITE_P(RetryCounts, ExchangeRepeat,
                         ::testing::Values(RepeatCase{0, 1}, RepeatCase{3, 4}, RepeatCase{5, 6},
                                           // A negative count still makes one attempt.
                                           RepeatCase{-1, 1}));

TEST_F(LinkTest, WritePortFailureClosesLinkAndLaterAttemptsFailDisconnected) {
    open_link(nullptr);
    state->fail_writes = true;

    // A retry count of 5 allows six attempts. The first reaches the port and fails, which marks
    // the link closed; the other five stop at the closed link without touching the port, yet each
    // still logs its repeat warning, hence 2 to 6. The error that comes out is that of the closed
    // link.
    EXPECT_THROW(link->exchange(3, {}, {.retry = 5}), VelkConnectDisconnectedError);

    EXPECT_EQ(state->write_calls, 1);  // nothing written after the failure
    EXPECT_EQ(log.texts(Level::warn), repeat_warnings(2, 6));
    EXPECT_FALSE(link->is_connect());
    EXPECT_EQ(state->closes, 0);  // only the flag drops; the port stays held
}

TEST_F(LinkTest, ReadPortFailureIsALinkErrorAndClosesLink) {
    // The device does answer here, so the error can come only from the failing read and not from a
    // timeout.
    open_link([](ScriptedPortState& s, int command) { s.queue(frame(command)); });
    state->fail_reads = true;

    try {
        link->exchange(3);
        FAIL() << "no error";
    } catch (const VelkConnectError& error) {
        // The catch clause takes any subclass, so typeid pins the exact dynamic type. A class
        // derived from VelkConnectPortLost would fail here too.
        EXPECT_EQ(typeid(error), typeid(VelkConnectPortLost))
            << "a lost port has a type of its own";
        EXPECT_NE(std::string(error.what()).find("Input/output error"), std::string::npos);
    }
    EXPECT_FALSE(link->is_connect());
    EXPECT_EQ(state->closes, 0);
}

TEST_F(LinkTest, RepeatSucceedsOnSecondAttempt) {
    int requests = 0;
    // The first request goes unanswered and times out; the second gets the reply. Two of the four
    // allowed attempts are used, so a single warning, number 2, is logged.
    open_link([&requests](ScriptedPortState& s, int command) {
        if (++requests == 2) {
            s.queue(frame(command, "late but fine"));
        }
    });

    EXPECT_EQ(link->exchange(2, {}, {.retry = 3}), text_bytes("late but fine"));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(log.texts(Level::warn), repeat_warnings(2, 2));
}

// --- exchange: error replies and mismatches --------------------------------

static_assert(!std::is_base_of_v<VelkConnectError, VelkConnectGotErrorCode>,
              "a device's refusal must not be caught as a link failure");

// The code is read low byte first: 07 00 is 7. A device's refusal is a proper answer, so the link
// stays open.
TEST_F(LinkTest, ErrorReplyRaisesItsCode) {
    open_link([](ScriptedPortState& s, int) {
        s.queue(build_frame(ERROR_COMMAND, Bytes{0x07, 0x00}));
    });

    try {
        link->exchange(3);
        FAIL() << "no error";
    } catch (const VelkConnectGotErrorCode& error) {
        EXPECT_EQ(error.error_code, 7U);
    }
    EXPECT_EQ(log.texts(Level::warn), std::vector<std::string>{"Received error: 7"});
    EXPECT_TRUE(link->is_connect());
}

// Silence here covers the exception and not the log: the warning is still written, and the caller
// sees an empty optional in place of the code.
TEST_F(LinkTest, ErrorReplyWhenSilentGivesNoValue) {
    open_link([](ScriptedPortState& s, int) {
        s.queue(build_frame(ERROR_COMMAND, Bytes{0x07, 0x00}));
    });

    EXPECT_EQ(link->exchange(3, {}, {.is_silent = true}), std::nullopt);
    EXPECT_EQ(log.texts(Level::warn), std::vector<std::string>{"Received error: 7"});
    EXPECT_TRUE(link->is_connect());
}

TEST_F(LinkTest, ErrorReplyWithOversizedCodeIsALinkError) {
    // Nine bytes whose top byte is set: the number does not fit 64 bits.
    const Bytes code{1, 0, 0, 0, 0, 0, 0, 0, 1};
    int requests = 0;
    open_link([&](ScriptedPortState& s, int command) {
        s.queue(++requests == 1 ? build_frame(ERROR_COMMAND, code) : frame(command, "next"));
    });

    // VelkConnectGotErrorCode is not derived from VelkConnectError, as the static_assert above
    // holds, so this also proves that the unreadable code was not reported as a device refusal.
    // The second exchange then shows that the bad reply left nothing behind.
    EXPECT_THROW(link->exchange(3), VelkConnectError);
    EXPECT_TRUE(link->is_connect());
    EXPECT_EQ(link->exchange(3), text_bytes("next"));
}

// Both codes travel in the exception: 3 is what was sent, 4 is what the device put in its reply.
TEST_F(LinkTest, MismatchedReplyRaisesBothCodes) {
    open_link([](ScriptedPortState& s, int) { s.queue(frame(4, "v")); });

    try {
        link->exchange(3);
        FAIL() << "no error";
    } catch (const VelkConnectCommandsMismatch& error) {
        EXPECT_EQ(error.send_command, 3);
        EXPECT_EQ(error.receive_command, 4);
    }
    EXPECT_EQ(log.texts(Level::warn),
              std::vector<std::string>{"Mismatch commands. Expected: 3, received: 4"});
    EXPECT_TRUE(link->is_connect());
}

// A silent exchange hands over the payload of a reply to another command and logs nothing, so a
// silent caller cannot tell from the result that the commands differed.
TEST_F(LinkTest, MismatchedReplyWhenSilentGivesItsPayload) {
    open_link([](ScriptedPortState& s, int) { s.queue(frame(4, "v")); });

    EXPECT_EQ(link->exchange(3, {}, {.is_silent = true}), text_bytes("v"));
    EXPECT_TRUE(log.texts(Level::warn).empty());
}

// --- broken replies --------------------------------------------------------

TEST_F(LinkTest, ChecksumMismatchIsALinkErrorNamingBothValues) {
    // The frame is 11 bytes, 2 size, 2 command, 3 payload and 4 checksum. XOR with a non-zero
    // value is certain to change the last checksum byte while the length stays right, so the whole
    // reply arrives and just the checksum disagrees.
    Bytes corrupt = frame(3, "abc");
    corrupt.back() ^= 0x5A;
    const auto received = static_cast<std::uint32_t>(
        bytes_to_uint(slice(corrupt, corrupt.size() - 4, corrupt.size())));
    // The checksum covers all that precedes it, here the first 7 bytes, size and command included.
    const std::uint32_t computed = _crc_stm32(slice(corrupt, 0, corrupt.size() - 4));
    int requests = 0;
    open_link([&](ScriptedPortState& s, int command) {
        s.queue(++requests == 1 ? corrupt : frame(command, "abc"));
    });

    try {
        link->exchange(3);
        FAIL() << "no error";
    } catch (const VelkConnectError& error) {
        // The cast is made on the caught base reference, so another link error fails with its own
        // text instead of escaping the test.
        const auto* checksum = dynamic_cast<const VelkConnectChecksumError*>(&error);
        ASSERT_NE(checksum, nullptr) << error.what();
        EXPECT_EQ(checksum->received, received);
        EXPECT_EQ(checksum->computed, computed);
    }
    EXPECT_EQ(
        log.texts(Level::warn),
        std::vector<std::string>{fmt::format(
            "Reply checksum mismatch. Received: {:08x}, computed: {:08x}", received, computed)});
    EXPECT_TRUE(link->is_connect());
    EXPECT_EQ(link->exchange(3), text_bytes("abc"));
}

// One broken reply split in two: `arrived` is queued at once, `later` goes to the port's late
// input, so it is still on its way when the first exchange gives up.
struct CutCase {
    const char* name;
    Bytes arrived;  // what came within the read timeout
    Bytes later;    // the rest, trickling in afterwards
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

const Bytes kFullReply = frame(3, "abcdef");  // 14 bytes: 2 size, 2 command, 6, 4 checksum

class CutShortReply : public LinkTest, public ::testing::WithParamInterface<CutCase> {};

// Command 3 gets the cut reply and any other command a whole one. If the late bytes were not
// dropped before the second request, they would be read as the start of its reply.
TEST_P(CutShortReply, IsTruncatedAndTheNextExchangeGetsItsOwnReply) {
    const CutCase& cut = GetParam();
    open_link([&cut](ScriptedPortState& s, int command) {
        if (command == 3) {
            s.queue(cut.arrived);
            s.late_input.insert(s.late_input.end(), cut.later.begin(), cut.later.end());
        } else {
            s.queue(frame(command, "ok"));
        }
    });

    EXPECT_THROW(link->exchange(3), VelkConnectTruncatedReply);
    EXPECT_TRUE(link->is_connect());
    // The rest of the broken reply must not pass for the next one.
    EXPECT_EQ(link->exchange(2), text_bytes("ok"));
}

// The cuts fall inside each field of the 14-byte reply in turn: 1 byte is half the size, 3 bytes
// end in the middle of the command, 7 leave three of six payload bytes, 12 leave two of four
// checksum bytes. The case with the low size is not a cut of that reply; its size field reads 5.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutShortReply,
    ::testing::Values(
        CutCase{"OneByteOfSize", slice(kFullReply, 0, 1), slice(kFullReply, 1, 14)},
        CutCase{"SizeBelowMinimum", Bytes{0x05, 0x00, 0x03, 0x00, 0xAA}, Bytes{0xBB}},
        CutCase{"OneByteOfCommand", slice(kFullReply, 0, 3), slice(kFullReply, 3, 14)},
        CutCase{"ShortPayload", slice(kFullReply, 0, 7), slice(kFullReply, 7, 14)},
        CutCase{"ShortChecksum", slice(kFullReply, 0, 12), slice(kFullReply, 12, 14)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, StaleBytesBeforeAnExchangeAreDiscarded) {
    // The stale bytes must be queued after open_link, because the search sends a request of its
    // own and would meet them first. Left in place, the old reply with command 0 would be read as
    // a mismatch for request 2.
    open_link([](ScriptedPortState& s, int command) { s.queue(frame(command, "uid")); });
    // An old reply and some noise waiting before the request goes out.
    state->queue(frame(0, "ping"));
    state->queue(Bytes{0x01, 0x02, 0x03});

    EXPECT_EQ(link->exchange(2), text_bytes("uid"));
    EXPECT_TRUE(state->input.empty()) << "nothing of the old reply is left for the next exchange";
}

// The first copy is met with silence, so the second goes out and is answered by the first copy's
// reply. Both carry command 3 and cannot be told apart, so that reply is accepted. The second
// copy's reply is still to come and must be dropped before command 4 is sent, or it would be taken
// as a mismatch.
TEST_F(LinkTest, LateReplyAfterARepeatIsDiscarded) {
    int copies = 0;
    open_link([&copies](ScriptedPortState& s, int command) {
        if (command != 3) {
            s.queue(frame(command, "own reply"));
            return;
        }
        // The first copy's reply comes late, while the second copy is out;
        // the second copy's reply follows it.
        if (++copies == 2) {
            s.queue(frame(3, "first copy"));
            const Bytes second = frame(3, "second copy");
            s.late_input.insert(s.late_input.end(), second.begin(), second.end());
        }
    });

    EXPECT_EQ(link->exchange(3, {}, {.retry = 1}), text_bytes("first copy"));
    EXPECT_EQ(link->exchange(4), text_bytes("own reply"));
}

// --- find_and_connect ------------------------------------------------------

TEST_F(LinkTest, SearchWithoutMatchingPortOpensNothing) {
    // Each port misses in its own way: foreign ids, no ids, zero ids, the right vid with a wrong
    // pid, and the reverse. Both ids must match before a port is opened at all.
    state->ports = {usb_port("/dev/ttyUSB0", 0x1A86, 0x7523),
                    usb_port("/dev/ttyS0", std::nullopt, std::nullopt),  // PlainSerial
                    usb_port("/dev/ttyS1", 0, 0),                        // QtSerial
                    usb_port("/dev/ttyACM3", VelkConnect::VELK_VID, 0x0001),
                    usb_port("/dev/ttyACM4", 0x0001, VelkConnect::VELK_PID)};

    EXPECT_FALSE(link->find_and_connect());
    EXPECT_EQ(state->opens, 0);
    EXPECT_TRUE(state->writes.empty());
    EXPECT_FALSE(link->is_connect());
}

TEST_F(LinkTest, SearchSkipsOtherDevicesAndConnectsTheMatchingOne) {
    state->ports = {usb_port("/dev/ttyUSB0", 0x1A86, 0x7523), usb_port("/dev/ttyACM1")};
    // The callback is set directly, without open_link, because the search itself is under test and
    // its writes and log lines must be kept.
    state->on_write = [](ScriptedPortState& s, const Bytes& w) {
        s.queue(frame(command_of(w), "Velk Tank"));
    };

    EXPECT_TRUE(link->find_and_connect());
    EXPECT_EQ(state->opens, 1);
    EXPECT_EQ(state->open_path, "/dev/ttyACM1");
    EXPECT_EQ(state->writes, std::vector<Bytes>{frame(VelkConnect::COMMAND_GET_NAME)});
    EXPECT_EQ(link->device_name(), "Velk Tank");
    // The log prints the ids in decimal: 1155 is 0x0483 and 22336 is 0x5740.
    EXPECT_TRUE(
        log.contains(Level::info, "Connected, device_name(Velk Tank), vid(1155), pid(22336)"));
}

// A port that refuses to open costs one info line and the search moves on. The whole list of info
// lines is compared, so their order and number count as well.
TEST_F(LinkTest, SearchLogsOpenFailureAndTriesTheNextPort) {
    state->ports = {usb_port("/dev/ttyACM0"), usb_port("/dev/ttyACM1")};
    state->refuse_open = {"/dev/ttyACM0"};
    state->on_write = [](ScriptedPortState& s, const Bytes& w) {
        s.queue(frame(command_of(w), "Velk Unit"));
    };

    EXPECT_TRUE(link->find_and_connect());
    EXPECT_EQ(state->open_path, "/dev/ttyACM1");
    EXPECT_EQ(
        log.texts(Level::info),
        (std::vector<std::string>{"Connecting error, vid(1155), pid(22336)",
                                  "Connected, device_name(Velk Unit), vid(1155), pid(22336)"}));
}

struct NamelessCase {
    const char* name;
    // No value means the port stays silent.
    std::optional<Bytes> reply;  // what the first port answers to the name request
};
void PrintTo(const NamelessCase& c, std::ostream* os) {
    *os << c.name;
}

class SearchSkipsNameless : public LinkTest, public ::testing::WithParamInterface<NamelessCase> {};

// The first port opens but yields no name, so it has to be closed before the next is tried: two
// opens, one close. The callback tells the ports apart by the path that is open at the time of the
// write.
TEST_P(SearchSkipsNameless, PortIsClosedAndTheNextOneConnected) {
    const auto& reply = GetParam().reply;
    state->ports = {usb_port("/dev/ttyACM0"), usb_port("/dev/ttyACM1")};
    state->on_write = [&reply](ScriptedPortState& s, const Bytes& w) {
        if (s.open_path == "/dev/ttyACM1") {
            s.queue(frame(command_of(w), "Velk Unit"));
        } else if (reply) {
            s.queue(*reply);
        }
    };

    EXPECT_TRUE(link->find_and_connect());
    EXPECT_EQ(state->opens, 2);
    EXPECT_EQ(state->closes, 1);
    EXPECT_EQ(state->open_path, "/dev/ttyACM1");
    EXPECT_EQ(link->device_name(), "Velk Unit");
    EXPECT_EQ(
        log.with_first_line(Level::info, "Get device name error, vid(1155), pid(22336)").size(),
        1U);
    EXPECT_TRUE(log.contains(Level::info, "Disconnecting"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SearchSkipsNameless,
    ::testing::Values(NamelessCase{"Silent", std::nullopt},
                      NamelessCase{"ErrorReply", build_frame(ERROR_COMMAND, Bytes{0x01, 0x00})},
                      NamelessCase{"CorruptReply",
                                   Bytes{0x08, 0x00, 0x01, 0x00, 'V', 'e', 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is replaced only once a new one has been read, so a failed search leaves the last known
// name in place while the link is closed.
TEST_F(LinkTest, SearchWithNoAnsweringPortFailsAndKeepsTheOldName) {
    open_link(nullptr, "Velk Tank");
    link->disconnect();
    state->on_write = nullptr;  // the device went quiet

    EXPECT_FALSE(link->find_and_connect());
    EXPECT_FALSE(link->is_connect());
    EXPECT_EQ(link->device_name(), "Velk Tank");
}

TEST_F(LinkTest, DisconnectKeepsTheNameAndReopeningReadsItAgain) {
    open_link(nullptr, "Velk Tank");
    // Read after open_link, which does not reset this counter.
    const int closes = state->closes;

    link->disconnect();
    EXPECT_FALSE(link->is_connect());
    EXPECT_EQ(state->closes, closes + 1);
    EXPECT_EQ(link->device_name(), "Velk Tank");
    EXPECT_EQ(log.texts(Level::info), std::vector<std::string>{"Disconnecting"});
    link->disconnect();  // safe on a closed link

    // The same port is still listed, so opening again works; the new callback answers with another
    // name, which must replace the kept one.
    open_link(nullptr, "Velk Bootloader");
    EXPECT_EQ(link->device_name(), "Velk Bootloader");
}

// --- closed link -----------------------------------------------------------

struct ClosedCase {
    const char* name;
    // Takes the link by reference, so one test body can run each operation on the fixture's own
    // link.
    std::function<void(VelkConnect&)> call;
};
void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << c.name;
}

class ClosedLink : public LinkTest, public ::testing::WithParamInterface<ClosedCase> {};

// The link has never been opened. A reply is already waiting, and its unchanged length afterwards
// shows that the refusal comes before any read or clearing of the input, as the zero write count
// shows for writes.
TEST_P(ClosedLink, FailsDisconnectedAndTouchesNothing) {
    state->queue(frame(3, "waiting"));

    EXPECT_THROW(GetParam().call(*link), VelkConnectDisconnectedError);
    EXPECT_EQ(state->write_calls, 0);
    EXPECT_EQ(state->input.size(), frame(3, "waiting").size());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ClosedLink,
    ::testing::Values(
        ClosedCase{"Send", [](VelkConnect& c) { c.send(3); }},
        ClosedCase{"Receive", [](VelkConnect& c) { c.receive(); }},
        ClosedCase{"ReceiveWait", [](VelkConnect& c) { c.receive_wait(std::chrono::seconds(1)); }},
        ClosedCase{"Exchange", [](VelkConnect& c) { c.exchange(3, {}, {.retry = 5}); }},
        ClosedCase{"ExchangeSilent",
                   [](VelkConnect& c) { c.exchange(3, {}, {.is_silent = true}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the operations above, these two make no check that the link is open: read takes two of
// the four bytes and clear drops the rest.
TEST_F(LinkTest, ReadAndClearGoToThePortEvenWhenClosed) {
    state->queue(Bytes{1, 2, 3, 4});
    EXPECT_EQ(link->read(2), (Bytes{1, 2}));
    link->clear();
    EXPECT_TRUE(state->input.empty());
}

TEST_F(LinkTest, ReceiveWaitReturnsAReplyThatIsAlreadyThere) {
    open_link(nullptr);
    // Nothing was sent; the reply is queued after opening so that the search cannot consume it,
    // and receive_wait returns its command together with its payload.
    state->queue(build_frame(210, Bytes{0x02}));
    const auto [command, payload] = link->receive_wait(std::chrono::milliseconds(100));
    EXPECT_EQ(command, 210);
    EXPECT_EQ(payload, (Bytes{0x02}));
}

TEST_F(LinkTest, ReceiveWaitKeepsWaitingThenTimesOut) {
    open_link(nullptr);
    // A short limit passed by the caller replaces the long default. Running out of time is not a
    // port failure, so the link stays open.
    EXPECT_THROW(link->receive_wait(std::chrono::milliseconds(50)), VelkConnectResponseTimoutError);
    EXPECT_TRUE(link->is_connect());
}

// --- the window for `--window auto` ------------------------------------------

// An echo whose reply to the `broken`th request (from 1) has a bad checksum.
Device echo_device(int broken, int& echoes) {
    // The counter is held by reference and must outlive the link's use. It goes up for echo
    // requests only, since the command is tested first. Counting starts at 1, so a `broken` of 0
    // never matches and every reply is whole.
    return [broken, &echoes](ScriptedPortState& s, int command) {
        const Bytes& written = s.writes.back();
        // Strips the 4 header bytes and the 4 checksum bytes; what is left is the payload to send
        // back.
        const Bytes payload = slice(written, 4, written.size() - 4);
        Bytes reply = build_frame(command, payload);
        if (command == VelkConnect::COMMAND_ECHO && ++echoes == broken) {
            reply.back() ^= 0xFF;
        }
        s.queue(reply);
    };
}

// The second echo of the burst comes back with a bad checksum, so the choice falls to one request
// at a time and the reason is kept in `broken`. Replies to the rest of the burst may still be on
// the link, and the later exchange proves that none is left to pass for its reply.
TEST_F(LinkTest, AutoWindowIsOneAfterABrokenBurstAndTheLinkIsFitAgain) {
    int echoes = 0;
    open_link(echo_device(2, echoes));

    const WindowChoice choice = choose_write_window(*link);

    EXPECT_EQ(choice.window, 1);
    ASSERT_TRUE(choice.broken.has_value());
    EXPECT_NE(choice.broken->find("checksum"), std::string::npos) << *choice.broken;
    EXPECT_TRUE(link->is_connect());
    // The burst, then one echo that takes what was still owed off the link.
    EXPECT_EQ(echoes, AUTO_WINDOW_BURST + 1);
    EXPECT_EQ(link->exchange(VelkConnect::COMMAND_ECHO, as_bytes("next")), text_bytes("next"))
        << "the next request's reply is its own";
}

TEST_F(LinkTest, AutoWindowOfAWholeBurstIsTheBurst) {
    int echoes = 0;
    open_link(echo_device(0, echoes));
    const WindowChoice choice = choose_write_window(*link);
    EXPECT_EQ(choice.window, AUTO_WINDOW_BURST);
    EXPECT_FALSE(choice.broken.has_value());
    EXPECT_EQ(echoes, AUTO_WINDOW_BURST);
}

// A failing port must not be mistaken for a device that cannot take a burst: the error goes to the
// caller instead of becoming a window of 1.
TEST_F(LinkTest, AutoWindowOfAPortThatFailedIsNoWindow) {
    int echoes = 0;
    open_link(echo_device(0, echoes));
    state->fail_reads = true;
    EXPECT_THROW(choose_write_window(*link), VelkConnectPortLost);
    EXPECT_FALSE(link->is_connect());
}

// --- adapter choice and fixed port lists -----------------------------------

TEST(AdapterChoice, UnknownSerialClassIsNotImplemented) {
    // The class name is not a valid kind; the accepted spelling is plain_serial. The debug line is
    // logged even for a name that is refused.
    LogCapture log;
    EXPECT_THROW(VelkConnect("bogus"), NotImplementedError);
    EXPECT_THROW(require_adapter_kind("PlainSerial"), NotImplementedError);
    EXPECT_EQ(parse_adapter_kind("PlainSerial"), std::nullopt);
    EXPECT_EQ(parse_adapter_kind(""), std::nullopt);
    EXPECT_TRUE(log.contains(Level::debug, "Serial class: bogus"));
}

TEST(AdapterChoice, EachKindHasTheNameUsersTypeAndIsReadBackFromIt) {
    EXPECT_EQ(adapter_kind_name(AdapterKind::PlainSerial), "plain_serial");
    EXPECT_EQ(adapter_kind_name(AdapterKind::QtSerial), "qt_serial");
    // Runs over the list of kinds, so a kind added there without a name that parses back to it
    // fails here.
    for (const AdapterKind kind : ADAPTER_KINDS) {
        EXPECT_EQ(parse_adapter_kind(adapter_kind_name(kind)), kind);
        EXPECT_EQ(require_adapter_kind(adapter_kind_name(kind)), kind);
    }
}

// The empty port lists keep the links off any real device; they are built and asked for their
// source but never opened.
TEST(AdapterChoice, ALinkByNameIsTheLinkOfThatKind) {
    LogCapture log;
    const VelkConnect by_name("qt_serial", fixed_ports({}));
    const VelkConnect by_kind(AdapterKind::QtSerial, fixed_ports({}));
    ASSERT_TRUE(by_name.port_source().has_value());
    ASSERT_TRUE(by_kind.port_source().has_value());
    EXPECT_EQ(by_name.port_source()->serial_class, AdapterKind::QtSerial);
    EXPECT_EQ(by_kind.port_source()->serial_class, AdapterKind::QtSerial);
    EXPECT_EQ(log.count("Serial class: qt_serial"), 2) << "logged once for each link";
    EXPECT_EQ(VelkConnect().port_source()->serial_class, AdapterKind::PlainSerial);
}

TEST(AdapterChoice, NamesPickTheirAdapterAndAListerReplacesThePlatformList) {
    const std::vector<PortInfo> listed = {usb_port("/dev/fake0"), usb_port("/dev/fake1", 1, 2)};
    // Captures the list by reference, so the list must outlive both adapters that hold the lister.
    const PortLister lister = [&listed] { return listed; };

    const auto plain = make_serial_adapter(AdapterKind::PlainSerial, lister);
    const auto qt = make_serial_adapter(AdapterKind::QtSerial, lister);
    EXPECT_NE(dynamic_cast<PlainSerial*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<QtSerial*>(qt.get()), nullptr);
    for (const auto* adapter : {plain.get(), qt.get()}) {
        // The loop variable points to const, while get_devices is called through a non-const
        // pointer. The cast removes the const that the loop variable added.
        const auto ports = const_cast<SerialAdapter*>(adapter)->get_devices();
        ASSERT_EQ(ports.size(), 2U);
        EXPECT_EQ(ports[0].port_obj.path, "/dev/fake0");
        EXPECT_EQ(ports[1].vid, 1);
        EXPECT_EQ(ports[1].pid, 2);
    }
}

using velk::testing::TempDir;

// A link is listed when its target exists, under the path that was given and not the one it points
// to. So "stable" and the device both appear although they are the same file, while the missing
// path and the dangling link are left out.
TEST(FixedPorts, ListsExistingPathsInOrderFollowingSymlinks) {
    TempDir dir;
    const std::string device = dir / "device";
    std::ofstream(device).put('x');
    std::filesystem::create_symlink(device, dir / "stable");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");

    const PortLister lister =
        fixed_ports({dir / "stable", dir / "missing", dir / "dangling", device}, 0x1234, 0x5678);
    const auto ports = lister();

    ASSERT_EQ(ports.size(), 2U);
    EXPECT_EQ(ports[0].port_obj.path, dir / "stable");
    EXPECT_EQ(ports[1].port_obj.path, device);
    for (const auto& port : ports) {
        EXPECT_EQ(port.vid, 0x1234);
        EXPECT_EQ(port.pid, 0x5678);
        EXPECT_EQ(port.port_obj.vid, 0x1234);
    }

    // Evaluated afresh on every call: the link's target goes away.
    std::filesystem::remove(device);
    // With the device gone, "stable" dangles too, so both entries disappear from the same lister.
    EXPECT_TRUE(lister().empty());
}

// One rule for a port named on the command line, in Python or here: a bare
// name that exists in the working directory is that file, listed by the
// absolute path that is then opened; any other bare name is the device in
// /dev, listed only while it exists.
TEST(FixedPorts, BareNamesFollowThePortPathRule) {
    TempDir dir;
    std::ofstream(dir / "velk-here").put('x');
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The lister is called at once, while the temporary directory is still the working directory.
    // "velk-here" is found there, "null" is not and becomes /dev/null, and "velk-nowhere" exists
    // in neither place and is dropped.
    const auto ports = fixed_ports({"velk-here", "null", "velk-nowhere"})();
    // Restored before the checks, so the rest of the program does not run inside a directory that
    // is about to be removed.
    std::filesystem::current_path(old_cwd);

    std::vector<std::string> paths;
    for (const auto& port : ports) {
        paths.push_back(port.port_obj.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{dir / "velk-here", "/dev/null"}));
}

// Without ids of its own, a fixed port gets the ids the search looks for, so a port named by hand
// passes the same match as a listed one.
TEST(FixedPorts, DefaultsToTheDeviceIds) {
    TempDir dir;
    std::ofstream(dir / "device").put('x');
    const auto ports = fixed_ports({dir / "device"})();
    ASSERT_EQ(ports.size(), 1U);
    EXPECT_EQ(ports[0].vid, VelkConnect::VELK_VID);
    EXPECT_EQ(ports[0].pid, VelkConnect::VELK_PID);
}

}  // namespace
