// The process's port registry against emulated units on pseudo-terminals,
// through the real serial port: each occupant of a port is asked once, a
// port a worker holds or another program has open is not opened to ask, a
// silent one is asked again after its back-off; and bound workers find
// their units through it after a restart, on whatever name the unit came
// back, without asking one another's ports who is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/commands.h"
#include "connect/devices.h"
#include "connect/identity.h"
#include "service/device_worker.h"
#include "service/port_registry.h"
#include "sim/emulated_device.h"
#include "sim/link_pool.h"
#include "sim/pseudo_terminal.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"
#include "support/temp_dir.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::EmulatedDevice;
using velk::sim::Role;
using velk::testing::requests_of;
using velk::testing::SignalRecorder;
using velk::testing::wait_until;

namespace {

const PortLook& look_at(const std::vector<PortLook>& looks, const std::string& path) {
    const auto at = std::find_if(looks.begin(), looks.end(), [&](const PortLook& look) {
        return look.port.port_obj.path == path;
    });
    if (at == looks.end()) {
        throw std::runtime_error("not listed: " + path);
    }
    return *at;
}

std::unique_ptr<EmulatedDevice> start_unit(const std::string& path, const Bytes& uid,
                                           sim::Faults faults = {}) {
    auto options = velk::testing::quick_unit_options(Role::Tank, path, uid);
    options.faults = std::move(faults);
    std::unique_ptr<EmulatedDevice> device;
    velk::testing::start_emulated_device(device, std::move(options));
    return device;
}

TEST(PortRegistry, AsksEachOccupantOnceAndAgainWhenAnotherDeviceSitsThere) {
    velk::testing::TempDir dir;
    const std::string path = dir / "u";
    auto unit = start_unit(path, Bytes(12, 0x11));
    PortRegistry registry;
    const auto ports = fixed_ports({path})();

    const PortLook first = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
    ASSERT_TRUE(first.answer);
    EXPECT_EQ(first.answer->state, ProbeState::Velk);
    EXPECT_EQ(first.answer->uid, Bytes(12, 0x11));
    EXPECT_EQ(registry.probes(), 1U);
    // The same occupant: what it said stands, and it is not asked again.
    for (int i = 0; i < 5; ++i) {
        const PortLook again = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
        EXPECT_EQ(again.answer_serial, first.answer_serial);
    }
    EXPECT_EQ(registry.probes(), 1U);
    EXPECT_EQ(requests_of(*unit, protocol::COMMAND_GET_NAME), 1);

    // Another unit behind the same name: asked, and its own answer given.
    unit.reset();
    unit = start_unit(path, Bytes(12, 0x22));
    const PortLook other = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
    ASSERT_TRUE(other.answer);
    EXPECT_EQ(other.answer->uid, Bytes(12, 0x22));
    EXPECT_NE(other.answer_serial, first.answer_serial);
    EXPECT_EQ(registry.probes(), 2U);
    EXPECT_EQ(registry.locate(Bytes(12, 0x22), ports, AdapterKind::PlainSerial)->port_obj.path,
              path);
    EXPECT_FALSE(registry.locate(Bytes(12, 0x11), ports, AdapterKind::PlainSerial));
    EXPECT_EQ(registry.probes(), 2U) << "locating a known unit asks nobody";
}

// Who else has the port open, and what the registry does about it.
enum class Holder { WorkerOfThisProcess, AnotherProgram };

class PortRegistryHeld : public ::testing::TestWithParam<Holder> {};

TEST_P(PortRegistryHeld, APortSomebodyHoldsIsNotTakenAndItsHolderGoesOn) {
    velk::testing::TempDir dir;
    const std::string path = dir / "u";
    auto unit = start_unit(path, Bytes(12, 0x33));
    PortRegistry registry;
    const auto ports = fixed_ports({path})();
    // An open link not made through the registry: to the registry, as to
    // every other program, a port another holds.
    VelkConnect holder(AdapterKind::PlainSerial, fixed_ports({path}));
    ASSERT_TRUE(holder.find_and_connect());
    if (GetParam() == Holder::WorkerOfThisProcess) {
        registry.hold(path, *port_occupant(path));
    }
    unit->clear_trace();

    const PortLook look = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
    EXPECT_FALSE(look.answer);
    EXPECT_FALSE(registry.locate(Bytes(12, 0x33), ports, AdapterKind::PlainSerial));
    if (GetParam() == Holder::WorkerOfThisProcess) {
        EXPECT_TRUE(look.held);
        EXPECT_FALSE(look.refused);
        EXPECT_EQ(registry.probes(), 0U) << "a port a worker holds was opened to ask";
    } else {
        EXPECT_FALSE(look.held);
        ASSERT_TRUE(look.refused);
        EXPECT_EQ(look.refused->state, ProbeState::Busy);
    }
    EXPECT_TRUE(unit->requests().empty()) << "the unit was asked through its holder's port";
    // The holder's link is untouched.
    VelkGeneralCommands commands(holder);
    EXPECT_EQ(commands.get_uid(), Bytes(12, 0x33));

    // Let go: the unit is known (the worker's case) or asked (the other's).
    if (GetParam() == Holder::WorkerOfThisProcess) {
        registry.found(path, *port_occupant(path), [] {
            ProbedDevice device;
            device.state = ProbeState::Velk;
            device.name = std::string(DEVICE_TANK);
            device.uid = Bytes(12, 0x33);
            return device;
        }());
        registry.release(path, *port_occupant(path));
    }
    holder.disconnect();
    ASSERT_TRUE(wait_until(
        [&] {
            return registry.locate(Bytes(12, 0x33), ports, AdapterKind::PlainSerial).has_value();
        },
        5s));
    EXPECT_EQ(registry.probes(), GetParam() == Holder::WorkerOfThisProcess ? 0U : 2U);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortRegistryHeld,
                         ::testing::Values(Holder::WorkerOfThisProcess, Holder::AnotherProgram),
                         [](const auto& info) {
                             return std::string(info.param == Holder::WorkerOfThisProcess
                                                    ? "WorkerOfThisProcess"
                                                    : "AnotherProgram");
                         });

// An application still starting answers its first name request late: that
// silence is not its last word.
TEST(PortRegistry, ASilentPortIsAskedAgainAfterItsBackOff) {
    velk::testing::TempDir dir;
    const std::string path = dir / "u";
    sim::Faults late;
    late.late_first[protocol::COMMAND_GET_NAME] = 1500ms;
    auto unit = start_unit(path, Bytes(12, 0x44), late);
    PortRegistry registry;
    const auto ports = fixed_ports({path})();

    const PortLook silent = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
    ASSERT_TRUE(silent.answer);
    EXPECT_EQ(silent.answer->state, ProbeState::NotVelk);
    EXPECT_GT(silent.retry_in.count(), 0);
    // Within its back-off it is not asked again.
    look_at(registry.look(ports, AdapterKind::PlainSerial), path);
    EXPECT_EQ(registry.probes(), 1U);
    ASSERT_TRUE(wait_until(
        [&] {
            const PortLook look = look_at(registry.look(ports, AdapterKind::PlainSerial), path);
            return look.answer && look.answer->state == ProbeState::Velk;
        },
        10s));
    EXPECT_EQ(registry.probes(), 2U);
}

// Bound workers in one process, one per unit, sharing one registry.
class BoundWorkers : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& worker : workers_) {
            worker->stop();
        }
        EXPECT_TRUE(pool_.waitForDone(10000));
    }

    void start_workers(const std::vector<std::string>& listed, const std::vector<Bytes>& uids) {
        pool_.setMaxThreadCount(static_cast<int>(uids.size()));
        for (const Bytes& uid : uids) {
            auto worker = std::make_unique<DeviceWorker>(
                std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports(listed)),
                registry_);
            worker->bind_to_uid(uid);
            recorders_.push_back(std::make_unique<SignalRecorder>(worker->signals()));
            ports_.push_back(std::make_unique<PortsSeen>(*worker));
            workers_.push_back(std::move(worker));
        }
        for (auto& worker : workers_) {
            pool_.start(worker.get());
        }
        for (auto& recorder : recorders_) {
            ASSERT_TRUE(wait_until([&] { return recorder->infos().size() == 1; }, 20s));
        }
    }

    // The ports a worker announced its unit on, in order.
    struct PortsSeen : QObject {
        explicit PortsSeen(DeviceWorker& worker) {
            QObject::connect(
                worker.signals(), &DeviceWorkerSignals::device_announced, this,
                [this](const ProbedDevice& device) {
                    const std::lock_guard lock(mutex);
                    ports.push_back(device.port.port_obj.path);
                },
                Qt::DirectConnection);
        }
        std::vector<std::string> seen() const {
            const std::lock_guard lock(mutex);
            return ports;
        }
        mutable std::mutex mutex;
        std::vector<std::string> ports;
    };

    velk::testing::TempDir dir_;
    PortRegistry registry_;
    QThreadPool pool_;
    std::vector<std::unique_ptr<DeviceWorker>> workers_;
    std::vector<std::unique_ptr<SignalRecorder>> recorders_;
    std::vector<std::unique_ptr<PortsSeen>> ports_;
};

