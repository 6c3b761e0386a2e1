// Each fault switch and what the host sees of it. Where a test must show
// that no reply came, it sends a second request: replies come in request
// order, so the first reply to arrive tells whether the first request got one.
#include <gtest/gtest.h>

#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts a device with a chosen set of faults, sends it requests and checks the replies, the trace
// notes and the flash for the effect of each fault. The faults go into the options before the
// device starts, so counted ones apply from the first request; set_faults replaces them later and
// starts the counts again. Delays are checked only against a lower bound, so a slow machine cannot
// fail them. The block writes used here are a four-byte position followed by 16 equal bytes.
Bytes block_write(std::uint32_t pos, std::uint8_t fill) {
    return concat({int32_to_bytes(pos), Bytes(16, fill)});
}

class FaultTest : public SimTest {
protected:
    // The given faults replace the whole set from quick_options, and the device must be running
    // before its port can be opened.
    std::unique_ptr<HostPort> start_with(Role role, const Faults& faults) {
        SimOptions options = quick_options(role);
        options.faults = faults;
        start_device(options);
        return open_host();
    }
};

TEST_F(FaultTest, LatencyDelaysOnlyItsCommand) {
    Faults faults;
    faults.latency[1] = 300ms;
    auto host = start_with(Role::Tank, faults);
    // Sent together: the echo must wait behind the slow name reply.
    host->send(1);
    host->send(0, bytes_of("ping"));
    const auto start = Clock::now();
    const auto name = host->receive();
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(name);
    EXPECT_EQ(name->command, 1);
    EXPECT_EQ(name->payload, bytes_of("Velk Tank"));
    EXPECT_GE(waited, 300ms);
    const auto echo = host->receive();
    ASSERT_TRUE(echo);
    // The echo has no latency of its own, yet it comes second: a delayed reply holds back the ones
    // after it.
    EXPECT_EQ(echo->command, 0);
}

TEST_F(FaultTest, LateFirstDelaysOnlyTheFirstRequestOfItsCommand) {
    Faults faults;
    faults.late_first[1] = 300ms;
    auto host = start_with(Role::Tank, faults);
    const auto start = Clock::now();
    const auto first = host->exchange(1);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, bytes_of("Velk Tank"));
    EXPECT_GE(waited, 300ms);
    // The time of this second reply is not measured; the trace notes below show that it was not
    // delayed.
    const auto second = host->exchange(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, bytes_of("Velk Tank"));
    ASSERT_TRUE(host->exchange(0, bytes_of("ping")));

    std::vector<std::string> request_notes;
    for (const auto& record : device_->trace()) {
        // The trace holds both directions, and only requests carry the note looked for here.
        if (record.to_device) {
            request_notes.push_back(record.note);
        }
    }
    EXPECT_EQ(request_notes, (std::vector<std::string>{"late", "", ""}));
}

TEST_F(FaultTest, SilentFirstIgnoresTheFirstRequestsEntirely) {
    Faults faults;
    // The count is kept per command, so the request for the name further down is answered although
    // it is the first of its kind.
    faults.silent_first[211] = 2;
    auto host = start_with(Role::Bootloader, faults);
    host->send(211, block_write(0, 0x11));
    host->send(211, block_write(0, 0x11));
    const auto first = host->exchange(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, 1);  // neither write was answered
    // ... nor carried out.
    EXPECT_EQ(device_->state().flash[0], 0xFF);

    // The two silent requests have used up the count, so this identical write is answered and
    // changes the byte from 0xFF to 0x11.
    const auto third = host->exchange(211, block_write(0, 0x11));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->command, 211);
    EXPECT_EQ(device_->state().flash[0], 0x11);

    const auto trace = device_->trace();
    ASSERT_GE(trace.size(), 2U);
    EXPECT_EQ(trace[0].note, "silent");
    EXPECT_EQ(trace[1].note, "silent");
}

TEST_F(FaultTest, SetFaultsRestartsTheCounts) {
    Faults faults;
    faults.silent_first[0] = 1;
    auto host = start_with(Role::Unit, faults);
    // This request is swallowed. Getting "b" back as the first reply proves it, since an answer to
    // "a" would have arrived earlier.
    host->send(0, bytes_of("a"));
    EXPECT_EQ(host->exchange(0, bytes_of("b"))->payload, bytes_of("b"));
    // The setting still reads 1 after its one silent request, so the device counts apart from the
    // configured value.
    EXPECT_EQ(device_->faults().silent_first, faults.silent_first);

    device_->set_faults(faults);
    host->send(0, bytes_of("c"));  // silent again
    EXPECT_EQ(host->exchange(0, bytes_of("d"))->payload, bytes_of("d"));

    device_->set_faults(Faults{});
    host->send(0, bytes_of("e"));
    EXPECT_EQ(host->receive()->payload, bytes_of("e"));
}

