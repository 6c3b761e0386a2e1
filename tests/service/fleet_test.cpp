// Several units flashed at once through the real serial port, each worker
// bound to its unit: each unit ends with its own image even when the units
// trade port names as they restart, and a unit unplugged mid-upload fails
// alone while the others finish.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "service/fleet.h"
#include "service/station.h"
#include "service/unit_record.h"
#include "sim/emulated_device.h"
#include "sim/link_pool.h"
#include "sim/link_swap.h"
#include "support/emulated_device.h"
#include "support/temp_dir.h"

using namespace velk;

namespace {

Bytes image_for(std::uint8_t seed, std::size_t size = 2048) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * seed + seed);
    }
    return image;
}

std::shared_ptr<const FirmwareFile> firmware_of(const velk::testing::TempDir& dir,
                                                const std::string& name, const Bytes& image) {
    const std::string path = dir.write(name, pack_firmware(image));
    return std::make_shared<const FirmwareFile>(load_firmware_file(path));
}

bool flash_starts_with(const sim::EmulatedDevice& device, const Bytes& image) {
    const Bytes flash = device.state().flash;
    return std::equal(image.begin(), image.end(), flash.begin());
}

class FleetTest : public ::testing::Test {
protected:
    void start_units(std::shared_ptr<sim::LinkSwap> swap, sim::Faults b_faults = {}) {
        auto a = velk::testing::quick_unit_options(sim::Role::Tank, dir_ / "a", Bytes(12, 0x0a),
                                                   swap, 0);
        auto b = velk::testing::quick_unit_options(sim::Role::Tank, dir_ / "b", Bytes(12, 0x0b),
                                                   swap, 1);
        b.faults = std::move(b_faults);
        velk::testing::start_emulated_device(a_, std::move(a));
        velk::testing::start_emulated_device(b_, std::move(b));
    }

    PortLister candidates() const { return fixed_ports({dir_ / "a", dir_ / "b"}); }

    // Probes the units and flashes each with its own image; the outcomes by UID.
    std::map<Bytes, UnitOutcome> flash_each(const std::map<Bytes, Bytes>& images,
                                            bool skip_if_current = false) {
        std::mutex mutex;
        std::map<Bytes, UnitOutcome> outcomes;
        Fleet::Hooks hooks;
        hooks.finished = [&](const UnitOutcome& outcome) {
            const std::lock_guard lock(mutex);
            outcomes[outcome.job.device.uid] = outcome;
        };
        {
            Fleet fleet(AdapterKind::PlainSerial, candidates(), std::chrono::seconds(10), hooks);
            for (const auto& device : probe_devices(candidates()())) {
                EXPECT_EQ(device.state, ProbeState::Velk);
                UnitJob job;
                job.device = device;
                job.firmware =
                    firmware_of(dir_, uid_hex(device.uid) + ".velkf", images.at(device.uid));
                job.skip_if_current = skip_if_current;
                fleet.start(std::move(job));
            }
            fleet.wait();
            EXPECT_EQ(fleet.running(), 0U);
        }
        return outcomes;
    }

    velk::testing::TempDir dir_;
    std::unique_ptr<sim::EmulatedDevice> a_;
    std::unique_ptr<sim::EmulatedDevice> b_;
};

TEST_F(FleetTest, EachUnitEndsWithItsOwnImageThoughTheLinksSwapAtEachRestart) {
    start_units(std::make_shared<sim::LinkSwap>(dir_ / "a", dir_ / "b"));
    const std::map<Bytes, Bytes> images{{Bytes(12, 0x0a), image_for(3)},
                                        {Bytes(12, 0x0b), image_for(7)}};
    const auto outcomes = flash_each(images);
    ASSERT_EQ(outcomes.size(), 2U);
    for (const auto& [uid, outcome] : outcomes) {
        SCOPED_TRACE(uid_hex(uid));
        EXPECT_FALSE(outcome.report.failure) << outcome.report.failure->message;
        EXPECT_TRUE(outcome.report.verified);
        EXPECT_EQ(outcome.report.device, std::string(DEVICE_TANK));
    }
    EXPECT_TRUE(flash_starts_with(*a_, images.at(Bytes(12, 0x0a))));
    EXPECT_TRUE(flash_starts_with(*b_, images.at(Bytes(12, 0x0b))));
}