// A restarts into its bootloader; while it is away another unit is plugged
// in and takes its name, as a kernel hands out the first free one, and A
// comes back under a third.
TEST_F(BoundWorkers, AWorkerFindsItsUnitThroughTheRegistryWhenItComesBackOnAnotherName) {
    const std::vector<std::string> names{dir_ / "acm0", dir_ / "acm1", dir_ / "acm2"};
    const auto pool = std::make_shared<sim::LinkPool>(names);
    const auto plug_in = [&](const Bytes& uid) {
        auto options = velk::testing::quick_sim_options(Role::Tank, {});
        options.uid = uid;
        options.link_pool = pool;
        std::unique_ptr<EmulatedDevice> device;
        velk::testing::start_emulated_device(device, std::move(options));
        return device;
    };
    const Bytes uid_a(12, 0xa1);
    const Bytes uid_b(12, 0xb2);
    const Bytes uid_c(12, 0xc3);
    auto unit_a = plug_in(uid_a);
    auto unit_b = plug_in(uid_b);
    ASSERT_EQ(unit_a->link_now(), names[0]);
    ASSERT_NO_FATAL_FAILURE(start_workers(names, {uid_a, uid_b}));
    ASSERT_EQ(ports_[0]->seen().front(), names[0]);
    const int b_names = requests_of(*unit_b, protocol::COMMAND_GET_NAME);

    workers_[0]->activate_bootloader(true);
    ASSERT_TRUE(unit_a->wait_gone(5s));
    auto unit_c = plug_in(uid_c);
    ASSERT_TRUE(unit_a->wait_for_return(Role::Bootloader, 1, 5s));
    ASSERT_EQ(unit_c->link_now(), names[0]);
    ASSERT_EQ(unit_a->link_now(), names[2]);

    ASSERT_TRUE(wait_until([&] { return recorders_[0]->infos().size() >= 2; }, 20s));
    const auto infos = recorders_[0]->infos();
    EXPECT_EQ(infos.back().value("uid").toStdString(), uid_hex(uid_a));
    EXPECT_EQ(infos.back().value("name"), "Velk Bootloader");
    EXPECT_EQ(ports_[0]->seen().back(), names[2]);
    // B stayed with its worker the whole time, and nobody else asked it; C,
    // on A's old name, was asked who it is once, and nothing more.
    EXPECT_EQ(recorders_[1]->infos().size(), 1U);
    EXPECT_EQ(recorders_[1]->count("disconnected"), 0);
    EXPECT_EQ(requests_of(*unit_b, protocol::COMMAND_GET_NAME), b_names);
    EXPECT_EQ(requests_of(*unit_c, protocol::COMMAND_GET_NAME), 1);
    EXPECT_EQ(requests_of(*unit_c, protocol::COMMAND_GET_UID), 1);
    EXPECT_EQ(requests_of(*unit_c, protocol::COMMAND_ECHO), 0);
}