TEST_F(FaultTest, CorruptChecksumOnTheNthReplyOnly) {
    Faults faults;
    // Replies are counted over all commands, starting at 1.
    faults.corrupt_checksum_reply = 3;
    auto host = start_with(Role::Tank, faults);
    for (int i = 1; i <= 5; ++i) {
        // The payload carries the number of the round, so a reply cannot be mistaken for its
        // neighbour.
        const auto reply = host->exchange(0, int8_to_bytes(i));
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(reply->checksum_ok(), i != 3) << "reply " << i;
        // Everything but the checksum is intact.
        EXPECT_EQ(reply->command, 0);
        EXPECT_EQ(reply->payload, int8_to_bytes(i));
    }
    // Five replies have gone out by now. Had the count carried on, it would be past 3 and the
    // third reply below would be intact.
    device_->set_faults(faults);  // counts from zero again
    EXPECT_TRUE(host->exchange(1)->checksum_ok());
    EXPECT_TRUE(host->exchange(1)->checksum_ok());
    EXPECT_FALSE(host->exchange(1)->checksum_ok());
}

TEST_F(FaultTest, WrongCommandCodeOnTheReply) {
    Faults faults;
    // The request's command maps to the code placed in its reply. The checksum covers the false
    // code, so only the command field gives the fault away.
    faults.wrong_command[3] = 4;
    auto host = start_with(Role::Tank, faults);
    const auto reply = host->exchange(3);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->checksum_ok());
    EXPECT_EQ(reply->command, 4);
    EXPECT_EQ(reply->payload, (Bytes{1, 2, 3, 0}));  // still the software version
    EXPECT_EQ(host->exchange(1)->command, 1);
}

TEST_F(FaultTest, ErrorReplyInsteadOfTheCommand) {
    Faults faults;
    faults.error_reply[211] = 9;
    // Both bytes of this number are non-zero, so the reply also shows their order: 0x1234 goes out
    // as 34 12.
    faults.error_reply[5] = 0x1234;
    auto host = start_with(Role::Bootloader, faults);
    const auto write = host->exchange(211, block_write(0, 0x00));
    ASSERT_TRUE(write);
    EXPECT_TRUE(write->checksum_ok());
    EXPECT_EQ(write->command, FRAME_ERROR_COMMAND);
    EXPECT_EQ(write->payload, (Bytes{0x09, 0x00}));
    // The error takes the place of the command, so the zeros never reach the flash.
    EXPECT_EQ(device_->state().flash[0], 0xFF);

    // Not even a reset is carried out: the device answers and stays.
    const auto reset = host->exchange(5);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->command, FRAME_ERROR_COMMAND);
    EXPECT_EQ(reset->payload, (Bytes{0x34, 0x12}));
    EXPECT_EQ(host->exchange(1)->payload, bytes_of("Velk Bootloader"));
    // A restart would have added a second appearance.
    EXPECT_EQ(device_->appearances(), 1);
}

TEST_F(FaultTest, TruncatedReplyStopsPartWay) {
    Faults faults;
    faults.truncate_reply = 1;
    auto host = start_with(Role::Tank, faults);
    host->send(1);
    host->send(0, bytes_of("ping"));
    const Bytes whole_name = build_frame(1, bytes_of("Velk Tank"));
    const Bytes echo = build_frame(0, bytes_of("ping"));
    // Size and command fields and half of the 9-byte name, then the echo.
    const std::size_t cut = 4 + 4;
    // Raw bytes are read because the frame is incomplete. The size field says 15 but only 8 bytes
    // came, so reading by size would take 7 bytes of the echo as the rest of the name.
    const Bytes got = host->read_bytes(cut + echo.size());
    ASSERT_EQ(got.size(), cut + echo.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + cut),
              Bytes(whole_name.begin(), whole_name.begin() + cut));
    EXPECT_EQ(Bytes(got.begin() + cut, got.end()), echo);
    // The size field still announces the whole frame.
    EXPECT_EQ(bytes_to_uint(ByteView(got).first(2)), 6U + 9U);
    // Entry 0 is the request for the name and entry 1 its shortened reply.
    EXPECT_EQ(device_->trace()[1].note, "truncated");
}

TEST_F(FaultTest, UnplugAfterBlockWritesIsForGood) {
    Faults faults;
    faults.unplug_after_writes = 3;
    auto host = start_with(Role::Bootloader, faults);
    // A refused write does not count.
    EXPECT_EQ(host->exchange(211, Bytes{0, 0, 0, 0})->command, FRAME_ERROR_COMMAND);
    // Had the refused write counted, the device would reach its limit after two of these and the
    // last one would get no reply.
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto reply = host->exchange(211, block_write(16 * i, 0x42));
        ASSERT_TRUE(reply) << "write " << i;
        EXPECT_EQ(reply->command, 211);
    }
    // Any request now meets an unplugged device.
    host->send(0, bytes_of("ping"));
    EXPECT_TRUE(host->wait_hang_up());
    // Waiting until the device is gone keeps the checks of the link and the port path from running
    // too early.
    ASSERT_TRUE(device_->wait_gone(REPLY_DEADLINE));
    EXPECT_TRUE(link_target().empty());
    EXPECT_TRUE(device_->port_path().empty());
    // Ten restart delays without a return.
    EXPECT_FALSE(device_->wait_for_return(Role::Bootloader, 1,
                                          10 * quick_options(Role::Bootloader).reenumerate_delay));
    EXPECT_EQ(device_->appearances(), 1);

    const Bytes flash = device_->state().flash;
    // Three blocks of 16 bytes make 48. They were carried out before the unplugging, and the flash
    // can still be inspected afterwards.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 48), Bytes(48, 0x42));
    EXPECT_EQ(flash[48], 0xFF);
}