TEST_F(FleetTest, AUnitUnpluggedMidUploadFailsAloneWhileTheOtherFinishes) {
    sim::Faults unplug;
    unplug.unplug_after_writes = 20;
    start_units(nullptr, unplug);
    const std::map<Bytes, Bytes> images{{Bytes(12, 0x0a), image_for(3)},
                                        {Bytes(12, 0x0b), image_for(7)}};
    const auto outcomes = flash_each(images);
    ASSERT_EQ(outcomes.size(), 2U);
    const UnitOutcome& good = outcomes.at(Bytes(12, 0x0a));
    EXPECT_TRUE(good.report.verified);
    EXPECT_FALSE(good.report.failure);
    EXPECT_TRUE(flash_starts_with(*a_, images.at(Bytes(12, 0x0a))));
    const UnitOutcome& gone = outcomes.at(Bytes(12, 0x0b));
    EXPECT_FALSE(gone.report.verified);
    ASSERT_TRUE(gone.report.failure);
    const FailureKind kind = gone.report.failure->kind;
    EXPECT_TRUE(kind == FailureKind::LinkLost || kind == FailureKind::NoReply)
        << failure_kind_name(kind);
}

TEST_F(FleetTest, AUnitThatHoldsTheImageAlreadyIsVerifiedAndLeftUnwritten) {
    start_units(nullptr);
    const Bytes image = image_for(5);
    // Unit a holds the image already; unit b does not.
    auto state = a_->state();
    std::copy(image.begin(), image.end(), state.flash.begin());
    a_->set_state(state);
    a_->clear_trace();

    const auto outcomes =
        flash_each({{Bytes(12, 0x0a), image}, {Bytes(12, 0x0b), image}}, /*skip_if_current=*/true);
    ASSERT_EQ(outcomes.size(), 2U);
    const UploadReport& current = outcomes.at(Bytes(12, 0x0a)).report;
    EXPECT_FALSE(current.failure);
    EXPECT_TRUE(current.verified);
    EXPECT_TRUE(current.already_current);
    EXPECT_EQ(current.device, std::string(DEVICE_TANK));
    const auto requests = a_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), protocol::COMMAND_ERASE), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), protocol::COMMAND_WRITE), 0);
    EXPECT_GE(std::count(requests.begin(), requests.end(), protocol::COMMAND_CALC_MD5), 1);

    const UploadReport& written = outcomes.at(Bytes(12, 0x0b)).report;
    EXPECT_FALSE(written.failure);
    EXPECT_TRUE(written.verified);
    EXPECT_FALSE(written.already_current);
    EXPECT_TRUE(flash_starts_with(*b_, image));
}

