// Block writes with several in flight, through the real port on the emulated
// device and its bus model: what reaches the flash, which requests went out
// when, and what the caller is handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "device_test_support.h"

using namespace velk;
using namespace velk::testing;
using sim::Role;

namespace {

using std::chrono::microseconds;

constexpr sim::UsbBus FULL_SPEED_QUEUE{microseconds(1000), microseconds(50), sim::BusyMode::Queue};
// Programming long enough that a group's requests surely arrive while the
// first one is still being handled.
constexpr sim::UsbBus FULL_SPEED_DROP{microseconds(1000), microseconds(500), sim::BusyMode::Drop};

// A block write request or reply in the device's trace, in order.
struct WriteEvent {
    bool request = true;
    std::uint32_t pos = 0;  // requests only
    std::string note;
};

class WindowWrite : public EmulatedDeviceTest {
protected:
    void open_on(sim::UsbBus bus, sim::Faults faults = {}, std::size_t flash_size = 0) {
        sim::SimOptions options =
            quick_sim_options(Role::Bootloader, (dir.path() / "velk-port").string(), faults);
        options.bus = bus;
        start_emulated_device(device, std::move(options));
        if (flash_size > 0) {
            sim::DeviceState state = device->state();
            state.flash.assign(flash_size, 0xFF);
            device->set_state(state);
        }
        link = std::make_unique<VelkConnect>(AdapterKind::PlainSerial,
                                             fixed_ports({device->link_path()}));
        ASSERT_TRUE(link->find_and_connect());
        commands = build_commands(*link);
        as<VelkBootloaderCommands>().confirm();
        device->clear_trace();
    }

    std::shared_ptr<const FirmwareFile> firmware_of(const Bytes& image) {
        return std::make_shared<const FirmwareFile>(
            load_firmware_file(dir.write("fw.velkf", pack_firmware(image))));
    }

    // Runs the writer to its end; the percentages handed over.
    static std::vector<int> write_all(FlashWriter& writer) {
        std::vector<int> handed;
        while (auto percent = writer.next()) {
            handed.push_back(*percent);
        }
        return handed;
    }

    std::vector<WriteEvent> write_events() const {
        std::vector<WriteEvent> events;
        for (const auto& record : device->trace()) {
            if (record.command != protocol::COMMAND_WRITE) {
                continue;
            }
            WriteEvent event{record.to_device, 0, record.note};
            if (record.to_device && record.payload.size() >= 4) {
                event.pos =
                    static_cast<std::uint32_t>(bytes_to_uint(ByteView(record.payload).first(4)));
            }
            events.push_back(event);
        }
        return events;
    }

    // Most block write requests the device had taken and not yet answered.
    static int most_in_flight(const std::vector<WriteEvent>& events) {
        int in_flight = 0;
        int most = 0;
        for (const auto& event : events) {
            if (event.request && event.note.empty()) {
                most = std::max(most, ++in_flight);
            } else if (!event.request) {
                --in_flight;
            }
        }
        return most;
    }

    bool flash_holds(const Bytes& image) const {
        const Bytes flash = device->state().flash;
        return flash.size() >= image.size() &&
               std::equal(image.begin(), image.end(), flash.begin());
    }

    // The percentages the stop-and-wait writer hands over for this file.
    static std::vector<int> described_percentages(const FirmwareFile& firmware) {
        std::vector<int> out;
        int previous = 0;
        for (std::size_t pos = FIRMWARE_BLOCK_SIZE; pos <= firmware.image.size();
             pos += FIRMWARE_BLOCK_SIZE) {
            const int percent = progress_percent(pos, firmware.file_size);
            if (percent != previous) {
                out.push_back(percent);
                previous = percent;
            }
        }
        return out;
    }