// Another unit's restart re-points a name while a worker is opening the
// port behind it: the worker has its own unit's node open, and the unit
// that took the name is a newcomer to be asked, neither held by the worker
// nor taken for the unit the worker found.
TEST_F(BoundWorkers, ANameRepointedWhileAWorkerOpensItNamesANewcomerToAsk) {
    const std::string name = dir_ / "u";
    const Bytes uid_a(12, 0xa4);
    const Bytes uid_b(12, 0xb5);
    // A answers its UID late: the moment, between the worker's open and its
    // hold, at which the name is re-pointed.
    sim::Faults slow_uid;
    slow_uid.latency[protocol::COMMAND_GET_UID] = 600ms;
    auto unit_a = start_unit(name, uid_a, slow_uid);
    auto unit_b = start_unit(dir_ / "b", uid_b);
    std::thread repoint([&] {
        // The registry's question is the first UID request, the worker's
        // check of the unit it opened the second.
        const bool opened =
            wait_until([&] { return requests_of(*unit_a, protocol::COMMAND_GET_UID) >= 2; }, 20s);
        if (opened) {
            sim::publish_link(name, unit_b->port_path());
        }
    });
    start_workers({name}, {uid_a});
    repoint.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(recorders_[0]->infos().size(), 1U);
    EXPECT_EQ(recorders_[0]->infos().front().value("uid").toStdString(), uid_hex(uid_a));

    // While the worker holds A, the serial port's lock, named after the
    // name, refuses the newcomer's open; what the registry has for it is
    // not A's answer, nor a hold.
    const auto ports = fixed_ports({name})();
    const PortLook newcomer = look_at(registry_.look(ports, AdapterKind::PlainSerial), name);
    EXPECT_FALSE(newcomer.held);
    EXPECT_FALSE(newcomer.answer && newcomer.answer->uid == uid_a) << "A's answer given for B";

    // The worker lets go: the newcomer is asked, and found.
    workers_[0]->stop();
    ASSERT_TRUE(pool_.waitForDone(10000));
    ASSERT_TRUE(wait_until(
        [&] { return registry_.locate(uid_b, ports, AdapterKind::PlainSerial).has_value(); }, 5s))
        << "the unit behind the re-pointed name is never found";
    EXPECT_EQ(registry_.locate(uid_b, ports, AdapterKind::PlainSerial)->port_obj.path, name);
}