// A bootloader that answers its name but cuts every confirmation short is
// found again and again and never connected: the unit's upload ends as a
// failure once the search limit has passed without a connection, rather than
// holding its slot (and a station's line for it) for ever.
TEST(FleetLimits, ABootloaderThatBreaksEveryConfirmationFailsTheUpload) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    sim::Faults broken;
    broken.truncate_reply = protocol::COMMAND_CONFIRM_BOOTLOADER;
    auto options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u", broken);
    options.uid = Bytes(12, 0x91);
    velk::testing::start_emulated_device(unit, std::move(options));

    std::mutex mutex;
    std::condition_variable ended;
    std::optional<UnitOutcome> outcome;
    Fleet::Hooks hooks;
    hooks.finished = [&](const UnitOutcome& finished) {
        const std::lock_guard lock(mutex);
        outcome = finished;
        ended.notify_all();
    };
    Fleet fleet(AdapterKind::PlainSerial, fixed_ports({dir / "u"}), std::chrono::seconds(3), hooks);
    const auto found = probe_devices(fixed_ports({dir / "u"})());
    ASSERT_EQ(found.size(), 1U);
    UnitJob job;
    job.device = found.front();
    job.firmware = firmware_of(dir, "fw.velkf", image_for(17));
    fleet.start(std::move(job));
    bool finished = false;
    {
        std::unique_lock lock(mutex);
        finished =
            ended.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); });
    }
    if (!finished) {
        fleet.interrupt();
    }
    fleet.wait();
    ASSERT_TRUE(finished) << "the upload never ended";
    ASSERT_TRUE(outcome->report.failure);
    EXPECT_FALSE(outcome->report.verified);
    EXPECT_EQ(outcome->report.failure->kind, FailureKind::LinkLost)
        << failure_kind_name(outcome->report.failure->kind);
    const auto requests = unit->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), protocol::COMMAND_ERASE), 0);
}

std::vector<std::string> record_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How many of the record's lines are about this unit.
std::size_t lines_about(const std::string& path, const Bytes& uid) {
    const auto lines = record_lines(path);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find("\"uid\":\"" + uid_hex(uid) + "\"") != std::string::npos;
        }));
}

// The station: each unit plugged in is flashed once and recorded; a unit that
// stays is not flashed again; one plugged in later is.
TEST(StationTest, FlashesEachUnitOnceAndOneThatArrivesLater) {
    velk::testing::TempDir dir;
    std::vector<std::unique_ptr<sim::EmulatedDevice>> units(3);
    const auto start_unit = [&](int number) {
        auto options =
            velk::testing::quick_sim_options(sim::Role::Tank, dir / ("u" + std::to_string(number)));
        options.uid = Bytes(12, static_cast<std::uint8_t>(0x40 + number));
        velk::testing::start_emulated_device(units[static_cast<std::size_t>(number)],
                                             std::move(options));
    };
    start_unit(0);
    start_unit(1);
    const Bytes image = image_for(9);
    StationOptions options;
    options.firmware.any = firmware_of(dir, "fw.velkf", image);
    RecordFile record(dir / "record.jsonl", "velk-test 1.0");
    std::mutex mutex;
    std::vector<std::pair<Bytes, Verdict>> verdicts;
    std::vector<Bytes> verdicts_before_their_line;
    Station::Events events;
    events.finished = [&](const UnitOutcome& outcome, Verdict verdict) {
        const std::lock_guard lock(mutex);
        verdicts.emplace_back(outcome.job.device.uid, verdict);
        // A verdict is shown from here: its line is already on the disk.
        if (lines_about(dir / "record.jsonl", outcome.job.device.uid) != 1) {
            verdicts_before_their_line.push_back(outcome.job.device.uid);
        }
    };
    const auto verdict_count = [&] {
        const std::lock_guard lock(mutex);
        return verdicts.size();
    };
    Station station(options, AdapterKind::PlainSerial,
                    fixed_ports({dir / "u0", dir / "u1", dir / "u2"}), &record, events);
    // Scans until `count` verdicts are in (or a generous limit passes).
    const auto scan_until = [&](std::size_t count) {
        for (int i = 0; i < 600 && verdict_count() < count; ++i) {
            station.scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return verdict_count() >= count;
    };
    ASSERT_TRUE(scan_until(2));
    // The units stay on the hub: more scans start nothing.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(station.scan(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    start_unit(2);
    ASSERT_TRUE(scan_until(3));
    station.wait();

    ASSERT_EQ(verdicts.size(), 3U);
    EXPECT_TRUE(verdicts_before_their_line.empty()) << "a verdict came before its record line";
    std::set<Bytes> uids;
    for (const auto& [uid, verdict] : verdicts) {
        EXPECT_EQ(verdict, Verdict::Passed) << uid_hex(uid);
        uids.insert(uid);
    }
    EXPECT_EQ(uids.size(), 3U);
    for (const auto& unit : units) {
        EXPECT_TRUE(flash_starts_with(*unit, image));
    }
    EXPECT_EQ(station.tally().at(std::string(DEVICE_TANK)).passed, 3);
    EXPECT_TRUE(station.failures().empty());
    std::ifstream in(dir / "record.jsonl");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_NE(line.find("\"outcome\":\"verified\""), std::string::npos) << line;
        EXPECT_NE(line.find(to_hex(firmware_of(dir, "fw.velkf", image)->md5)), std::string::npos);
    }
    EXPECT_EQ(lines, 3);
}

