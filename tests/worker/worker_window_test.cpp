// The worker's upload with several block writes in flight, against the
// emulated device on its USB bus model over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <memory>

#include "connect/firmware_file.h"
#include "connect/link_probe.h"
#include "service/device_worker.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::Role;
using velk::testing::SignalRecorder;
using velk::testing::wait_until;

namespace {

class WorkerWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override {
        if (worker_) {
            worker_->stop();
            EXPECT_TRUE(pool_.waitForDone(10000)) << "worker did not return after stop()";
        }
    }

    // A bootloader on a full-speed bus, kept there by the switch and connected.
    void connect_kept_bootloader(sim::BusyMode busy) {
        sim::SimOptions options = velk::testing::quick_sim_options(
            Role::Bootloader, dir_.filePath("velk-port").toStdString());
        options.bus = sim::UsbBus{1000us, 50us, busy};
        velk::testing::start_emulated_device(device_, std::move(options));
        worker_ = std::make_unique<DeviceWorker>(std::make_unique<VelkConnect>(
            AdapterKind::PlainSerial, fixed_ports({device_->link_path()})));
        worker_->set_block_progress([](int) {});
        recorder_ = std::make_unique<SignalRecorder>(worker_->signals());
        worker_->activate_bootloader(true);
        pool_.start(worker_.get());
        ASSERT_TRUE(wait_until([&] { return recorder_->count("connected") >= 1; }, 20s));
    }

    std::shared_ptr<const FirmwareFile> firmware(std::size_t size) {
        Bytes image(size);
        for (std::size_t i = 0; i < size; ++i) {
            image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
        }
        const QString path = dir_.filePath("window.velkf");
        const Bytes packed = pack_firmware(image);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(packed.data()), static_cast<qint64>(packed.size()));
        out.close();
        return std::make_shared<const FirmwareFile>(load_firmware_file(path.toStdString()));
    }

    // Block write requests the device took, and replies it sent.
    std::pair<int, int> writes_and_replies() const {
        int requests = 0;
        int replies = 0;
        for (const auto& record : device_->trace()) {
            if (record.command == protocol::COMMAND_WRITE) {
                (record.to_device ? requests : replies) += 1;
            }
        }
        return {requests, replies};
    }

    QTemporaryDir dir_;
    std::unique_ptr<sim::EmulatedDevice> device_;
    QThreadPool pool_;
    std::unique_ptr<DeviceWorker> worker_;
    std::unique_ptr<SignalRecorder> recorder_;
};

// A cancel during a windowed write takes effect between groups: every block
// sent was answered and counted, none is left in flight, none follows.
TEST_F(WorkerWindow, CancelDuringAWindowedWriteStopsBetweenBlocks) {
    connect_kept_bootloader(sim::BusyMode::Queue);
    const auto file = firmware(std::size_t{64} * 1024);
    device_->clear_trace();
    worker_->add_command(
        QueuedCommand::update_firmware(QString::fromStdString(file->path), file, false, 4));
    ASSERT_TRUE(
        wait_until([&] { return recorder_->count("progress:Write firmware...:1") >= 1; }, 30s));
    EXPECT_TRUE(worker_->cancel_upload());
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    const UploadResult result = recorder_->results().front();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::Cancelled);
    EXPECT_EQ(result.stage, UploadStage::Write);
    EXPECT_GT(result.bytes_written, 0U);
    EXPECT_LT(result.bytes_written, result.image_bytes);

    // An echo after the cancel: once it has reached the device, so has
    // everything the upload sent before it.
    const auto echoes = [&] {
        const auto all = device_->requests();
        return std::count(all.begin(), all.end(), protocol::COMMAND_ECHO);
    };
    const auto before = echoes();
    ASSERT_TRUE(wait_until([&] { return echoes() > before; }, 10s));
    const auto [requests, replies] = writes_and_replies();
    EXPECT_EQ(requests, replies) << "a block write left in flight";
    EXPECT_EQ(static_cast<std::size_t>(requests) * FIRMWARE_BLOCK_SIZE, result.bytes_written)
        << "a block written after the cancel, or one not counted";
}

// Several in flight on a device that queues: written whole and verified.
// On one that drops: one second lost, then one in flight, and verified too.
class WorkerWindowBus : public WorkerWindow, public ::testing::WithParamInterface<sim::BusyMode> {};

