// A device is its UID: the identity check keeps a link to one unit among
// several, whatever its port is called, and the probe lists what is attached
// without taking a port another program holds. Emulated devices on
// pseudo-terminals, through the real serial port.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/devices.h"
#include "connect/identity.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/pty_peer.h"
#include "support/temp_dir.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Both are 12 bytes long and differ from the first byte on, so a failed comparison shows at once
// which unit answered.
const Bytes UID_A{0xa0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
const Bytes UID_B{0xb0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};

// Starts a device at the given link path and then gives it its UID. The state is read, changed in
// that one field and written back, so whatever else the role set up stays as it was.
std::unique_ptr<sim::EmulatedDevice> start_unit(sim::Role role, const std::string& link,
                                                const Bytes& uid) {
    std::unique_ptr<sim::EmulatedDevice> device;
    velk::testing::start_emulated_device(device, velk::testing::quick_sim_options(role, link));
    sim::DeviceState state = device->state();
    state.uid = uid;
    device->set_state(state);
    return device;
}

// Two running tanks that differ in their UID and path but not in role, so a link cannot tell them
// apart by name.
class TwoUnits : public ::testing::Test {
protected:
    void SetUp() override {
        a = start_unit(sim::Role::Tank, (dir / "a"), UID_A);
        b = start_unit(sim::Role::Tank, (dir / "b"), UID_B);
    }

    // Declared before the devices so that it is destroyed after them: the directory holding their
    // links must outlast the devices using it.
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
};

// Unit a is listed first, so the search has to open it, turn it down and move on before it can
// reach b.
TEST_F(TwoUnits, IdentityCheckTakesOnlyTheBoundUnitAndLeavesTheOtherFree) {
    VelkConnect link(AdapterKind::QtSerial, fixed_ports({(dir / "a"), (dir / "b")}));
    link.set_identity_check(uid_is(UID_B));
    ASSERT_TRUE(link.find_and_connect());
    EXPECT_EQ(read_uid(link), UID_B);
    // The other unit was asked who it is and nothing else, and its port was
    // let go: another program can open it now.
    EXPECT_EQ(a->requests(),
              (std::vector<int>{protocol::COMMAND_GET_NAME, protocol::COMMAND_GET_UID}));
    // This link has no identity check and takes the first Velk device that answers. It succeeds
    // while the first link is still open on b.
    VelkConnect other(AdapterKind::QtSerial, fixed_ports({(dir / "a")}));
    ASSERT_TRUE(other.find_and_connect());
    EXPECT_EQ(read_uid(other), UID_A);
}

TEST_F(TwoUnits, TheBoundUnitIsFoundAgainAfterItsResetWhicheverPortComesFirst) {
    VelkConnect link(AdapterKind::QtSerial, fixed_ports({(dir / "a"), (dir / "b")}));
    link.set_identity_check(uid_is(UID_B));
    ASSERT_TRUE(link.find_and_connect());
    // Read before the reset is sent. Taken afterwards, the count might already include the return,
    // and the wait would look for one more.
    const int before = b->appearances();
    VelkGeneralCommands(link).system_reset();
    ASSERT_TRUE(b->wait_for_return(sim::Role::Bootloader, before, 5s));
    // The link still refers to the port as it was before the reset, so it is closed and the search
    // is run afresh. The identity check set earlier stays in force through this.
    link.disconnect();
    ASSERT_TRUE(link.find_and_connect());
    // The unit comes back under another name, but its UID is unchanged; the binding therefore
    // survives a change of role.
    EXPECT_EQ(link.device_name(), DEVICE_BOOTLOADER);
    EXPECT_EQ(read_uid(link), UID_B);
}

TEST_F(TwoUnits, NoUnitWithTheUidMeansNoLinkAndNoPortHeld) {
    VelkConnect link(AdapterKind::QtSerial, fixed_ports({(dir / "a"), (dir / "b")}));
    // As long as a real UID but equal to neither, so both units are asked and both are turned
    // down.
    link.set_identity_check(uid_is(Bytes(12, 0x77)));
    EXPECT_FALSE(link.find_and_connect());
    EXPECT_FALSE(link.is_connect());
    for (const auto& path : {(dir / "a"), (dir / "b")}) {
        // Created inside the loop, so each port is given back before the next one is tried.
        VelkConnect other(AdapterKind::QtSerial, fixed_ports({path}));
        EXPECT_TRUE(other.find_and_connect()) << path;
    }
}

// One probe over five ports covers the possible outcomes side by side: two Velk devices in
// different roles, a port in use, a device with another name and one that stays silent.
TEST(Probe, ListsVelkDevicesOtherBoardsAndBusyPorts) {
    velk::testing::TempDir dir;
    auto tank = start_unit(sim::Role::Tank, (dir / "tank"), UID_A);
    auto boot = start_unit(sim::Role::Bootloader, (dir / "boot"), UID_B);
    auto held = start_unit(sim::Role::Unit, (dir / "held"), Bytes(12, 0x33));
    // Another board on the vendor's default IDs: it names itself otherwise.
    velk::testing::PtyPeer other_board;
    other_board.serve([](velk::testing::PtyPeer& peer, const Frame& frame) {
        if (frame.command == protocol::COMMAND_GET_NAME) {
            peer.reply(frame.command, as_bytes(std::string_view("Acme Sensor")));
        }
    });
    // And one that does not speak the protocol at all.
    velk::testing::PtyPeer mute;
    mute.serve([](velk::testing::PtyPeer&, const Frame&) {});

    // Connected before the probe and kept until the end of the test, since the busy result depends
    // on this link holding the port.
    VelkConnect holder(AdapterKind::QtSerial, fixed_ports({(dir / "held")}));
    ASSERT_TRUE(holder.find_and_connect());

    std::vector<PortInfo> ports;
    for (const auto& path : {(dir / "tank"), (dir / "boot"), (dir / "held"),
                             other_board.slave_path(), mute.slave_path()}) {
        // The lister is called for one path at a time, so a path that does not exist is reported
        // by name instead of shifting the later entries.
        const auto listed = fixed_ports({path})();
        ASSERT_EQ(listed.size(), 1U) << path;
        ports.push_back(listed.front());
    }
    const auto probed = probe_devices(ports, AdapterKind::QtSerial);
    ASSERT_EQ(probed.size(), ports.size());

    // What the probe should report for one port; an empty optional stands for something that was
    // not learnt.
    struct Expected {
        ProbeState state;
        std::string name;
        Bytes uid;
        bool has_hardware_version;
        std::optional<FirmwareRole> role;
    };
    // In the same order as the ports above, since results are compared by index. The bootloader is
    // expected to give a software version but no hardware version, and the other board keeps the
    // name it gave even though it is not a Velk device.
    const std::vector<Expected> expected{
        {ProbeState::Velk, std::string(DEVICE_TANK), UID_A, true, FirmwareRole::Application},
        {ProbeState::Velk, std::string(DEVICE_BOOTLOADER), UID_B, false, FirmwareRole::Bootloader},
        {ProbeState::Busy, "", {}, false, std::nullopt},
        {ProbeState::NotVelk, "Acme Sensor", {}, false, std::nullopt},
        {ProbeState::NotVelk, "", {}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(ports[i].port_obj.path);
        EXPECT_EQ(probed[i].port.port_obj.path, ports[i].port_obj.path);
        EXPECT_EQ(probed[i].state, expected[i].state) << probed[i].problem;
        EXPECT_EQ(probed[i].name, expected[i].name);
        EXPECT_EQ(probed[i].role, expected[i].role);
        EXPECT_EQ(probed[i].uid, expected[i].uid);
        EXPECT_EQ(probed[i].hardware_version.has_value(), expected[i].has_hardware_version);
        // A software version is expected exactly when the state is Velk; the other ports must not
        // carry a left-over or default one.
        EXPECT_EQ(probed[i].software_version.has_value(), expected[i].state == ProbeState::Velk);
    }
    EXPECT_EQ(probed[0].software_version, (SoftwareVersion{1, 2, 3}));
    EXPECT_EQ(probed[1].software_version, (SoftwareVersion{0, 9, 1}));
    EXPECT_FALSE(probed[2].problem.empty());
    // The held port was never opened: its holder still talks to its device.
    EXPECT_TRUE(VelkGeneralCommands(holder).ping());
    // Only the name was asked of the other board; it was not sent Velk commands.
    for (const auto& frame : other_board.requests()) {
        EXPECT_EQ(frame.command, protocol::COMMAND_GET_NAME);
    }
}

TEST(UidText, ParsesWhatPeopleTypeAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<Bytes> uid;
    };
    // Colons and dashes between bytes are accepted, as are capitals. A space, a 0x prefix or an
    // odd number of digits is refused, and empty text gives no value rather than an empty UID.
    const std::vector<Case> cases{
        {"a00102", Bytes{0xa0, 0x01, 0x02}},
        {"A0:01:02", Bytes{0xa0, 0x01, 0x02}},
        {"a0-01-02", Bytes{0xa0, 0x01, 0x02}},
        {"", std::nullopt},
        {"a0010", std::nullopt},
        {"a0 01", std::nullopt},
        {"0x a0", std::nullopt},
        {"zz", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_uid_hex(c.text), c.uid) << c.text;
    }
    EXPECT_EQ(uid_hex(UID_A), "a00102030405060708090a0b");
    EXPECT_EQ(parse_uid_hex(uid_hex(UID_B)), UID_B);
}

// The length counts hex digits, not bytes: 4 digits of the 24 give 0a0b after an ellipsis. Two
// bytes are just 4 digits, so nothing is cut and no ellipsis is shown.
TEST(UidText, ItsEndIsTheLastDigitsOrTheWholeOfAShortOne) {
    EXPECT_EQ(uid_end(UID_A, 4), "\u20260a0b");
    EXPECT_EQ(uid_end(UID_A, 8), "\u202608090a0b");
    EXPECT_EQ(uid_end(Bytes{0xa0, 0x01}, 4), "a001");
}

}  // namespace