// Every plug-in is answered: a unit whose attempt failed is flashed again
// when it is plugged in again, and one that passed gets a word of its own
// instead of silence; a unit that stays is left in peace.
TEST(StationTest, AFailedUnitPluggedInAgainIsFlashedAgainAndAPassedOneIsTold) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    const auto plug_in = [&](sim::Faults faults) {
        auto options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u", faults);
        options.uid = Bytes(12, 0x51);
        velk::testing::start_emulated_device(unit, std::move(options));
    };
    sim::Faults refused;
    refused.error_reply[211] = 3;
    plug_in(refused);
    const Bytes image = image_for(5);
    StationOptions options;
    options.firmware.any = firmware_of(dir, "fw.velkf", image);
    options.replug_gap = std::chrono::milliseconds(300);
    RecordFile record(dir / "record.jsonl", "velk-test 1.0");
    std::mutex mutex;
    std::vector<Verdict> verdicts;
    int already_passed = 0;
    Station::Events events;
    events.finished = [&](const UnitOutcome&, Verdict verdict) {
        const std::lock_guard lock(mutex);
        verdicts.push_back(verdict);
    };
    events.already_passed = [&](const ProbedDevice&) {
        const std::lock_guard lock(mutex);
        ++already_passed;
    };
    Station station(options, AdapterKind::PlainSerial, fixed_ports({dir / "u"}), &record, events);
    const auto scan_while = [&](const std::function<bool()>& waiting, int rounds = 600) {
        for (int i = 0; i < rounds && waiting(); ++i) {
            station.scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !waiting();
    };
    const auto verdict_count = [&] {
        const std::lock_guard lock(mutex);
        return verdicts.size();
    };
    ASSERT_TRUE(scan_while([&] { return verdict_count() < 1; }));
    station.wait();
    // It stays, refused: not tried again while it stays.
    scan_while([] { return true; }, 20);
    EXPECT_EQ(verdict_count(), 1U);

    // Unplugged, and plugged in again without the fault: flashed again.
    unit.reset();
    scan_while([] { return true; }, 12);
    plug_in({});
    ASSERT_TRUE(scan_while([&] { return verdict_count() < 2; }));
    station.wait();
    EXPECT_TRUE(flash_starts_with(*unit, image));

    // Plugged in again after it passed: told, not flashed.
    unit.reset();
    scan_while([] { return true; }, 12);
    plug_in({});
    ASSERT_TRUE(scan_while([&] {
        const std::lock_guard lock(mutex);
        return already_passed < 1;
    }));
    scan_while([] { return true; }, 20);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(verdicts, (std::vector<Verdict>{Verdict::Failed, Verdict::Passed}));
        EXPECT_EQ(already_passed, 1) << "told once per plug-in";
    }
    const auto lines = record_lines(dir / "record.jsonl");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("\"outcome\":\"failed\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"outcome\":\"verified\""), std::string::npos) << lines[1];
    const Tally tally = station.tally().at(std::string(DEVICE_TANK));
    EXPECT_EQ(tally.failed, 1);
    EXPECT_EQ(tally.passed, 1);
}