    // A windowed write of `image_bytes` that falls back to one block in
    // flight on the way and still lands the whole image, progress as the
    // stop-and-wait writer gives it.
    std::shared_ptr<const FirmwareFile> write_falling_back(std::size_t image_bytes) {
        auto& boot = as<VelkBootloaderCommands>();
        const auto firmware = firmware_of(sample_image(image_bytes));
        FlashWriter writer = boot.flash_write_async(
            firmware, [](int) {}, 8);
        EXPECT_EQ(write_all(writer), described_percentages(*firmware));
        EXPECT_TRUE(writer.fell_back());
        EXPECT_EQ(writer.window(), 1);
        EXPECT_TRUE(flash_holds(firmware->image)) << "a block left unwritten";
        EXPECT_TRUE(boot.flash_check(*firmware));
        return firmware;
    }

    // Log lines that start with `start` and end with `end`.
    static int count_lines(const LogCapture& log, std::string_view start, std::string_view end) {
        const auto lines = log.lines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(start) && line.ends_with(end);
            }));
    }
};

struct WindowCase {
    int window;
    std::size_t image_bytes;
    int most_in_flight;  // at most this many taken and unanswered
};

class WindowOnQueuedDevice : public WindowWrite,
                             public ::testing::WithParamInterface<WindowCase> {};

// Whatever the window, the flash ends up holding the image, the device's
// digest says so, and the caller is handed the described percentages.
TEST_P(WindowOnQueuedDevice, WritesTheImageAndHandsOverTheDescribedPercentages) {
    const WindowCase c = GetParam();
    open_on(FULL_SPEED_QUEUE);
    auto& boot = as<VelkBootloaderCommands>();
    const auto firmware = firmware_of(sample_image(c.image_bytes));
    FlashWriter writer = boot.flash_write_async(
        firmware, [](int) {}, c.window);
    EXPECT_EQ(write_all(writer), described_percentages(*firmware));
    EXPECT_EQ(writer.bytes_written(), firmware->image.size());
    EXPECT_FALSE(writer.fell_back());
    EXPECT_TRUE(flash_holds(firmware->image));
    EXPECT_TRUE(boot.flash_check(*firmware));
    const auto events = write_events();
    // A reply leaves on the next frame boundary, which may come before the
    // next request is out: how full the window gets on a short image is
    // the scheduler's. Over a long one, replies freed in one frame let
    // several blocks go out together.
    EXPECT_LE(most_in_flight(events), c.most_in_flight);
    if (c.window > 1 && firmware->blocks() >= 64) {
        EXPECT_GT(most_in_flight(events), 1) << "the window was never used";
    }
    // Each block went out once.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.request; }),
              static_cast<long>(firmware->blocks()));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowOnQueuedDevice,
                         ::testing::Values(WindowCase{1, 2048, 1}, WindowCase{2, 32, 2},
                                           WindowCase{8, 4096, 8}, WindowCase{16, 4096, 16},
                                           // fewer blocks than the window
                                           WindowCase{8, 48, 3}));

// Stop-and-wait is the described exchange, frame for frame: each request
// is answered before the next goes out.
TEST_F(WindowWrite, WindowOfOneIsStopAndWait) {
    open_on(FULL_SPEED_QUEUE);
    const auto firmware = firmware_of(sample_image(256));
    FlashWriter writer = as<VelkBootloaderCommands>().flash_write_async(firmware, [](int) {});
    write_all(writer);
    const auto events = write_events();
    ASSERT_EQ(events.size(), 2 * firmware->blocks());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].request, i % 2 == 0) << i;
        if (events[i].request) {
            EXPECT_EQ(events[i].pos, 16 * (i / 2));
        }
    }
}