// With replug_after the unplug ends: the cable goes back in, the device
// powers up in its bootloader (the upload was cut short) with what it had
// written, and the spent switch leaves it serving (a flash can be finished
// after the replug).
TEST_F(FaultTest, UnplugAfterBlockWritesEndsWithTheReplug) {
    Faults faults;
    faults.unplug_after_writes = 2;
    faults.replug_after = 100ms;
    auto host = start_with(Role::Bootloader, faults);
    ASSERT_EQ(host->exchange(protocol::COMMAND_ERASE)->command, protocol::COMMAND_ERASE);
    for (std::uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(host->exchange(211, block_write(16 * i, 0x42))->command, 211);
    }
    host->send(0, bytes_of("ping"));
    EXPECT_TRUE(host->wait_hang_up());
    ASSERT_TRUE(device_->wait_for_return(Role::Bootloader, 1, 5s));
    auto again = open_host();
    EXPECT_EQ(again->exchange(1)->payload, bytes_of("Velk Bootloader"));
    for (std::uint32_t i = 2; i < 5; ++i) {
        const auto reply = again->exchange(211, block_write(16 * i, 0x43));
        ASSERT_TRUE(reply) << "write " << i << " after the replug";
        EXPECT_EQ(reply->command, 211);
    }
    EXPECT_TRUE(device_->present());
    const Bytes flash = device_->state().flash;
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 32), Bytes(32, 0x42));
    EXPECT_EQ(Bytes(flash.begin() + 32, flash.begin() + 80), Bytes(48, 0x43));
}

// A pulled cable hangs the host up at once, even while the device is busy
// with a request; the device stays away until it is plugged in again, then
// powers up in its application on a new port.
TEST_F(FaultTest, PulledCableStaysOutUntilPluggedIn) {
    Faults faults;
    faults.latency[0] = std::chrono::hours(1);
    auto host = start_with(Role::Tank, faults);
    const std::string first_port = device_->port_path();
    host->send(0);
    const auto deadline = Clock::now() + REPLY_DEADLINE;
    while (device_->requests().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(device_->requests(), std::vector<int>{0});
    device_->pull_cable();
    EXPECT_TRUE(host->wait_hang_up());
    ASSERT_TRUE(device_->wait_gone(REPLY_DEADLINE));
    EXPECT_TRUE(link_target().empty());
    EXPECT_FALSE(device_->wait_for_return(Role::Bootloader, 1,
                                          10 * quick_options(Role::Tank).reenumerate_delay));

    device_->plug_in();
    ASSERT_TRUE(device_->wait_for_return(Role::Tank, 1, REPLY_DEADLINE));
    EXPECT_NE(device_->port_path(), first_port);
    EXPECT_EQ(link_target(), device_->port_path());
    EXPECT_EQ(open_host()->exchange(1)->payload, bytes_of("Velk Tank"));
    // Plugging in what is plugged in changes nothing.
    device_->plug_in();
    EXPECT_EQ(open_host()->exchange(1)->payload, bytes_of("Velk Tank"));
    EXPECT_EQ(device_->appearances(), 2);
}

TEST_F(FaultTest, EraseTakesItsDurationAndLaterRequestsWait) {
    Faults faults;
    faults.erase_duration = 400ms;
    auto host = start_with(Role::Bootloader, faults);
    const auto start = Clock::now();
    host->send(210);
    // Sent while the erase is still running, this echo must wait its turn.
    host->send(0, bytes_of("ping"));
    const auto erase = host->receive();
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(erase);
    EXPECT_EQ(erase->command, 210);
    EXPECT_EQ(erase->payload, (Bytes{0, 0, 0, 0}));
    EXPECT_GE(waited, 400ms);
    EXPECT_EQ(host->receive()->command, 0);
}

TEST_F(FaultTest, StopInterruptsALongWait) {
    Faults faults;
    // An hour is far longer than any test run, so the test can end only if stop() breaks into the
    // wait.
    faults.latency[0] = std::chrono::hours(1);
    auto host = start_with(Role::Tank, faults);
    host->send(0);
    // Seen, then stuck in its latency until stop().
    const auto deadline = Clock::now() + REPLY_DEADLINE;
    // Calling stop() before the request is seen would not test the interruption. The deadline ends
    // the loop if it never arrives, and the ASSERT below then fails.
    while (device_->requests().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(device_->requests(), std::vector<int>{0});
    device_->stop();
    EXPECT_FALSE(device_->present());
    EXPECT_TRUE(host->wait_hang_up());
}

}  // namespace
}  // namespace velk::sim::testing
