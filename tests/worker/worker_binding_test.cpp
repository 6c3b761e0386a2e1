// A worker bound to a UID among several emulated devices: it takes only its
// unit, follows it through the resets of an upload even when another unit is
// listed first, and moves when bound to another.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <set>

#include "connect/firmware_file.h"
#include "connect/identity.h"
#include "service/device_worker.h"
#include "sim/emulated_device.h"
#include "sim/link_swap.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::EmulatedDevice;
using velk::sim::Role;
using velk::testing::SignalRecorder;
using velk::testing::wait_until;

namespace {

const Bytes UID_A(12, 0xa1);
const Bytes UID_B(12, 0xb2);

// How the other unit gets in the way: listed before the bound one, or
// trading port names with it at each of its restarts.
enum class Crossing { ListedFirst, LinksSwapOnRestart };

class BoundWorker : public ::testing::TestWithParam<Crossing> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::shared_ptr<sim::LinkSwap> swap;
        std::vector<std::string> listed{link("a"), link("b")};
        if (GetParam() == Crossing::LinksSwapOnRestart) {
            swap = std::make_shared<sim::LinkSwap>(link("a"), link("b"));
            // The bound unit's own port name first: after its reset that
            // name leads to the other unit.
            std::swap(listed[0], listed[1]);
        }
        a_ = start(link("a"), UID_A, swap, 0);
        b_ = start(link("b"), UID_B, swap, 1);
        worker_ = std::make_unique<DeviceWorker>(
            std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports(listed)));
        worker_->set_block_progress([](int) {});
        recorder_ = std::make_unique<SignalRecorder>(worker_->signals());
    }

    void TearDown() override {
        worker_->stop();
        EXPECT_TRUE(pool_.waitForDone(10000));
    }

    std::string link(const char* name) const { return dir_.filePath(name).toStdString(); }

    static std::unique_ptr<EmulatedDevice> start(const std::string& path, const Bytes& uid,
                                                 std::shared_ptr<sim::LinkSwap> swap, int slot) {
        std::unique_ptr<EmulatedDevice> device;
        velk::testing::start_emulated_device(
            device,
            velk::testing::quick_unit_options(Role::Tank, path, uid, std::move(swap), slot));
        return device;
    }

    // The UIDs the worker announced, in order.
    std::vector<std::string> announced_uids() const {
        std::vector<std::string> uids;
        for (const auto& info : recorder_->infos()) {
            uids.push_back(info.value(QStringLiteral("uid")).toStdString());
        }
        return uids;
    }

    QTemporaryDir dir_;
    std::unique_ptr<EmulatedDevice> a_;
    std::unique_ptr<EmulatedDevice> b_;
    QThreadPool pool_;
    std::unique_ptr<DeviceWorker> worker_;
    std::unique_ptr<SignalRecorder> recorder_;
};

Bytes test_image() {
    Bytes image(4096);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return image;
}

QString write_firmware(const QTemporaryDir& dir, const Bytes& image) {
    const QString path = dir.filePath("fw.velkf");
    QFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        const Bytes file = pack_firmware(image);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
    }
    return path;
}

bool all_erased(const Bytes& flash) {
    return std::all_of(flash.begin(), flash.end(), [](auto byte) { return byte == 0xFF; });
}

TEST_P(BoundWorker, UploadLandsOnTheBoundUnitThroughItsResets) {
    const Bytes image = test_image();
    const QString path = write_firmware(dir_, image);
    worker_->bind_to_uid(UID_B);
    pool_.start(worker_.get());
    ASSERT_TRUE(wait_until([&] { return !recorder_->infos().empty(); }, 20s));
    worker_->add_command(QueuedCommand::update_firmware(path));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 60s));

    const UploadResult result = recorder_->results().front();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::Verified);
    const Bytes b_flash = b_->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), b_flash.begin()));
    EXPECT_TRUE(all_erased(a_->state().flash)) << "the other unit was written to";
    // The other unit was never sent anything but the questions that tell
    // who it is (name, UID, versions), and those once per port it was seen
    // behind: its own, and with the links swapping each name B's restarts
    // left it on.
    const std::set<int> who{protocol::COMMAND_GET_NAME, protocol::COMMAND_GET_UID,
                            protocol::COMMAND_GET_SOFTWARE_VERSION,
                            protocol::COMMAND_GET_HARDWARE_VERSION};
    const auto requests = a_->requests();
    for (const int command : requests) {
        EXPECT_TRUE(who.contains(command)) << command;
    }
    const int occupants = GetParam() == Crossing::LinksSwapOnRestart ? b_->appearances() : 1;
    EXPECT_LE(std::count(requests.begin(), requests.end(), protocol::COMMAND_GET_NAME), occupants);
    for (const auto& uid : announced_uids()) {
        EXPECT_EQ(uid, uid_hex(UID_B));
    }
}

// Unbound (the window with one unit in view), the worker serves the first
// unit it finds; once an upload has begun on it, the restarts lead back to
// that unit, never to another one found first while it is away.
TEST_P(BoundWorker, AnUnboundUploadStaysOnTheUnitItBeganOn) {
    const Bytes image = test_image();
    const QString path = write_firmware(dir_, image);
    pool_.start(worker_.get());
    ASSERT_TRUE(wait_until([&] { return !recorder_->infos().empty(); }, 20s));
    const std::string served = announced_uids().front();
    EmulatedDevice& unit = served == uid_hex(UID_A) ? *a_ : *b_;
    EmulatedDevice& other = served == uid_hex(UID_A) ? *b_ : *a_;
    worker_->add_command(QueuedCommand::update_firmware(path));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 60s));

    EXPECT_EQ(recorder_->results().front().outcome, UploadResult::Outcome::Verified);
    const Bytes flash = unit.state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(all_erased(other.state().flash)) << "the other unit was written to";
    EXPECT_EQ(velk::testing::requests_of(other, protocol::COMMAND_ERASE), 0);
}

TEST_P(BoundWorker, ANewBindingMovesTheWorkerToThatUnit) {
    worker_->bind_to_uid(UID_B);
    pool_.start(worker_.get());
    ASSERT_TRUE(wait_until([&] { return !recorder_->infos().empty(); }, 20s));
    EXPECT_EQ(announced_uids().front(), uid_hex(UID_B));

    worker_->bind_to_uid(UID_A);
    ASSERT_TRUE(wait_until([&] { return announced_uids().size() >= 2; }, 20s));
    EXPECT_EQ(announced_uids().back(), uid_hex(UID_A));
    EXPECT_EQ(worker_->bound_uid(), UID_A);
}

INSTANTIATE_TEST_SUITE_P(Crossings, BoundWorker,
                         ::testing::Values(Crossing::ListedFirst, Crossing::LinksSwapOnRestart),
                         [](const auto& info) {
                             return std::string(info.param == Crossing::ListedFirst
                                                    ? "OtherUnitListedFirst"
                                                    : "LinksSwapOnRestart");
                         });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
