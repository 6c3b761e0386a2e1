// A unit is its UID on every path: chosen by its USB IDs, its serial number
// or a port, the session follows it through each restart although its tty,
// its bus address and its product string change, and even when it comes
// back on another hub port. The units sit on an emulated USB hub that lists
// them as a kernel does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connect/command_table.h"
#include "connect/failure.h"
#include "connect/firmware_file.h"
#include "connect/utils.h"
#include "service/fleet.h"
#include "service/session.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/temp_dir.h"
#include "support/usb_hub.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Units of this process only: tests of other processes, run beside these,
// serve emulated units of their own on the same pseudo-terminals.
Bytes unit_uid(std::uint8_t unit) {
    Bytes uid(12, unit);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::size_t i = 0; i < 4; ++i) {
        uid[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    }
    return uid;
}

const Bytes UID_A = unit_uid(0xa1);
const Bytes UID_B = unit_uid(0xb2);

enum class Pick { UsbIds, Serial, Port };
enum class Step { Reset, EnterBootloader, EnterAndGoToApp };

struct FollowCase {
    const char* name;
    Pick pick;
    Step step;
    bool second_unit = false;   // another unit on the hub, whose UID must not be taken
    bool moved_port = false;    // replugged into another hub port while it restarts
    bool tells_no_uid = false;  // refuses the UID request: followed by its port
};

class SessionFollows : public ::testing::TestWithParam<FollowCase> {
protected:
    void SetUp() override {
        const FollowCase& c = GetParam();
        auto a = velk::testing::quick_unit_options(sim::Role::Tank, dir_ / "a", UID_A);
        if (c.tells_no_uid) {
            a.faults.error_reply[2] = sim::ERROR_UNKNOWN_COMMAND;
        }
        velk::testing::start_emulated_device(a_, std::move(a));
        hub_.plug(*a_, 1);
        if (c.second_unit) {
            velk::testing::start_emulated_device(
                b_, velk::testing::quick_unit_options(sim::Role::Unit, dir_ / "b", UID_B));
            hub_.plug(*b_, 2);
        }
    }

    LinkOptions options() const {
        const FollowCase& c = GetParam();
        LinkOptions options;
        options.choice.platform = hub_.lister();
        options.choice.timeout = 5s;
        if (c.pick == Pick::Serial) {
            options.choice.serial = to_hex(UID_A);
        } else if (c.pick == Pick::Port) {
            options.choice.ports = {a_->port_path()};
        }
        return options;
    }

    velk::testing::TempDir dir_;
    velk::testing::UsbHub hub_;
    std::unique_ptr<sim::EmulatedDevice> a_;
    std::unique_ptr<sim::EmulatedDevice> b_;
};

