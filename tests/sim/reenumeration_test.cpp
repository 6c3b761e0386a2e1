// Restarts seen from the host: the open port hangs up, the link moves to a
// new pseudo-terminal, the device answers in its new role, state survives.
#include <gtest/gtest.h>

#include "sim/link_pool.h"
#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

// One restart: the role before it, the command that causes it and the role expected afterwards.
// The application role matters only where command 201 is sent, but it is set in each row.
struct RestartCase {
    std::string label;
    Role start;
    int command;
    bool no_valid_application;
    Role application;  // what 201 starts
    Role after;
};

// gtest finds this through the namespace of the type and prints the label in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.label;
}

class Restarts : public SimTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restarts, HangUpThenReturnOnANewPortInTheNewRole) {
    const RestartCase& c = GetParam();
    SimOptions options = quick_options(c.start);
    options.application = c.application;
    options.faults.no_valid_application = c.no_valid_application;
    start_device(options);
    // Copied now, because the device has another port after the restart and the two are compared.
    const std::string first_port = device_->port_path();
    EXPECT_EQ(link_target(), first_port);

    auto host = open_host();
    // A full exchange first, so that the restart command is the third record in the trace checked
    // at the end.
    ASSERT_TRUE(host->exchange(0, bytes_of("ping")));
    // Sent without waiting for a reply, because the device hangs up instead of answering.
    host->send(c.command);
    EXPECT_TRUE(host->wait_hang_up());
    // Writing to the old descriptor fails like an unplugged USB port.
    EXPECT_THROW(host->send(0, bytes_of("ping")), std::system_error);

    ASSERT_TRUE(device_->wait_for_return(c.after, 1, REPLY_DEADLINE));
    EXPECT_EQ(device_->appearances(), 2);
    const std::string second_port = device_->port_path();
    // The first host still holds its old descriptor here. A client has to open the link path again
    // to reach the device, as the second host does.
    EXPECT_NE(second_port, first_port);
    EXPECT_EQ(link_target(), second_port);

    auto again = open_host();
    const auto name = again->exchange(1);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->payload, bytes_of(role_name(c.after)));

    // None of these commands is answered.
    const auto trace = device_->trace();
    // Guards the access to trace[2]. The exact count comes last, so a wrong total is reported
    // after the restart record itself has been checked.
    ASSERT_GE(trace.size(), 3U);
    EXPECT_EQ(trace[2].command, c.command);
    EXPECT_TRUE(trace[2].to_device);
    // The ping that failed on the old descriptor is not among the five, so it never reached the
    // device.
    ASSERT_EQ(trace.size(), 5U);  // ping, its reply, the restart, name and its reply
}

// Commands 5 and 152 lead to the bootloader from each role tried here. Command 201 starts the
// configured application, unless none is valid, and then the bootloader returns.
INSTANTIATE_TEST_SUITE_P(
    Table, Restarts,
    ::testing::Values(
        RestartCase{"TankReset", Role::Tank, 5, false, Role::Tank, Role::Bootloader},
        RestartCase{"UnitReset", Role::Unit, 5, false, Role::Unit, Role::Bootloader},
        RestartCase{"BootloaderReset", Role::Bootloader, 5, false, Role::Tank, Role::Bootloader},
        RestartCase{"GoToTank", Role::Bootloader, 201, false, Role::Tank, Role::Tank},
        RestartCase{"GoToUnit", Role::Bootloader, 201, false, Role::Unit, Role::Unit},
        RestartCase{"NoValidApplication", Role::Bootloader, 201, true, Role::Tank,
                    Role::Bootloader},
        RestartCase{"TankRomBootloader", Role::Tank, 152, false, Role::Tank, Role::Bootloader},
        RestartCase{"UnitRomBootloader", Role::Unit, 152, false, Role::Unit, Role::Bootloader}),
    [](const auto& info) { return info.param.label; });

TEST_F(SimTest, WhileGoneThereIsNoPortAndNoLink) {
    SimOptions options = quick_options(Role::Tank);
    // Longer than any test: the device stays away until stop() ends the wait.
    options.reenumerate_delay = std::chrono::hours(1);
    start_device(options);
    auto host = open_host();
    host->send(5);
    // send() only hands over the bytes. The checks on the port and the link hold once the device
    // has acted on them.
    ASSERT_TRUE(device_->wait_gone(REPLY_DEADLINE));
    EXPECT_TRUE(host->wait_hang_up());
    EXPECT_FALSE(device_->present());
    EXPECT_TRUE(device_->port_path().empty());
    EXPECT_TRUE(link_target().empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_path())));
    EXPECT_THROW(open_host(), std::system_error);
    device_->stop();  // interrupts the absence
    // stop() ends the wait without letting the device appear one last time, so neither the count
    // nor the link changes.
    EXPECT_EQ(device_->appearances(), 1);
    EXPECT_TRUE(link_target().empty());
}