// The window slides: a reply frees a slot and the next block goes out at
// once, without waiting for the rest of the window. Each block takes 2 ms to
// program and its reply leaves as soon as it is done, so the reply of the
// last block of a full window leaves well after the first one's: by then the
// block after the window must have reached the device.
TEST_F(WindowWrite, TheNextBlockGoesOutAsSoonAsAReplyFreesASlot) {
    constexpr int WINDOW = 8;
    open_on(sim::UsbBus{microseconds(0), microseconds(2000), sim::BusyMode::Queue});
    const auto firmware = firmware_of(sample_image(48 * FIRMWARE_BLOCK_SIZE));
    FlashWriter writer = as<VelkBootloaderCommands>().flash_write_async(
        firmware, [](int) {}, WINDOW);
    write_all(writer);
    EXPECT_TRUE(flash_holds(firmware->image));
    const auto events = write_events();
    // For every block k past the first window: the request of k came before
    // the reply of block k - 1 left.
    std::vector<std::size_t> request_at;
    std::vector<std::size_t> reply_at;
    for (std::size_t i = 0; i < events.size(); ++i) {
        (events[i].request ? request_at : reply_at).push_back(i);
    }
    ASSERT_EQ(request_at.size(), firmware->blocks());
    ASSERT_EQ(reply_at.size(), firmware->blocks());
    for (std::size_t k = WINDOW; k < firmware->blocks(); ++k) {
        EXPECT_LT(request_at[k], reply_at[k - 1])
            << "block " << k << " waited for the replies of the whole window";
    }
}

// The dropping device loses every request that arrives while it is busy: of
// the first window only the first is taken. The replies that come are
// matched to the wrong blocks until a checkpoint shows it, and the write
// goes again from the start with one block in flight.
TEST_F(WindowWrite, OnTheDroppingDeviceItFallsBackToOneInFlightAndWritesAll) {
    open_on(FULL_SPEED_DROP);
    LogCapture log;
    write_falling_back(1024);
    EXPECT_EQ(count_lines(log, "Block writes: ", "; writing again from 0 with one block in flight"),
              1);

    // After the fall-back, every request is answered before the next.
    const auto events = write_events();
    const auto first_dropped =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.note == "busy"; });
    ASSERT_NE(first_dropped, events.end());
    const auto again = std::find_if(first_dropped, events.end(), [](const auto& e) {
        return e.request && e.note.empty() && e.pos == 0;
    });
    ASSERT_NE(again, events.end()) << "the image was not written again from its start";
    EXPECT_EQ(most_in_flight({again, events.end()}), 1);
    EXPECT_EQ(std::count_if(again, events.end(), [](const auto& e) { return e.note == "busy"; }),
              0);
}

// A request lost in the middle of a full window: the replies after it are
// taken for the blocks before their own, so counting them cannot find the
// hole. The next checkpoint comes too early, and the write goes again from
// the last block a checkpoint vouched for (the first checkpoint follows the
// first window, 8 blocks in). A second loss, with one block in flight, is
// the described repeat and keeps it at one.
TEST_F(WindowWrite, ALostRequestInAFullWindowWritesAgainFromTheLastCheckpoint) {
    sim::Faults faults;
    // The 11th block write is block 10; the 70th is the sixth of the writes
    // again from block 8, one at a time.
    faults.lost_writes = {11, 70};
    open_on(FULL_SPEED_QUEUE, faults);
    LogCapture log;
    write_falling_back(1024);
    EXPECT_EQ(count_lines(log, "Block writes: the replies went out of step before the block at ",
                          "; writing again from 128 with one block in flight"),
              1);
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 2"), 1);

    const auto events = write_events();
    const auto lost =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.note == "lost"; });
    ASSERT_NE(lost, events.end());
    EXPECT_EQ(lost->pos, 160U);
    // Every block after the lost one went out before the write went again.
    const auto again =
        std::find_if(lost, events.end(), [](const auto& e) { return e.request && e.pos == 128; });
    ASSERT_NE(again, events.end());
    EXPECT_EQ(std::count_if(lost + 1, again, [](const auto& e) { return e.request; }), 64 - 11);
    EXPECT_EQ(most_in_flight({again, events.end()}), 1);
    // Block 8 onwards once more, one of them twice.
    EXPECT_EQ(std::count_if(again, events.end(), [](const auto& e) { return e.request; }),
              64 - 8 + 1);
}