TEST_P(SessionFollows, TheUnitThatAnsweredFirst) {
    const FollowCase& c = GetParam();
    Session session(options());
    session.open();
    const int before = a_->appearances();
    if (c.moved_port) {
        hub_.move(*a_, 4);
    }
    switch (c.step) {
        case Step::Reset:
            session.restart();
            EXPECT_EQ(session.await(Session::Expect::Application).role(),
                      FirmwareRole::Application);
            break;
        case Step::EnterBootloader:
            EXPECT_EQ(session.enter_bootloader().role(), FirmwareRole::Bootloader);
            break;
        case Step::EnterAndGoToApp:
            session.enter_bootloader();
            EXPECT_EQ(session.go_to_app().role(), FirmwareRole::Application);
            break;
    }
    EXPECT_GT(a_->appearances(), before) << "the unit did not restart";
    // Read before the first restart, whatever picked the unit.
    EXPECT_EQ(session.uid().has_value(), !c.tells_no_uid);
    // The unit answering now is the one first chosen, on its port of now.
    EXPECT_EQ(session.commands().connect.port_path(), a_->port_path());
    if (!c.tells_no_uid) {
        EXPECT_EQ(read_uid(session.commands().connect), UID_A);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SessionFollows,
    ::testing::Values(
        FollowCase{"ByUsbIds", Pick::UsbIds, Step::Reset},
        FollowCase{"ByUsbIdsIntoTheBootloader", Pick::UsbIds, Step::EnterBootloader},
        FollowCase{"ByUsbIdsThereAndBack", Pick::UsbIds, Step::EnterAndGoToApp},
        FollowCase{"BySerialBesideAnotherUnit", Pick::Serial, Step::EnterAndGoToApp, true},
        FollowCase{"ByPortBesideAnotherUnit", Pick::Port, Step::Reset, true},
        FollowCase{"ByPortIntoTheBootloader", Pick::Port, Step::EnterBootloader},
        FollowCase{"ByUsbIdsReplugged", Pick::UsbIds, Step::EnterAndGoToApp, false, true},
        FollowCase{"BySerialRepluggedBesideAnotherUnit", Pick::Serial, Step::Reset, true, true},
        FollowCase{"WithoutUidByItsPort", Pick::UsbIds, Step::EnterAndGoToApp, false, false, true}),
    [](const ::testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// The link options of a job that finds its unit on `hub` by its USB IDs.
LinkOptions on_hub(const velk::testing::UsbHub& hub, std::chrono::milliseconds timeout) {
    LinkOptions options;
    options.choice.platform = hub.lister();
    options.choice.timeout = timeout;
    return options;
}

TEST(SessionLosesItsUnit, SaysWhatItSawAndWhatToTry) {
    velk::testing::TempDir dir;
    velk::testing::UsbHub hub;
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
    velk::testing::start_emulated_device(
        a, velk::testing::quick_unit_options(sim::Role::Tank, dir / "a", UID_A));
    hub.plug(*a, 1);
    LinkOptions options = on_hub(hub, 2s);
    Session session(options);
    session.open();
    // The unit restarts and never comes back; another one is plugged in.
    session.restart();
    hub.unplug(*a);
    a.reset();
    velk::testing::start_emulated_device(
        b, velk::testing::quick_unit_options(sim::Role::Unit, dir / "b", UID_B));
    hub.plug(*b, 2);
    try {
        session.await(Session::Expect::Application);
        FAIL() << "a unit that is gone was found";
    } catch (const VelkFailure& failure) {
        EXPECT_EQ(failure.kind, FailureKind::LinkLost);
        const std::string text = failure.what();
        EXPECT_NE(text.find(uid_hex(UID_A)), std::string::npos) << text;
        EXPECT_NE(text.find(b->port_path() + " answers as Velk Unit with UID " + uid_hex(UID_B)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("velk list"), std::string::npos) << text;
    }
    // The other unit was asked who it is, and left alone.
    EXPECT_EQ(b->role(), sim::Role::Unit);
}

// A port held for a moment only (another velk asking each Velk port for its
// UID while it looks for its own unit) is tried again and opened; one held
// on is reported busy, once the moment has passed and not after the whole
// timeout.
TEST(SessionOpensABusyPort, WhenItIsLetGoWithinAMoment) {
    for (const bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "let go" : "held on");
        velk::testing::TempDir dir;
        velk::testing::UsbHub hub;
        std::unique_ptr<sim::EmulatedDevice> a;
        velk::testing::start_emulated_device(
            a, velk::testing::quick_unit_options(sim::Role::Tank, dir / "a", UID_A));
        hub.plug(*a, 1);
        // A descriptor of its own holds the port's lock, as another program's would.
        const int other = ::open(a->port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        std::thread holder([&] {
            if (let_go) {
                std::this_thread::sleep_for(300ms);
                ::close(other);
            }
        });
        Session session(on_hub(hub, 10s));
        const auto start = std::chrono::steady_clock::now();
        if (let_go) {
            EXPECT_NO_THROW(session.open());
        } else {
            try {
                session.open();
                ADD_FAILURE() << "a held port was opened";
            } catch (const VelkFailure& failure) {
                EXPECT_EQ(failure.kind, FailureKind::PortUnavailable);
                EXPECT_NE(std::string(failure.what()).find("port busy"), std::string::npos)
                    << failure.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "it waited out the timeout";
        }
        holder.join();
        if (!let_go) {
            ::close(other);
        }
    }
}

std::shared_ptr<const FirmwareFile> firmware_in(const velk::testing::TempDir& dir) {
    Bytes image(2048);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const std::string path = dir.write("app.velkf", pack_firmware(image));
    return std::make_shared<const FirmwareFile>(load_firmware_file(path));
}

// `velk flash` by USB IDs: the session that found the unit hands its link
// to the upload, which follows the unit through both restarts.
TEST(UploadBySession, FollowsTheUnitFoundByItsUsbIds) {
    velk::testing::TempDir dir;
    velk::testing::UsbHub hub;
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
    velk::testing::start_emulated_device(
        a, velk::testing::quick_unit_options(sim::Role::Tank, dir / "a", UID_A));
    hub.plug(*a, 1);
    LinkOptions options;
    options.choice.platform = hub.lister();
    options.choice.serial = to_hex(UID_A);
    options.choice.timeout = 5s;
    Session session(options);
    session.open();
    // Another unit arrives meanwhile, on the next hub port.
    velk::testing::start_emulated_device(
        b, velk::testing::quick_unit_options(sim::Role::Tank, dir / "b", UID_B));
    hub.plug(*b, 2);
    UnitJob job;
    job.device = session.identify();
    job.firmware = firmware_in(dir);
    const UnitOutcome outcome = flash_unit(job, session.release_link(), 5s, {});
    ASSERT_FALSE(outcome.report.failure) << outcome.report.failure->message;
    EXPECT_TRUE(outcome.report.verified);
    const Bytes& image = job.firmware->image;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), a->state().flash.begin()));
    EXPECT_EQ(velk::testing::requests_of(*b, protocol::COMMAND_ERASE), 0);
    EXPECT_EQ(a->role(), sim::Role::Tank);
}

TEST(UploadBySession, AUnitThatDoesNotComeBackIsReportedWithWhatIsThere) {
    velk::testing::TempDir dir;
    velk::testing::UsbHub hub;
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
    velk::testing::start_emulated_device(
        a, velk::testing::quick_unit_options(sim::Role::Tank, dir / "a", UID_A));
    velk::testing::start_emulated_device(
        b, velk::testing::quick_unit_options(sim::Role::Unit, dir / "b", UID_B));
    hub.plug(*a, 1);
    LinkOptions options = on_hub(hub, 5s);
    Session session(options);
    session.open();
    hub.plug(*b, 2);
    UnitJob job;
    job.device = session.identify();
    job.firmware = firmware_in(dir);
    UnitOutcome outcome;
    std::thread upload(
        [&] { outcome = flash_unit(job, session.release_link(), std::chrono::seconds(2), {}); });
    // Reset into its bootloader, the unit never comes back.
    const bool gone = a->wait_gone(10s);
    hub.unplug(*a);
    a.reset();
    upload.join();
    ASSERT_TRUE(gone);
    ASSERT_TRUE(outcome.report.failure);
    EXPECT_EQ(outcome.report.failure->kind, FailureKind::LinkLost);
    const std::string& text = outcome.report.failure->message;
    EXPECT_NE(text.find("UID " + uid_hex(UID_A)), std::string::npos) << text;
    EXPECT_NE(text.find(b->port_path() + " answers as Velk Unit with UID " + uid_hex(UID_B)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("velk list"), std::string::npos) << text;
    EXPECT_EQ(velk::testing::requests_of(*b, protocol::COMMAND_ERASE), 0);
}

}  // namespace