TEST_F(BoundWorkers, SeveralRestartingAtOnceDoNotAskOneAnothersPorts) {
    std::vector<std::string> links;
    std::vector<Bytes> uids;
    std::vector<std::unique_ptr<EmulatedDevice>> units;
    for (int i = 0; i < 3; ++i) {
        links.push_back(dir_ / ("u" + std::to_string(i)));
        uids.emplace_back(12, static_cast<std::uint8_t>(0x61 + i));
        units.push_back(start_unit(links.back(), uids.back()));
    }
    ASSERT_NO_FATAL_FAILURE(start_workers(links, uids));
    std::vector<int> appearances;
    for (auto& unit : units) {
        unit->clear_trace();
        appearances.push_back(unit->appearances());
    }
    for (auto& worker : workers_) {
        worker->add_command(QueuedCommand::reset());
    }
    for (auto& recorder : recorders_) {
        ASSERT_TRUE(wait_until([&] { return recorder->infos().size() >= 2; }, 20s));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(links[i]);
        // Each appearance of a unit (its bootloader, its application) is
        // asked once by the registry and opened once by its own worker, and
        // its announcement reads the name once more: no other worker came
        // to ask who is there.
        const int appeared = units[i]->appearances() - appearances[i];
        const int announced = static_cast<int>(recorders_[i]->infos().size()) - 1;
        EXPECT_EQ(appeared, 2);
        EXPECT_EQ(announced, 1);
        EXPECT_EQ(requests_of(*units[i], protocol::COMMAND_GET_NAME), 2 * appeared + announced);
        EXPECT_EQ(recorders_[i]->infos().back().value("uid").toStdString(), uid_hex(uids[i]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