TEST_P(WorkerWindowBus, WindowedUploadVerifies) {
    connect_kept_bootloader(GetParam());
    const auto file = firmware(std::size_t{8} * 1024);
    worker_->add_command(
        QueuedCommand::update_firmware(QString::fromStdString(file->path), file, false, 8));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    EXPECT_EQ(recorder_->results().front().outcome, UploadResult::Outcome::Verified);
    EXPECT_EQ(recorder_->count_prefix("message:Firmware updated successfully."), 1);
    EXPECT_EQ(recorder_->count_prefix("error:"), 0);
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(file->image.begin(), file->image.end(), flash.begin()));
}

// `auto`: the echo burst before the erase picks the window: several blocks
// in flight on the device that queues, one on the device that drops, and
// no block write is ever dropped there.
TEST_P(WorkerWindowBus, AutoWindowIsPickedByTheBurstBeforeTheErase) {
    connect_kept_bootloader(GetParam());
    const auto file = firmware(std::size_t{4} * 1024);
    device_->clear_trace();
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(file->path), file,
                                                        false, WRITE_WINDOW_AUTO));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    EXPECT_EQ(recorder_->results().front().outcome, UploadResult::Outcome::Verified);

    int in_flight = 0;
    int most = 0;
    int dropped_writes = 0;
    bool erased = false;
    int echoes_before_erase = 0;
    for (const auto& record : device_->trace()) {
        if (record.to_device && record.command == protocol::COMMAND_ERASE) {
            erased = true;
        }
        // The burst's echoes, not the worker's keep-alive "ping".
        if (record.to_device && record.command == protocol::COMMAND_ECHO && !erased &&
            record.payload != Bytes{'p', 'i', 'n', 'g'}) {
            ++echoes_before_erase;
        }
        if (record.command != protocol::COMMAND_WRITE) {
            continue;
        }
        if (!record.to_device) {
            --in_flight;
        } else if (record.note.empty()) {
            most = std::max(most, ++in_flight);
        } else {
            ++dropped_writes;
        }
    }
    EXPECT_EQ(echoes_before_erase, AUTO_WINDOW_BURST) << "the burst comes before the erase";
    EXPECT_EQ(dropped_writes, 0);
    if (GetParam() == sim::BusyMode::Queue) {
        EXPECT_EQ(most, AUTO_WINDOW_BURST);
    } else {
        EXPECT_EQ(most, 1);
    }
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(file->image.begin(), file->image.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(Busy, WorkerWindowBus,
                         ::testing::Values(sim::BusyMode::Queue, sim::BusyMode::Drop),
                         [](const auto& info) {
                             return info.param == sim::BusyMode::Queue ? "Queue" : "Drop";
                         });

// A burst whose replies break the protocol tells nothing of queueing, only
// that this link is not to be trusted with requests in flight: `auto` then
// writes one block at a time, told as a fall-back, and the upload verifies
// instead of failing before the erase.
struct BrokenBurst {
    const char* name;
    void (*set)(sim::Faults&);
};

void PrintTo(const BrokenBurst& c, std::ostream* os) {
    *os << c.name;
}

class WorkerWindowBrokenBurst : public WorkerWindow,
                                public ::testing::WithParamInterface<BrokenBurst> {};

TEST_P(WorkerWindowBrokenBurst, AutoWindowFallsBackToOneBlockAtATime) {
    connect_kept_bootloader(sim::BusyMode::Queue);
    sim::Faults faults = device_->faults();
    GetParam().set(faults);
    device_->set_faults(faults);
    const auto file = firmware(std::size_t{4} * 1024);
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(file->path), file,
                                                        false, WRITE_WINDOW_AUTO));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    const UploadResult result = recorder_->results().front();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::Verified)
        << (result.failure ? result.failure->message : std::string());
    EXPECT_EQ(result.write_window, 1);
    EXPECT_TRUE(result.write_fell_back);
    EXPECT_EQ(result.bytes_written, file->image.size());
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(file->image.begin(), file->image.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(Echo, WorkerWindowBrokenBurst,
                         ::testing::Values(BrokenBurst{"ErrorReply",
                                                       [](sim::Faults& f) {
                                                           f.error_reply[protocol::COMMAND_ECHO] =
                                                               1;
                                                       }},
                                           BrokenBurst{"WrongCommand",
                                                       [](sim::Faults& f) {
                                                           f.wrong_command[protocol::COMMAND_ECHO] =
                                                               7;
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