// A unit is told gone once per absence, after its attempt and once no port
// has shown it for longer than a restart; never while it stays or while it
// is being flashed (its own restarts are absences too short to count).
TEST(StationTest, AUnitIsToldGoneOncePerAbsence) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    const Bytes uid(12, 0x55);
    const auto plug_in = [&] {
        auto options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u");
        options.uid = uid;
        velk::testing::start_emulated_device(unit, std::move(options));
    };
    plug_in();
    StationOptions options;
    options.firmware.any = firmware_of(dir, "fw.velkf", image_for(6));
    options.replug_gap = std::chrono::milliseconds(300);
    RecordFile record(dir / "record.jsonl", "velk-test 1.0");
    std::mutex mutex;
    std::vector<std::string> events_seen;  // in order: "finished", "gone", "already_passed"
    const auto note = [&](const std::string& event) {
        const std::lock_guard lock(mutex);
        events_seen.push_back(event);
    };
    const auto seen = [&] {
        const std::lock_guard lock(mutex);
        return events_seen;
    };
    Station::Events events;
    events.finished = [&](const UnitOutcome&, Verdict) { note("finished"); };
    events.already_passed = [&](const ProbedDevice&) { note("already_passed"); };
    events.gone = [&](const Bytes& which) {
        EXPECT_EQ(which, uid);
        note("gone");
    };
    Station station(options, AdapterKind::PlainSerial, fixed_ports({dir / "u"}), &record, events);
    const auto scan_while = [&](const std::function<bool()>& waiting, int rounds = 600) {
        for (int i = 0; i < rounds && waiting(); ++i) {
            station.scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !waiting();
    };
    ASSERT_TRUE(scan_while([&] { return seen().empty(); }));
    station.wait();
    // It stays: longer than the gap, and never told gone.
    scan_while([] { return true; }, 20);
    EXPECT_EQ(seen(), std::vector<std::string>{"finished"});

    unit.reset();
    ASSERT_TRUE(scan_while([&] { return seen().size() < 2; }));
    scan_while([] { return true; }, 12);  // still away: told once
    EXPECT_EQ(seen(), (std::vector<std::string>{"finished", "gone"}));

    // Back, and away again: a new absence, told again.
    plug_in();
    ASSERT_TRUE(scan_while([&] { return seen().size() < 3; }));
    unit.reset();
    ASSERT_TRUE(scan_while([&] { return seen().size() < 4; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"finished", "gone", "already_passed", "gone"}));
}

// A real bootloader may take longer to come back than the gap that tells a
// replug from a restart: a unit away that long while its upload runs is
// still the unit being flashed, not a new arrival to flash a second time.
TEST(StationTest, AUnitWhoseRestartOutlastsTheReplugGapIsFlashedOnce) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    auto unit_options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u");
    unit_options.uid = Bytes(12, 0x71);
    unit_options.reenumerate_delay = std::chrono::milliseconds(800);
    velk::testing::start_emulated_device(unit, std::move(unit_options));
    const Bytes image = image_for(7);
    StationOptions options;
    options.firmware.any = firmware_of(dir, "fw.velkf", image);
    options.replug_gap = std::chrono::milliseconds(150);
    RecordFile record(dir / "record.jsonl", "velk-test 1.0");
    std::mutex mutex;
    int started = 0;
    std::vector<Verdict> verdicts;
    Station::Events events;
    events.started = [&](const ProbedDevice&, const FirmwareFile&) {
        const std::lock_guard lock(mutex);
        ++started;
    };
    events.finished = [&](const UnitOutcome&, Verdict verdict) {
        const std::lock_guard lock(mutex);
        verdicts.push_back(verdict);
    };
    Station station(options, AdapterKind::PlainSerial, fixed_ports({dir / "u"}), &record, events);
    const auto finished = [&] {
        const std::lock_guard lock(mutex);
        return !verdicts.empty();
    };
    for (int i = 0; i < 600 && !finished(); ++i) {
        station.scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    station.wait();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(started, 1) << "started again while its first upload ran";
    EXPECT_EQ(verdicts, std::vector<Verdict>{Verdict::Passed});
    EXPECT_EQ(velk::testing::requests_of(*unit, protocol::COMMAND_ERASE), 1);
    EXPECT_TRUE(flash_starts_with(*unit, image));
    EXPECT_EQ(record_lines(dir / "record.jsonl").size(), 1U);
}

