// The emulated USB bus: replies on frame boundaries, a programming time per
// block write, and what a busy device does with a request that arrives
// meanwhile. Requests that must arrive together go out in one write, so the
// device reads them in one go, well inside the previous one's handling time.
#include <gtest/gtest.h>

#include <thread>

#include "sim/sim_command_line.h"
#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

Bytes block_write(std::uint32_t pos, std::uint8_t fill) {
    return concat({int32_to_bytes(pos), Bytes(16, fill)});
}

// `count` block writes at 0, 16, ... filled with 1, 2, ..., as one write.
Bytes block_burst(int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        const Bytes frame = build_frame(211, block_write(16U * static_cast<std::uint32_t>(i),
                                                         static_cast<std::uint8_t>(i + 1)));
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

std::vector<std::string> request_notes(const std::vector<TraceRecord>& trace) {
    std::vector<std::string> notes;
    for (const auto& record : trace) {
        if (record.to_device) {
            notes.push_back(record.note);
        }
    }
    return notes;
}

class BusTest : public SimTest {
protected:
    std::unique_ptr<HostPort> start_on_bus(Role role, UsbBus bus, Faults faults = {}) {
        SimOptions options = quick_options(role);
        options.bus = bus;
        if (!faults.lost_writes.empty()) {
            options.faults.lost_writes = faults.lost_writes;
        }
        start_device(options);
        return open_host();
    }
};

// The programming time is long enough here that the rest of the burst is
// surely read while the first block is still being programmed.
constexpr UsbBus SLOW_QUEUE{microseconds(1000), microseconds(50'000), BusyMode::Queue};
constexpr UsbBus SLOW_DROP{microseconds(1000), microseconds(50'000), BusyMode::Drop};

TEST_F(BusTest, QueuedDeviceAnswersEveryRequestOfABurstInOrder) {
    auto host = start_on_bus(Role::Bootloader, SLOW_QUEUE);
    constexpr int burst = 4;
    host->send_raw(block_burst(burst));
    for (int i = 0; i < burst; ++i) {
        const auto reply = host->receive();
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(reply->command, 211);
    }
    const Bytes flash = device_->state().flash;
    for (int i = 0; i < burst; ++i) {
        EXPECT_EQ(flash[16 * static_cast<std::size_t>(i)], i + 1) << "block " << i;
    }
    EXPECT_EQ(request_notes(device_->trace()), std::vector<std::string>(burst, ""));
}

TEST_F(BusTest, DroppingDeviceLosesWhatArrivesWhileItIsBusy) {
    auto host = start_on_bus(Role::Bootloader, SLOW_DROP);
    host->send_raw(block_burst(4));
    const auto first = host->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, 211);
    // Once the reply is out the device takes requests again: the first reply
    // to this echo is the echo's, so none came for the three dropped writes.
    const auto echo = host->exchange(0, bytes_of("ping"));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->command, 0);
    const Bytes flash = device_->state().flash;
    EXPECT_EQ(flash[0], 1);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(flash[16 * static_cast<std::size_t>(i)], 0xFF) << "block " << i;
    }
    EXPECT_EQ(request_notes(device_->trace()),
              (std::vector<std::string>{"", "busy", "busy", "busy", ""}));
    // A dropped request never reached the firmware.
    EXPECT_EQ(device_->requests(), (std::vector<int>{211, 0}));
}

TEST_F(BusTest, WithoutTheModelABurstIsAnsweredAsBefore) {
    auto host = start_on_bus(Role::Bootloader, UsbBus{});
    host->send_raw(block_burst(4));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(host->receive()) << "reply " << i;
    }
    EXPECT_EQ(device_->state().flash[48], 4);
}

TEST_F(BusTest, ABlockWriteIsAnsweredNoEarlierThanItsProgrammingTime) {
    auto host = start_on_bus(Role::Bootloader,
                             UsbBus{microseconds(0), microseconds(200'000), BusyMode::Queue});
    const auto start = Clock::now();
    const auto reply = host->exchange(211, block_write(0, 0x42));
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - start, 200ms);
    // Only block writes are programmed: the echo is not held.
    EXPECT_TRUE(host->exchange(0, bytes_of("x")));
}

TEST_F(BusTest, RepliesLeaveOnFrameBoundaries) {
    // Frames long enough to see: every reply leaves at a whole number of
    // frames on the steady clock, never before the next boundary.
    constexpr auto frame = 100ms;
    auto host = start_on_bus(Role::Tank, UsbBus{frame, microseconds(0), BusyMode::Queue});
    for (int i = 0; i < 3; ++i) {
        const auto sent = Clock::now();
        ASSERT_TRUE(host->exchange(0, bytes_of("tick")));
        const auto boundary_after_send = (sent.time_since_epoch() / frame + 1) *
                                         std::chrono::duration_cast<Clock::duration>(frame);
        EXPECT_GE(Clock::now().time_since_epoch(), boundary_after_send) << "echo " << i;
    }
}

TEST_F(BusTest, ALostBlockWriteIsNeitherCarriedOutNorAnswered) {
    Faults faults;
    faults.lost_writes = {2};
    auto host = start_on_bus(Role::Bootloader, UsbBus{}, faults);
    host->send_raw(block_burst(3));
    ASSERT_TRUE(host->receive());
    ASSERT_TRUE(host->receive());
    EXPECT_EQ(host->exchange(0, bytes_of("e"))->command, 0);
    const Bytes flash = device_->state().flash;
    EXPECT_EQ(flash[0], 1);
    EXPECT_EQ(flash[16], 0xFF);
    EXPECT_EQ(flash[32], 3);
    EXPECT_EQ(request_notes(device_->trace()), (std::vector<std::string>{"", "lost", "", ""}));
}

// Replies already on their way reach the host before the restart hangs the
// port up, also when the host comes to read them late, as on a loaded
// machine: the hang-up would flush them unread.
TEST_F(BusTest, RepliesOnTheirWayLeaveBeforeARestart) {
    for (const auto host_late : {0ms, 30ms}) {
        SCOPED_TRACE(host_late.count());
        auto host = start_on_bus(Role::Bootloader, SLOW_QUEUE);
        Bytes both = block_burst(1);
        const Bytes reset = build_frame(5);
        both.insert(both.end(), reset.begin(), reset.end());
        host->send_raw(both);
        // A host that is not scheduled for a while after its write.
        std::this_thread::sleep_for(SLOW_QUEUE.program + host_late);
        const auto reply = host->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, 211);
        EXPECT_TRUE(host->wait_hang_up());
        device_->stop();
    }
}

struct BusArguments {
    std::string arguments;
    UsbBus bus;
    std::vector<int> lost_writes;
};

class SimCommandLineBus : public ::testing::TestWithParam<BusArguments> {};

TEST_P(SimCommandLineBus, SwitchesReachTheOptions) {
    SimCommandLine command_line;
    command_line.app().parse("--link /tmp/x " + GetParam().arguments, false);
    const SimOptions options = command_line.options();
    EXPECT_EQ(options.bus.frame, GetParam().bus.frame);
    EXPECT_EQ(options.bus.program, GetParam().bus.program);
    EXPECT_EQ(options.bus.busy, GetParam().bus.busy);
    EXPECT_EQ(options.bus.on(), GetParam().bus.on());
    EXPECT_EQ(options.faults.lost_writes, GetParam().lost_writes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimCommandLineBus,
    ::testing::Values(
        BusArguments{"", UsbBus{}, {}},
        BusArguments{"--usb-frame-us 1000", UsbBus{microseconds(1000), {}, BusyMode::Queue}, {}},
        BusArguments{"--usb-frame-us 1000 --program-us 60 --busy drop",
                     UsbBus{microseconds(1000), microseconds(60), BusyMode::Drop},
                     {}},
        BusArguments{"--busy queue", UsbBus{}, {}},
        BusArguments{"--lose-write 3 --lose-write 7", UsbBus{}, {3, 7}}));

TEST(SimCommandLineBusRefuses, BadArguments) {
    for (const std::string arguments :
         {"--busy wait", "--usb-frame-us -1", "--program-us x", "--lose-write 0"}) {
        SimCommandLine command_line;
        EXPECT_THROW(command_line.app().parse("--link x " + arguments, false), CLI::ParseError)
            << arguments;
    }
}

}  // namespace
}  // namespace velk::sim::testing