// A few names for many devices, as a kernel numbers its ports: a unit that
// resets frees its name at once, a unit plugged in meanwhile takes it, and
// the first comes back under the next free one.
TEST(LinkPoolTest, AResetUnitsNameGoesToTheNextUnitPluggedIn) {
    TempDir dir;
    const std::string first = (dir.path() / "acm0").string();
    const std::string second = (dir.path() / "acm1").string();
    // Shared by all devices of this test, which take their link names from it instead of having a
    // fixed path.
    auto pool = std::make_shared<LinkPool>(std::vector<std::string>{first, second});
    // Returns a device that is already started and holds a name. If start() throws, the unique_ptr
    // destroys the device on the way out.
    const auto unit_on_pool = [&](Role role) {
        SimOptions options = quick_options(role);
        options.link_pool = pool;
        auto device = std::make_unique<EmulatedDevice>(std::move(options));
        device->start();
        return device;
    };
    auto a = unit_on_pool(Role::Tank);
    EXPECT_EQ(a->link_now(), first);
    EXPECT_EQ(std::filesystem::read_symlink(first).string(), a->port_path());
    EXPECT_EQ(pool->free_count(), 1U);

    // The temporary port closes at the end of the statement, so the restart is followed from the
    // device side with wait_gone().
    HostPort(first).send(5);
    ASSERT_TRUE(a->wait_gone(REPLY_DEADLINE));
    EXPECT_TRUE(a->link_now().empty());
    // Started while the first unit is away, so the name it gave up is the first free one.
    auto b = unit_on_pool(Role::Unit);
    EXPECT_EQ(b->link_now(), first);
    ASSERT_TRUE(a->wait_for_return(Role::Bootloader, 1, REPLY_DEADLINE));
    EXPECT_EQ(a->link_now(), second);
    EXPECT_EQ(std::filesystem::read_symlink(second).string(), a->port_path());
    // The same path now leads to another device. A host that remembers only the path would talk to
    // the wrong unit, so the name has to be asked again.
    EXPECT_EQ(HostPort(first).exchange(1)->payload, bytes_of("Velk Unit"));
    EXPECT_EQ(HostPort(second).exchange(1)->payload, bytes_of("Velk Bootloader"));

    // Every name is held: a third unit has nowhere to appear.
    EXPECT_EQ(pool->free_count(), 0U);
    EXPECT_THROW(unit_on_pool(Role::Tank), std::runtime_error);
    // Destroying a device gives its name back to the pool and removes the link from the directory.
    b.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(first)));
    EXPECT_EQ(pool->free_count(), 1U);
    // The temporary device lives until the comparison is done, long enough to hold the freed name.
    EXPECT_EQ(unit_on_pool(Role::Tank)->link_now(), first);
}

TEST_F(SimTest, HostMayCloseAndReopenWithoutDisturbingTheDevice) {
    start_device(Role::Unit);
    // The port closes at the end of each round. Echoing the round number makes sure the reply
    // belongs to this descriptor and is not left over from the one before.
    for (int round = 0; round < 3; ++round) {
        auto host = open_host();
        const auto reply = host->exchange(0, int8_to_bytes(round));
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(reply->payload, int8_to_bytes(round));
    }
    EXPECT_EQ(device_->appearances(), 1);
    EXPECT_TRUE(device_->present());
}

TEST_F(SimTest, StateSurvivesResetAndUpload) {
    start_device(Role::Tank);
    auto tank = open_host();
    // Requires a reply with the command that was sent, so an error reply fails here as well.
    // Without a reply it returns no bytes, and the later steps still run.
    const auto ok = [](std::unique_ptr<HostPort>& host, int command, ByteView payload = {}) {
        const auto reply = host->exchange(command, payload);
        EXPECT_TRUE(reply && reply->command == command) << "command " << command;
        return reply ? reply->payload : Bytes{};
    };
    // Parameter 10 is set and then saved by 112, while parameter 11 is changed only after the
    // save. This order decides which of them survives the restarts.
    ok(tank, 111, concat({int16_to_bytes(10), int16_to_bytes(1234)}));
    ok(tank, 112);                                                     // saved
    ok(tank, 111, concat({int16_to_bytes(11), float_to_bytes(2.5)}));  // not saved
    // Slot 0 is prepared for 4 bytes, and the next command delivers exactly 4 at offset 0.
    ok(tank, 120, concat({int16_to_bytes(0), int16_to_bytes(9), int32_to_bytes(4)}));
    ok(tank, 121, concat({int16_to_bytes(0), int32_to_bytes(0), Bytes{1, 2, 3, 4}}));
    ok(tank, 150, Bytes{2, 0, 3, 0, 4, 0, 5, 0});

    tank->send(5);
    ASSERT_TRUE(device_->wait_for_return(Role::Bootloader, 1, REPLY_DEADLINE));
    // The old descriptor hung up with the restart, so each new appearance needs a port of its own.
    auto bootloader = open_host();
    ok(bootloader, 200);
    EXPECT_TRUE(device_->state().bootloader_confirmed);
    ok(bootloader, 210);
    const Bytes block{0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Written to address 16 instead of 0, so an ignored address would be noticed when command 151
    // reads 16 bytes back from there.
    ok(bootloader, 211, concat({int32_to_bytes(16), block}));
    bootloader->send(201);
    // The 2 stands for the two earlier appearances, tank and bootloader. The start in the tank
    // role must not be mistaken for this return.
    ASSERT_TRUE(device_->wait_for_return(Role::Tank, 2, REPLY_DEADLINE));

    auto back = open_host();
    EXPECT_EQ(ok(back, 110, int16_to_bytes(10)), int16_to_bytes(1234));
    // The reply has two bytes, the integer 0, so the float type of the unsaved value is gone along
    // with the value.
    EXPECT_EQ(ok(back, 110, int16_to_bytes(11)), (Bytes{0, 0}));  // unsaved change lost
    EXPECT_EQ(ok(back, 122, int16_to_bytes(0)).size(), 14U);
    EXPECT_EQ(device_->state().sounds.at(0), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(ok(back, 4), (Bytes{2, 0, 3, 0, 4, 0, 5, 0}));
    EXPECT_EQ(ok(back, 151, concat({int32_to_bytes(16), int16_to_bytes(16)})), block);
    EXPECT_EQ(ok(back, 3), (Bytes{1, 2, 3, 0}));
    // Volatile flags start over with every boot.
    EXPECT_FALSE(device_->state().bootloader_confirmed);
}

}  // namespace
}  // namespace velk::sim::testing