// A station that runs a whole run, scanning as the CLI does; records what it
// reports.
class StationRun {
public:
    StationRun(const velk::testing::TempDir& dir, const Bytes& image, PortLister candidates)
        : record_(dir / "record.jsonl", "velk-test 1.0") {
        StationOptions options;
        options.firmware.any = firmware_of(dir, "fw.velkf", image);
        Station::Events events;
        events.finished = [this](const UnitOutcome& outcome, Verdict verdict) {
            const std::lock_guard lock(mutex_);
            verdicts_.emplace_back(outcome.job.device.uid, verdict);
        };
        station_ = std::make_unique<Station>(options, AdapterKind::PlainSerial,
                                             std::move(candidates), &record_, events);
    }

    std::vector<std::pair<Bytes, Verdict>> verdicts() const {
        const std::lock_guard lock(mutex_);
        return verdicts_;
    }
    bool has_verdict(const Bytes& uid) const {
        const auto all = verdicts();
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& verdict) { return verdict.first == uid; });
    }
    // Scans until the unit has its verdict (or a generous limit passes).
    bool scan_until_verdict(const Bytes& uid) {
        for (int i = 0; i < 400 && !has_verdict(uid); ++i) {
            station_->scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        station_->wait();
        return has_verdict(uid);
    }
    void scan(int times) {
        for (int i = 0; i < times; ++i) {
            station_->scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    RecordFile record_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Bytes, Verdict>> verdicts_;
    std::unique_ptr<Station> station_;
};

// How unit A leaves the name it was flashed on, and unit B comes to hold it,
// all between two looks of the station.
enum class NameChange {
    // A resets into its bootloader: its name is free for a moment, B plugged
    // in then takes it, and A comes back under the next free name.
    ResetWhileAnotherArrives,
    // The operator unplugs A, plugs B in, and plugs A in again.
    OperatorSwapsUnits,
};

struct NameChangeCase {
    std::string label;
    NameChange change;
};

void PrintTo(const NameChangeCase& c, std::ostream* out) {
    *out << c.label;
}

class StationNameTaken : public ::testing::TestWithParam<NameChangeCase> {};

// A port is told by who sits there, not by its name: a unit that takes a
// name another unit just left is flashed like any other.
TEST_P(StationNameTaken, TheUnitThatTookTheNameIsFlashed) {
    velk::testing::TempDir dir;
    const std::vector<std::string> names{dir / "acm0", dir / "acm1"};
    const auto pool = std::make_shared<sim::LinkPool>(names);
    const Bytes uid_a(12, 0x71);
    const Bytes uid_b(12, 0x72);
    const auto plug_in = [&](std::unique_ptr<sim::EmulatedDevice>& unit, sim::Role role,
                             const Bytes& uid) {
        auto options = velk::testing::quick_sim_options(role, {});
        options.uid = uid;
        options.link_pool = pool;
        velk::testing::start_emulated_device(unit, std::move(options));
    };
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
    plug_in(a, sim::Role::Tank, uid_a);
    ASSERT_EQ(a->link_now(), names[0]);
    const Bytes image = image_for(11);
    StationRun run(dir, image, fixed_ports(names));
    ASSERT_TRUE(run.scan_until_verdict(uid_a));
    run.scan(5);  // A stays: the station knows who is on the first name

    switch (GetParam().change) {
        case NameChange::ResetWhileAnotherArrives: {
            VelkConnect link(AdapterKind::PlainSerial, fixed_ports({names[0]}));
            ASSERT_TRUE(link.find_and_connect());
            build_commands(link)->system_reset();
            ASSERT_TRUE(a->wait_gone(std::chrono::seconds(5)));
            plug_in(b, sim::Role::Tank, uid_b);
            ASSERT_TRUE(a->wait_for_return(sim::Role::Bootloader, 1, std::chrono::seconds(5)));
            break;
        }
        case NameChange::OperatorSwapsUnits:
            a.reset();
            plug_in(b, sim::Role::Tank, uid_b);
            plug_in(a, sim::Role::Tank, uid_a);
            break;
    }
    ASSERT_EQ(b->link_now(), names[0]);
    ASSERT_EQ(a->link_now(), names[1]);

    ASSERT_TRUE(run.scan_until_verdict(uid_b)) << "the unit on the name A left was never asked";
    EXPECT_TRUE(flash_starts_with(*b, image));
    EXPECT_EQ(run.verdicts(), (std::vector<std::pair<Bytes, Verdict>>{{uid_a, Verdict::Passed},
                                                                      {uid_b, Verdict::Passed}}));
    const auto lines = record_lines(dir / "record.jsonl");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[1].find("\"uid\":\"" + uid_hex(uid_b) + "\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"outcome\":\"verified\""), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Table, StationNameTaken,
                         ::testing::Values(NameChangeCase{"ResetWhileAnotherArrives",
                                                          NameChange::ResetWhileAnotherArrives},
                                           NameChangeCase{"OperatorSwapsUnits",
                                                          NameChange::OperatorSwapsUnits}),
                         [](const auto& info) { return info.param.label; });

// A unit whose application is still starting when it is first asked (its
// name reply comes later than the read timeout) is asked again, not
// written off as another board for as long as it stays.
TEST(StationTest, AUnitThatAnswersLateOnceIsAskedAgainAndFlashed) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    sim::Faults late;
    late.late_first[protocol::COMMAND_GET_NAME] = std::chrono::milliseconds(1500);
    auto options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u", late);
    options.uid = Bytes(12, 0x81);
    velk::testing::start_emulated_device(unit, std::move(options));
    const Bytes image = image_for(13);
    StationRun run(dir, image, fixed_ports({dir / "u"}));
    ASSERT_TRUE(run.scan_until_verdict(Bytes(12, 0x81)));
    EXPECT_EQ(run.verdicts(),
              (std::vector<std::pair<Bytes, Verdict>>{{Bytes(12, 0x81), Verdict::Passed}}));
    EXPECT_TRUE(flash_starts_with(*unit, image));
    const auto trace = unit->trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().note, "late") << "the first name request was not the late one";
    EXPECT_EQ(record_lines(dir / "record.jsonl").size(), 1U);
}