// A broken reply: whatever else was in flight is taken off the link, and
// the write goes again from the last checkpoint (none yet: the start) with
// one in flight.
TEST_F(WindowWrite, ABrokenReplyWritesAgainFromTheLastCheckpoint) {
    open_on(FULL_SPEED_QUEUE);
    sim::Faults faults;
    faults.corrupt_checksum_reply = 3;  // counted from now: the third block's reply
    device->set_faults(faults);
    LogCapture log;
    write_falling_back(512);
    EXPECT_EQ(count_lines(log, "Block writes: a broken reply for the block at 32: ",
                          "; writing again from 0 with one block in flight"),
              1);
    // All 32 blocks again one at a time, after at most the first window.
    const auto events = write_events();
    const long requests =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.request; });
    EXPECT_GE(requests, 8 + 32);
    EXPECT_LE(requests, 16 + 32);
}

// The device refuses the block past its flash while the window is full: the
// write ends with the refusal, counted up to the refused block only; nothing
// more is sent, and what was in flight is taken off the link, so it is fit
// for the next request.
TEST_F(WindowWrite, ARefusalWhileTheWindowIsFullEndsTheWriteThere) {
    open_on(FULL_SPEED_QUEUE, {}, 20 * FIRMWARE_BLOCK_SIZE);
    auto& boot = as<VelkBootloaderCommands>();
    const auto firmware = firmware_of(sample_image(32 * FIRMWARE_BLOCK_SIZE));
    FlashWriter writer = boot.flash_write_async(
        firmware, [](int) {}, 8);
    try {
        write_all(writer);
        FAIL() << "the refusal did not end the write";
    } catch (const VelkConnectGotErrorCode& error) {
        EXPECT_EQ(error.error_code, sim::ERROR_OUT_OF_RANGE);
        EXPECT_EQ(error.command, protocol::COMMAND_WRITE);
    }
    EXPECT_EQ(writer.bytes_written(), 20 * FIRMWARE_BLOCK_SIZE);
    EXPECT_THROW(writer.next(), std::logic_error);
    EXPECT_FALSE(writer.fell_back());
    // At most a window past the refused block went out.
    const auto events = write_events();
    const long requests =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.request; });
    EXPECT_GT(requests, 20);
    EXPECT_LE(requests, 20 + 8);
    EXPECT_TRUE(boot.ping());
    EXPECT_TRUE(link->is_connect());
}

// Another command's reply among the block writes' is a mismatch, as it is
// stop-and-wait.
TEST_F(WindowWrite, AReplyToAnotherCommandIsAMismatch) {
    sim::Faults faults;
    faults.wrong_command[protocol::COMMAND_WRITE] = protocol::COMMAND_ECHO;
    open_on(FULL_SPEED_QUEUE, faults);
    const auto firmware = firmware_of(sample_image(256));
    FlashWriter writer = as<VelkBootloaderCommands>().flash_write_async(
        firmware, [](int) {}, 4);
    EXPECT_THROW(write_all(writer), VelkConnectCommandsMismatch);
    EXPECT_EQ(writer.bytes_written(), 0U);
}

// A stop at a hand-over lands between blocks: the replies of what was in
// flight are taken and counted, nothing more goes out, and the next
// request's reply is its own.
TEST_F(WindowWrite, AStopTakesWhatIsInFlightAndSendsNothingMore) {
    open_on(FULL_SPEED_QUEUE);
    const auto firmware = firmware_of(sample_image(4096));
    FlashWriter writer = as<VelkBootloaderCommands>().flash_write_async(
        firmware, [](int) {}, 16);
    ASSERT_TRUE(writer.next());
    ASSERT_TRUE(writer.next());
    writer.stop();
    EXPECT_THROW(writer.next(), std::logic_error);
    const std::size_t written = writer.bytes_written();
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, firmware->image.size());
    EXPECT_TRUE(as<VelkBootloaderCommands>().ping());  // the echo's reply is the next one
    const auto events = write_events();
    const long requests =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.request; });
    const long replies = static_cast<long>(events.size()) - requests;
    EXPECT_EQ(requests, replies);
    EXPECT_EQ(static_cast<std::size_t>(requests) * FIRMWARE_BLOCK_SIZE, written);
    EXPECT_TRUE(flash_holds(
        Bytes(firmware->image.begin(), firmware->image.begin() + static_cast<long>(written))));
}

}  // namespace