// A unit for which no file is chosen is left alone, and that is no silent
// skip: a record line says why, it has a count of its own, and the run
// fails.
TEST(StationTest, AUnitLeftAloneIsRecordedCountedAndFailsTheRun) {
    velk::testing::TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> unit;
    auto unit_options = velk::testing::quick_sim_options(sim::Role::Tank, dir / "u");
    unit_options.uid = Bytes(12, 0x61);
    velk::testing::start_emulated_device(unit, std::move(unit_options));
    StationOptions options;
    options.firmware.by_name[std::string(DEVICE_UNIT)] =
        firmware_of(dir, "unit.velkf", image_for(3));
    RecordFile record(dir / "record.jsonl", "velk-test 1.0");
    std::mutex mutex;
    std::vector<std::string> reasons;
    Station::Events events;
    events.left_alone = [&](const ProbedDevice& device, const std::string& why) {
        const std::lock_guard lock(mutex);
        reasons.push_back(why);
        EXPECT_EQ(lines_about(dir / "record.jsonl", device.uid), 1U)
            << "told before its record line was on the disk";
    };
    Station station(options, AdapterKind::PlainSerial, fixed_ports({dir / "u"}), &record, events);
    for (int i = 0; i < 40; ++i) {
        station.scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        const std::lock_guard lock(mutex);
        ASSERT_EQ(reasons.size(), 1U) << "once while it stays";
        EXPECT_NE(reasons.front().find("Velk Tank"), std::string::npos) << reasons.front();
    }
    const auto lines = record_lines(dir / "record.jsonl");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("\"outcome\":\"left\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"uid\":\"616161616161616161616161\""), std::string::npos) << lines[0];
    EXPECT_EQ(station.tally().at(std::string(DEVICE_TANK)).left, 1);
    EXPECT_EQ(station.failures(), (std::vector<FailureKind>{FailureKind::WrongDevice}));
    const std::vector<int> requests = unit->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), 210), 0)
        << "a unit left alone was erased";
}

// The rules every front end starts a station by: some file, and the
// bootloader's file only beside files by name.
TEST(StationChoice, SomeFileAndABootloaderFileOnlyBesideFilesByName) {
    const struct {
        bool every;
        bool by_name;
        bool bootloader;
        std::optional<ChoiceProblem> problem;
    } cases[] = {
        {false, false, false, ChoiceProblem::NoFile},
        {false, false, true, ChoiceProblem::NoFile},
        {true, false, true, ChoiceProblem::BootloaderFileWithoutNames},
        {true, false, false, std::nullopt},
        {false, true, false, std::nullopt},
        {false, true, true, std::nullopt},
        {true, true, false, ChoiceProblem::EveryUnitAndByName},
        {true, true, true, ChoiceProblem::EveryUnitAndByName},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choice_problem(c.every, c.by_name, c.bootloader), c.problem)
            << c.every << c.by_name << c.bootloader;
    }
}

TEST(UnitRecordFile, AppendsOneSyncedJsonLinePerUnitAndRefusesAFileItCannotWrite) {
    velk::testing::TempDir dir;
    const std::string path = dir / "record.jsonl";
    {
        RecordFile file(path, "velk-test 1.0");
        UnitRecord record;
        record.time =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'000'000'123));
        record.uid = "0a0a";
        record.outcome = "verified";
        file.append(record);
        record.uid = "0b0b";
        record.outcome = "failed";
        record.error_kind = "link_lost";
        record.device_error = 3;
        file.append(record);
    }
    RecordFile again(path, "velk-test 1.0");  // appends, never truncates
    UnitRecord third;
    third.outcome = "skipped";
    again.append(third);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("\"uid\":\"0a0a\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"time\":\"2026-06-09T10:13:20.123Z\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"device_error\":3"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"error_kind\":\"link_lost\""), std::string::npos) << lines[1];
    // Every line names the tool that wrote it and the machine it ran on.
    for (const auto& line : lines) {
        EXPECT_NE(line.find("\"tool\":\"velk-test 1.0\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"host\":\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines[0].find("error_kind"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("\"outcome\":\"skipped\""), std::string::npos) << lines[2];

    EXPECT_THROW(RecordFile(dir / "no-such-folder/record.jsonl", "velk-test 1.0"), RecordError);
    EXPECT_THROW(RecordFile(dir.path().string(), "velk-test 1.0"), RecordError);  // a folder
}

// Each line is synced to the disk before append() returns: a record whose
// lines cannot be synced (a device that takes writes but keeps nothing, as
// /dev/null does) refuses them, rather than having its verdicts shown for
// lines a power cut would lose.
TEST(UnitRecordFile, ALineThatCannotBeSyncedIsRefused) {
    RecordFile file("/dev/null", "velk-test 1.0");
    UnitRecord record;
    record.uid = "0c0c";
    record.outcome = "verified";
    try {
        file.append(record);
        FAIL() << "a line the disk may not hold was taken as recorded";
    } catch (const RecordError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot sync the record file /dev/null"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
