// The station window offscreen, on the station engine, against emulated
// units on pseudo-terminals: a tile per unit with its own UID and verdict,
// failures with their reasons, a unit on a port name another left, counters
// that agree with the record, Stop that lets an upload finish, and a set-up
// that refuses to start on a file the run would refuse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/station_window.h"
#include "connect/firmware_file.h"
#include "recording_dialogs.h"
#include "shown_whole.h"
#include "sim/emulated_device.h"
#include "sim/link_pool.h"
#include "support/emulated_device.h"
#include "support/json_contract.h"
#include "support/release_fixture.h"
#include "support/signal_recorder.h"

using namespace std::chrono_literals;
using velk::testing::wait_until;

namespace velk {
namespace {

using State = UnitTile::State;
using Phase = StationRunner::Phase;

// Byte i holds (i + 1) * seed modulo 256, so seed 7 gives 7, 14, 21 and so on, and byte 36 wraps
// from 259 to 3. The first byte is the seed itself, so images made from different seeds differ at
// once, and calling again with the same arguments gives the same bytes to compare against.
Bytes image_for(std::uint8_t seed, std::size_t size = 2048) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * seed + seed);
    }
    return image;
}

// Twelve equal bytes, so two numbers always give two UIDs. The tests use the number as the unit's
// name when they look up its tile or its line in the record.
Bytes uid_of(std::uint8_t number) {
    return Bytes(12, number);
}

// Compares only as many bytes as the image has; whatever follows in the flash does not count.
// std::equal is given no end for the flash, so the flash must be at least as long as the image.
// The flash is taken into a local first so that the iterator stays valid.
bool flash_starts_with(const sim::EmulatedDevice& device, const Bytes& image) {
    const Bytes flash = device.state().flash;
    return std::equal(image.begin(), image.end(), flash.begin());
}

// Holds one window, the emulated units it works on, and the record file, all on paths inside one
// temporary folder. A test usually calls plug_in, open_window and start, waits for a tile's state,
// then reads the tile and the record and ends with stop_and_wait. Units may also be plugged in or
// dropped while the window is open, since open_window is given port names and not units.
class StationWindowTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no test goes on without a
    // usable folder.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dialogs = std::make_shared<testing::RecordingDialogs>();
        record = dir.filePath(QStringLiteral("record.jsonl"));
    }

    // The window goes first: its units' uploads end before the units do.
    void TearDown() override {
        window.reset();
        units.clear();
    }

    // plug_in and open_window both build their paths here, so a unit and the window meet on a port
    // by using the same short name.
    std::string link(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // The returned reference points at the unit and not at its slot in the vector, so it stays
    // good when later calls make the vector grow. It ends with units.clear(). Give units that are
    // present together different numbers, since the tiles are found by UID.
    sim::EmulatedDevice& plug_in(const std::string& name, std::uint8_t number,
                                 sim::Faults faults = {}) {
        auto options = testing::quick_unit_options(sim::Role::Tank, link(name), uid_of(number));
        options.faults = std::move(faults);
        auto& unit = units.emplace_back();
        testing::start_emulated_device(unit, std::move(options));
        return *unit;
    }

    // Calls that keep the default name write the same path, so a later file replaces an earlier
    // one; a test that needs two files at once must name them. The file is closed when out leaves
    // scope, so its bytes are on disk before the path is handed to the window.
    QString write_firmware(const Bytes& image, const QString& name = "fw.velkf") {
        const Bytes file = pack_firmware(image);
        const QString path = dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
        return path;
    }

    void open_window(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const auto& name : names) {
            // A name that begins with a slash is taken as a full path, anything else as a name
            // inside the test's folder. Names must not be empty, as front() needs a character. A
            // name with no unit behind it is allowed: the station then has a port where a unit may
            // turn up later.
            paths.push_back(name.front() == '/' ? name : link(name));
        }
        window =
            std::make_unique<StationWindow>(AdapterKind::PlainSerial, fixed_ports(paths), dialogs);
        window->show();
    }

    // Chooses the file for every unit and the record, and starts the run.
    void start(const Bytes& image, bool skip_if_current = false) {
        // The check of a chosen file runs on after set_file returns, so the click has to wait for
        // Start to be enabled; a click on a disabled button would do nothing. An assertion that
        // fails in this helper ends the helper and not the test that called it, so the later waits
        // of that test still run.
        window->set_file(StationWindow::Slot::Every, write_firmware(image));
        window->set_record_file(record);
        window->skip_check->setChecked(skip_if_current);
        ASSERT_TRUE(wait_until([&] { return window->start_button->isEnabled(); }, 10s))
            << window->start_reason_label->text().toStdString();
        QTest::mouseClick(window->start_button, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return window->runner->phase() == Phase::Running; }, 10s));
    }

    bool wait_state(std::uint8_t number, State state, std::chrono::milliseconds deadline = 30s) {
        // The tile is looked up afresh on each try, because it does not exist until the station
        // has met the unit; a missing tile just means not yet. A unit that ends in another state
        // is not reported early: the wait then runs to its deadline and returns false.
        return wait_until(
            [&] {
                const UnitTile* found = window->tile(uid_of(number));
                return found != nullptr && found->state() == state;
            },
            deadline);
    }

    // Dereferences without a check, so call it once the tile is known to be there, for example
    // after wait_state has returned true. To ask whether there is a tile at all, use
    // window->tile(), which gives a null pointer when there is none.
    UnitTile& tile(std::uint8_t number) { return *window->tile(uid_of(number)); }

    void stop_and_wait() {
        // Stop is clicked only while the run is in Running. In Finishing the same button means
        // "Stop now" and would cut off an upload that should be left to end, so there the helper
        // just waits. In Idle it returns at once.
        if (window->runner->phase() == Phase::Running) {
            QTest::mouseClick(window->stop_button, Qt::LeftButton);
        }
        ASSERT_TRUE(wait_until([&] { return window->runner->phase() == Phase::Idle; }, 30s));
    }

    // Reads the file anew on each call, so the result is a snapshot of the lines written so far. A
    // record that cannot be opened, such as one not yet created, gives an empty list and no
    // failure. Reading also checks the form of each line against the record schema, so a test that
    // only counts lines tests that too.
    std::vector<QJsonObject> record_lines() const {
        QFile in(record);
        std::vector<QJsonObject> lines;
        if (!in.open(QIODevice::ReadOnly)) {
            return lines;
        }
        while (!in.atEnd()) {
            const QByteArray line = in.readLine().trimmed();
            if (!line.isEmpty()) {
                lines.push_back(QJsonDocument::fromJson(line).object());
                // The window's station writes what `velk station` writes.
                velk::testing::expect_schema(velk::testing::Schema::Record, QString::fromUtf8(line),
                                             "the station window's record");
            }
        }
        return lines;
    }

    QString outcome_in_record(std::uint8_t number) const {
        const QString uid = QString::fromStdString(uid_hex(uid_of(number)));
        QString outcome;
        // The loop does not stop at the first match, so the last line for the UID wins: a unit
        // with a failed line followed by a verified one gives "verified". A unit without a line
        // gives an empty string, which equals none of the outcomes the tests expect.
        for (const auto& line : record_lines()) {
            if (line.value(QStringLiteral("uid")).toString() == uid) {
                outcome = line.value(QStringLiteral("outcome")).toString();
            }
        }
        return outcome;
    }

    // Members are destroyed in the reverse of this order, so the folder outlives the window and
    // the units that use paths in it. Keep it first.
    QTemporaryDir dir;
    QString record;
    std::shared_ptr<testing::RecordingDialogs> dialogs;
    std::vector<std::unique_ptr<sim::EmulatedDevice>> units;
    std::unique_ptr<StationWindow> window;
};

TEST_F(StationWindowTest, TwoUnitsFlashedAtOnceEndPassedEachWithItsOwnUid) {
    sim::EmulatedDevice& a = plug_in("a", 0x41);
    sim::EmulatedDevice& b = plug_in("b", 0x42);
    open_window({"a", "b"});
    const Bytes image = image_for(7);
    start(image);

    ASSERT_TRUE(wait_state(0x41, State::Passed));
    ASSERT_TRUE(wait_state(0x42, State::Passed));
    EXPECT_EQ(window->tile_count(), 2U);
    for (const std::uint8_t number : {0x41, 0x42}) {
        UnitTile& shown = tile(number);
        EXPECT_EQ(shown.uid_label->text(), QStringLiteral("UID ") + short_uid(uid_of(number)));
        EXPECT_EQ(shown.uid_label->toolTip(), QString::fromStdString(uid_hex(uid_of(number))));
        EXPECT_EQ(shown.verdict_label->text(), QStringLiteral("PASSED"));
        EXPECT_FALSE(shown.icon_label->pixmap().isNull()) << "the verdict has an icon too";
        EXPECT_EQ(shown.progress_bar->value(), 100);
        // The record is read as soon as the tile has its verdict, with no wait in between, so this
        // also holds the station to having written the line by the time the tile shows Passed.
        EXPECT_EQ(outcome_in_record(number), QStringLiteral("verified"));
    }
    EXPECT_NE(tile(0x41).uid_label->text(), tile(0x42).uid_label->text());
    EXPECT_TRUE(flash_starts_with(a, image));
    EXPECT_TRUE(flash_starts_with(b, image));
    // Compared by its start because the label goes on with a line of counts for each application,
    // which the failure cases below compare in full.
    EXPECT_TRUE(window->counters_label->text().startsWith(
        QStringLiteral("Passed 2   Failed 0   Up to date 0   Working 0")))
        << window->counters_label->text().toStdString();
    EXPECT_TRUE(window->record_label->text().contains(record));
    // The units stay on the hub: so do their tiles, and nothing is flashed again.
    testing::pump_events(2s);
    EXPECT_EQ(window->tile_count(), 2U);
    // Each attempt at a unit adds a line to the record, so a second flash of either unit during
    // the pause would show as a third line.
    EXPECT_EQ(record_lines().size(), 2U);
    stop_and_wait();
}

// One unit fails while the other passes: the failed tile says where, why and
// what to do with the unit, and the counters say what the record says.
struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string label;
    sim::Faults faults;
    const char* reason;  // a part of the tile's reason
    bool unplugged;      // the unit went away mid-write: its tile says where, and stays
};

// GoogleTest finds this through the namespace of FailureCase and prints the label for a failing
// case; without it the message would hold the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.label;
}

class StationFailure : public StationWindowTest,
                       public ::testing::WithParamInterface<FailureCase> {};

// Unit 0x51 has no faults and unit 0x52 has those of the case. The failed tile is examined before
// the wait for the other unit, so a failure has to show its full reason without waiting for the
// run to be over.
TEST_P(StationFailure, TheFailedUnitShowsItsReasonWhileTheOtherPasses) {
    plug_in("a", 0x51);
    plug_in("b", 0x52, GetParam().faults);
    open_window({"a", "b"});
    start(image_for(3));

    ASSERT_TRUE(wait_state(0x52, State::Failed));
    UnitTile& failed = tile(0x52);
    EXPECT_EQ(failed.verdict_label->text(), QStringLiteral("FAILED"));
    // The reason is read as UTF-8 because the expected text may hold a long dash, which a Latin-1
    // reading would turn into other characters.
    EXPECT_TRUE(failed.reason_label->text().contains(QString::fromUtf8(GetParam().reason)))
        << failed.reason_label->text().toStdString();
    EXPECT_TRUE(failed.reason_label->text().contains(QStringLiteral("write failed at 0x")))
        << failed.reason_label->text().toStdString();
    EXPECT_TRUE(failed.next_label->text().contains(QStringLiteral("plug it in again")))
        << failed.next_label->text().toStdString();
    ASSERT_TRUE(wait_state(0x51, State::Passed));

    EXPECT_EQ(outcome_in_record(0x51), QStringLiteral("verified"));
    EXPECT_EQ(outcome_in_record(0x52), QStringLiteral("failed"));
    EXPECT_EQ(record_lines().size(), 2U);
    // Compared in full, with no "Left alone" or "Refused" part in it. Both units run the same
    // application, so its own line repeats the totals. Working is 0 only because both verdicts
    // have been waited for above.
    EXPECT_EQ(window->counters_label->text(),
              QStringLiteral("Passed 1   Failed 1   Up to date 0   Working 0\nVelk Tank: Passed 1 "
                             "· Failed 1 · Up to date 0 · Working 0"));
    if (GetParam().unplugged) {
        // Where the write stopped, as the record has it.
        QString address;
        // The expected percentage is worked out from the address in the unit's record line and not
        // from the number of writes in the fault, because where the write is said to have stopped
        // depends on which replies came in. An address of 0x100, for example, lies one eighth of
        // the way into the 2048-byte image.
        for (const auto& line : record_lines()) {
            if (line.value(QStringLiteral("uid")).toString() ==
                QString::fromStdString(uid_hex(uid_of(0x52)))) {
                address = line.value(QStringLiteral("address")).toString();
            }
        }
        bool parsed = false;
        const int percent = progress_percent(address.toULongLong(&parsed, 16), image_for(3).size());
        // An address that does not parse comes back as 0, so the flag is checked before the
        // percentage is used. The percentage must be above 0 as well, or an empty progress bar
        // would pass the checks below without showing where the write stopped.
        ASSERT_TRUE(parsed) << address.toStdString();
        ASSERT_GT(percent, 0);
        EXPECT_EQ(failed.stage_label->text(), QStringLiteral("Unplugged at %1%").arg(percent));
        EXPECT_EQ(failed.progress_bar->value(), percent);
        EXPECT_TRUE(failed.progress_bar->isVisible());
        // Once the station has told it gone, its tile and verdict stay, and
        // the counters still count it.
        ASSERT_TRUE(wait_until([&] { return failed.is_unplugged(); }, 15s));
        // Compares addresses: the tile must be the same object as before the unit went, not a new
        // one made for the same UID. The reference taken earlier relies on this too.
        EXPECT_EQ(window->tile(uid_of(0x52)), &failed);
        EXPECT_EQ(failed.state(), State::Failed);
        EXPECT_TRUE(failed.port_label->text().endsWith(QStringLiteral("unplugged")))
            << failed.port_label->text().toStdString();
        EXPECT_EQ(window->tile_count(), 2U);
        EXPECT_EQ(window->counts().total(), 2);
        EXPECT_EQ(window->counts().failed, 1);
    }
    stop_and_wait();
}

sim::Faults refused_write() {
    sim::Faults faults;
    // The 3 comes back as "code: 3" in the reason the RefusedBlock case expects. The very first
    // block is refused, so the failure is placed at 0x000000 (0%).
    faults.error_reply[211] = 3;
    return faults;
}

sim::Faults unplugged_mid_write() {
    sim::Faults faults;
    // The count has to be lower than the number of blocks in the image, or the upload would end
    // before the unit goes, and high enough that the stop lies above 0%, which the test asserts.
    faults.unplug_after_writes = 20;
    return faults;
}

// The last argument turns the label into the test's name, so the first case runs as
// Table/StationFailure.TheFailedUnitShowsItsReasonWhileTheOtherPasses/RefusedBlock.
INSTANTIATE_TEST_SUITE_P(
    Table, StationFailure,
    ::testing::Values(FailureCase{"RefusedBlock", refused_write(),
                                  "Received error from device, code: 3 — write failed at 0x000000 "
                                  "(0%): the device refused the block",
                                  false},
                      FailureCase{"UnpluggedMidWrite", unplugged_mid_write(),
                                  "is the device still plugged in?", true}),
    [](const auto& info) { return info.param.label; });

// A unit that failed, unplugged and plugged in again passes: one tile, and
// the counters say what the tiles say (the record keeps both attempts).
// While the run is under way the set-up's way back is closed.
TEST_F(StationWindowTest, ACountedUnitIsCountedOnceUnderItsLastVerdict) {
    plug_in("a", 0x53, refused_write());
    open_window({"a"});
    start(image_for(4));
    EXPECT_FALSE(window->service_button->isEnabled());
    ASSERT_TRUE(wait_state(0x53, State::Failed));
    EXPECT_EQ(window->counters_label->text(),
              QStringLiteral("Passed 0   Failed 1   Up to date 0   Working 0\nVelk Tank: Passed 0 "
                             "· Failed 1 · Up to date 0 · Working 0"));
    // Destroying the emulated device is the unplugging. The same UID comes back on the same port
    // name afterwards, so the test first waits for the tile to say the unit is gone; only then is
    // the station known to have seen the gap between the two visits.
    units.clear();
    ASSERT_TRUE(wait_until([&] { return tile(0x53).is_unplugged(); }, 15s));
    plug_in("a", 0x53);
    ASSERT_TRUE(wait_state(0x53, State::Passed));
    EXPECT_EQ(window->tile_count(), 1U);
    EXPECT_FALSE(tile(0x53).is_unplugged());
    // Failed goes back to 0 instead of staying at 1: the unit's earlier verdict is replaced, not
    // added to. The record next to it does grow, to two lines.
    EXPECT_EQ(window->counters_label->text(),
              QStringLiteral("Passed 1   Failed 0   Up to date 0   Working 0\nVelk Tank: Passed 1 "
                             "· Failed 0 · Up to date 0 · Working 0"));
    EXPECT_EQ(record_lines().size(), 2U);
    stop_and_wait();
    EXPECT_TRUE(window->service_button->isEnabled());
}

// The set-up's file checks (a wrong-digest file in every place, the longest
// check there is) read whole at the window's default size and at the
// smallest it allows.
TEST_F(StationWindowTest, TheSetUpsFileChecksReadWholeAtTheDefaultAndTheSmallestSize) {
    open_window({"a"});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QFile file(write_firmware(image_for(5, 4096),
                              QStringLiteral("a_firmware_file_with_a_long_name_from_the_build_"
                                             "server_v1.2.3_release_candidate.velkf")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Four bytes are overwritten in place, so the file keeps its length and stays whole blocks.
    // That leaves the digest as the thing that is wrong, which the assertion on "does not match"
    // confirms before anything is measured.
    file.seek(4);
    file.write("\x01\x02\x03\x04", 4);
    file.close();
    using Slot = StationWindow::Slot;
    for (const Slot slot : {Slot::Every, Slot::Tank, Slot::Unit, Slot::Bootloader}) {
        window->set_file(slot, file.fileName());
    }
    window->set_record_file(record);
    // The labels are measured with the results of the checks in them, so the checks must have
    // ended first; a shorter text shown in the meantime could fit where the final one does not.
    ASSERT_TRUE(wait_until([&] { return !window->is_checking(); }, 10s));
    ASSERT_TRUE(window->file_check_text(Slot::Every).contains("does not match"))
        << window->file_check_text(Slot::Every).toStdString();
    const auto whole = [&](const char* where) {
        testing::expect_shown_whole(
            *window,
            {window->check_label(Slot::Every), window->check_label(Slot::Tank),
             window->check_label(Slot::Unit), window->check_label(Slot::Bootloader),
             window->record_check_label, window->start_reason_label},
            where);
    };
    whole("default size");
    // The new size reaches the labels through posted events, which expect_shown_whole works off
    // before it measures, so no wait is needed here.
    window->resize(window->minimumSizeHint());
    whole("smallest size");
}

// A tile's texts, however long, wrap within the tile's fixed width and get
// the height their lines need.
TEST(UnitTileTest, TextsWrapInsideTheTile) {
    StationUnit unit{Bytes(12, 0x5e),
                     QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0"),
                     QStringLiteral("Velk Tank with a very long name given by its maker"),
                     QStringLiteral("10.200.3000")};
    UnitTile shown(unit);
    // The reason and the verdict need not belong together here. What counts is that each label
    // gets a long text, among them a port path without a single space to wrap at.
    UnitEnd end;
    end.unit = unit;
    end.verdict = UnitVerdict::AlreadyPassed;
    end.reason = QStringLiteral(
        "write failed at 0x01f000 (97%): the link was lost (the port "
        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0 went away) — is the device still "
        "plugged in?");
    end.next_step = QStringLiteral(
        "It is in its bootloader without a complete application: put it aside, or plug it in "
        "again to flash it again.");
    // The end is shown before the unplugging, the order in which a unit that failed and then went
    // away would bring them, so the tile is measured with the texts of both.
    shown.show_end(end);
    shown.show_unplugged();
    shown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
    testing::expect_shown_whole(
        shown,
        {shown.port_label, shown.name_label, shown.uid_label, shown.stage_label,
         shown.verdict_label, shown.reason_label, shown.next_label},
        "a tile");
}

// A port is told by who sits there: the unit that takes the name another
// unit left gets its own tile and is flashed.
TEST_F(StationWindowTest, AUnitOnANameAnotherLeftIsFlashedWithATileOfItsOwn) {
    const std::vector<std::string> names{link("acm0"), link("acm1")};
    const auto pool = std::make_shared<sim::LinkPool>(names);
    // These units get no link of their own but take a name from the shared pool, so which port a
    // unit sits on depends on the order of plugging in. That is what lets B take over the name A
    // had.
    const auto pool_unit = [&](std::unique_ptr<sim::EmulatedDevice>& unit, std::uint8_t number) {
        auto options = testing::quick_sim_options(sim::Role::Tank, {});
        options.uid = uid_of(number);
        options.link_pool = pool;
        testing::start_emulated_device(unit, std::move(options));
    };
    std::unique_ptr<sim::EmulatedDevice> a;
    std::unique_ptr<sim::EmulatedDevice> b;
    pool_unit(a, 0x61);
    ASSERT_EQ(a->link_now(), names[0]);
    open_window(names);
    const Bytes image = image_for(5);
    start(image);
    ASSERT_TRUE(wait_state(0x61, State::Passed));
    // A Passed tile does not say that the unit holds its port name again, so the name is waited
    // for separately. Unplugging A any earlier could leave the station without having seen it back
    // there, and the change from A to B on one name would not be tested.
    ASSERT_TRUE(wait_until([&] { return a->link_now() == names[0]; }, 10s));
    testing::pump_events(1500ms);  // the station has seen A back on the first name

    // The operator unplugs A, plugs B in, and plugs A in again.
    a.reset();
    // B must come first to get the name A has just given up; A then gets another one. If the
    // station judged by port name, it would take B for the unit it has already passed and leave it
    // unflashed.
    pool_unit(b, 0x62);
    pool_unit(a, 0x61);
    ASSERT_EQ(b->link_now(), names[0]);

    ASSERT_TRUE(wait_state(0x62, State::Passed));
    EXPECT_TRUE(flash_starts_with(*b, image));
    EXPECT_EQ(tile(0x62).uid_label->text(), QStringLiteral("UID ") + short_uid(uid_of(0x62)));
    // A was plugged in twice, on two names, and still has one tile.
    EXPECT_EQ(window->tile_count(), 2U);
    EXPECT_EQ(outcome_in_record(0x62), QStringLiteral("verified"));
    stop_and_wait();
    // Units a and b are locals and are destroyed when the test body ends, which is before TearDown
    // runs. The window is closed here so that it still goes before the units.
    window.reset();
}

// Stop: no new unit is started, and the upload under way runs to its end.
TEST_F(StationWindowTest, StopLetsARunningUploadFinishAndStartsNoOther) {
    sim::Faults slow;
    // The delay stretches the write so that the test can see the Write stage and click Stop while
    // it lasts. Without it the upload could be over before the click.
    slow.latency[211] = 6ms;
    sim::EmulatedDevice& a = plug_in("a", 0x71, slow);
    // Nothing is plugged in at "b" yet. The window knows the port from the start, so when a unit
    // appears there after Stop, it is the stopping that keeps it from being flashed and not an
    // unknown port.
    open_window({"a", "b"});
    const Bytes image = image_for(9, 4096);
    start(image);
    ASSERT_TRUE(wait_until(
        [&] {
            const UnitTile* found = window->tile(uid_of(0x71));
            return found != nullptr &&
                   found->stage_label->text() == upload_stage_text(UploadStage::Write);
        },
        20s));
    QTest::mouseClick(window->stop_button, Qt::LeftButton);
    // No wait is needed: QTest::mouseClick delivers the click before it returns, so the phase must
    // have changed inside the button's handler.
    EXPECT_EQ(window->runner->phase(), Phase::Finishing);
    EXPECT_EQ(window->stop_button->text(), QStringLiteral("Stop now"));
    EXPECT_TRUE(window->state_label->text().contains(QStringLiteral("1 upload is finishing")))
        << window->state_label->text().toStdString();
    sim::EmulatedDevice& b = plug_in("b", 0x72);

    ASSERT_TRUE(wait_until([&] { return window->runner->phase() == Phase::Idle; }, 30s));
    EXPECT_EQ(tile(0x71).state(), State::Passed);
    EXPECT_TRUE(flash_starts_with(a, image));
    EXPECT_EQ(outcome_in_record(0x71), QStringLiteral("verified"));
    // Asked through the window and not through tile(), which would dereference the null pointer
    // expected here.
    EXPECT_EQ(window->tile(uid_of(0x72)), nullptr);
    EXPECT_FALSE(flash_starts_with(b, image));
    EXPECT_EQ(record_lines().size(), 1U);
    EXPECT_FALSE(window->stop_button->isVisible());
    EXPECT_TRUE(window->setup_button->isVisible());
}

// Stop twice, or closing the window and saying yes: the upload stops between
// two blocks, and its line says so.
TEST_F(StationWindowTest, ClosingWhileAUnitIsWrittenAsksAndStopsItBetweenBlocks) {
    sim::Faults slow;
    slow.latency[211] = 6ms;
    plug_in("a", 0x75, slow);
    open_window({"a"});
    // A larger image than in the Stop test, because the write has to last through a close that is
    // turned down and then a second one.
    start(image_for(4, 8192));
    ASSERT_TRUE(wait_until(
        [&] {
            const UnitTile* found = window->tile(uid_of(0x75));
            return found != nullptr &&
                   found->stage_label->text() == upload_stage_text(UploadStage::Write);
        },
        20s));
    // The first close is answered no: close() returns false, the window stays and the run goes on
    // as if nothing had been asked.
    dialogs->answer = false;
    EXPECT_FALSE(window->close());
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages[0].kind, QStringLiteral("question"));
    EXPECT_TRUE(dialogs->messages[0].text.contains(QStringLiteral("1 unit is being written")));
    EXPECT_EQ(window->runner->phase(), Phase::Running);
    EXPECT_TRUE(window->isVisible());

    dialogs->answer = true;
    window->close();
    // The return value of the second close() is not used, because the upload still has to stop and
    // the window may hide only after that. The window object lives on in the fixture once hidden,
    // so its tile and phase can still be read below.
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }, 20s));
    EXPECT_EQ(window->runner->phase(), Phase::Idle);
    EXPECT_EQ(tile(0x75).state(), State::Failed);
    EXPECT_TRUE(tile(0x75).reason_label->text().startsWith(
        QStringLiteral("stopped during the write at 0x")))
        << tile(0x75).reason_label->text().toStdString();
    const auto lines = record_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    // The outcome alone is the same as for a unit that failed by itself; the error kind is what
    // marks this one as stopped by the operator.
    EXPECT_EQ(lines[0].value(QStringLiteral("error_kind")).toString(), QStringLiteral("stopped"));
}

// "Stop now", the second click: the upload under way stops between two
// blocks, as a second Ctrl+C stops `velk station`.
TEST_F(StationWindowTest, StopNowStopsTheRunningUploadBetweenBlocks) {
    sim::Faults slow;
    slow.latency[211] = 6ms;
    plug_in("a", 0x77, slow);
    open_window({"a"});
    start(image_for(8, 8192));
    ASSERT_TRUE(wait_until(
        [&] {
            const UnitTile* found = window->tile(uid_of(0x77));
            return found != nullptr &&
                   found->stage_label->text() == upload_stage_text(UploadStage::Write);
        },
        20s));
    QTest::mouseClick(window->stop_button, Qt::LeftButton);
    // Asserted and not merely expected, because the next click means "Stop now" only in this
    // phase.
    ASSERT_EQ(window->runner->phase(), Phase::Finishing);
    QTest::mouseClick(window->stop_button, Qt::LeftButton);
    EXPECT_EQ(window->runner->phase(), Phase::Stopping);
    EXPECT_FALSE(window->stop_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return window->runner->phase() == Phase::Idle; }, 20s));
    EXPECT_EQ(tile(0x77).state(), State::Failed);
    EXPECT_TRUE(tile(0x77).reason_label->text().startsWith(
        QStringLiteral("stopped during the write at 0x")))
        << tile(0x77).reason_label->text().toStdString();
    EXPECT_EQ(outcome_in_record(0x77), QStringLiteral("failed"));
    EXPECT_TRUE(window->counters_label->text().startsWith(
        QStringLiteral("Passed 0   Failed 1   Up to date 0")))
        << window->counters_label->text().toStdString();
}

// A file that changed after its check is refused by the run itself, before
// any unit is touched: the window says so and is back at its set-up.
TEST_F(StationWindowTest, AFileGoneBeforeStartIsRefusedByTheRun) {
    open_window({"a"});
    const QString path = write_firmware(image_for(2));
    window->set_file(StationWindow::Slot::Every, path);
    window->set_record_file(record);
    // The file is removed after its check has passed and Start is enabled. Removed earlier, it
    // would be refused by the check, the button would stay disabled and the click would never
    // reach the run. No unit is plugged in, as the run must refuse before it needs one.
    ASSERT_TRUE(wait_until([&] { return window->start_button->isEnabled(); }, 10s));
    ASSERT_TRUE(QFile::remove(path));
    QTest::mouseClick(window->start_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 10s));
    EXPECT_EQ(dialogs->messages[0].kind, QStringLiteral("critical"));
    EXPECT_EQ(dialogs->messages[0].title, QStringLiteral("Station not started"));
    EXPECT_TRUE(dialogs->messages[0].text.contains(path))
        << dialogs->messages[0].text.toStdString();
    EXPECT_TRUE(dialogs->messages[0].text.endsWith(QStringLiteral("nothing was flashed")));
    EXPECT_EQ(window->runner->phase(), Phase::Idle);
    EXPECT_TRUE(window->start_button->isVisible());
    // Checked again: the set-up shows what the run found, and waits.
    ASSERT_TRUE(wait_until([&] { return !window->is_checking(); }, 10s));
    EXPECT_TRUE(window->file_check_text(StationWindow::Slot::Every)
                    .startsWith(QStringLiteral("Cannot be uploaded")))
        << window->file_check_text(StationWindow::Slot::Every).toStdString();
    EXPECT_FALSE(window->start_button->isEnabled());
    EXPECT_FALSE(QFile::exists(record)) << "no record is opened for a run that did not start";
}

// A unit that holds the file already, with "skip units already up to
// date": blue, "up to date", counted so and recorded as skipped.
TEST_F(StationWindowTest, AUnitAlreadyUpToDateIsShownAndCountedSo) {
    const Bytes image = image_for(6);
    sim::EmulatedDevice& a = plug_in("a", 0x79);
    open_window({"a"});
    start(image);
    ASSERT_TRUE(wait_state(0x79, State::Passed));
    stop_and_wait();
    // The second run proves something only if the unit really holds this image, so that is
    // asserted first.
    ASSERT_TRUE(flash_starts_with(a, image));

    QTest::mouseClick(window->setup_button, Qt::LeftButton);
    // Going back to the set-up clears the tiles, so the state waited for below can only come from
    // the second run and not from the earlier Passed tile.
    EXPECT_EQ(window->tile_count(), 0U);
    start(image, true);
    ASSERT_TRUE(wait_state(0x79, State::UpToDate));
    EXPECT_EQ(tile(0x79).verdict_label->text(), QStringLiteral("UP TO DATE"));
    EXPECT_TRUE(window->counters_label->text().startsWith(
        QStringLiteral("Passed 0   Failed 0   Up to date 1")))
        << window->counters_label->text().toStdString();
    // The first run used the same record path. The last line for the UID is the one that counts,
    // so a "verified" line left from that run does not get in the way.
    EXPECT_EQ(outcome_in_record(0x79), QStringLiteral("skipped"));
    stop_and_wait();
}

// Files by application name: a kind with no file is left alone, with a tile
// that says why and what to do, a line in the record and a count of its own.
TEST_F(StationWindowTest, AUnitWithNoFileForItsKindIsLeftAloneAndSaysWhy) {
    // Built by hand because plug_in makes units in the Tank role, and this case needs one of the
    // other kind. For the same reason start is not used below: it would choose a file for every
    // unit, and no unit would then be without one.
    auto options = testing::quick_unit_options(sim::Role::Unit, link("a"), uid_of(0x7b));
    auto& unit = units.emplace_back();
    testing::start_emulated_device(unit, std::move(options));
    open_window({"a"});
    window->set_file(StationWindow::Slot::Tank, write_firmware(image_for(3)));
    window->set_record_file(record);
    ASSERT_TRUE(wait_until([&] { return window->start_button->isEnabled(); }, 10s))
        << window->start_reason_label->text().toStdString();
    QTest::mouseClick(window->start_button, Qt::LeftButton);

    ASSERT_TRUE(wait_state(0x7b, State::LeftAlone));
    EXPECT_EQ(tile(0x7b).verdict_label->text(), QStringLiteral("LEFT ALONE"));
    EXPECT_EQ(tile(0x7b).reason_label->text(),
              QStringLiteral("no firmware file is given for \"Velk Unit\""));
    EXPECT_FALSE(tile(0x7b).next_label->text().isEmpty());
    EXPECT_EQ(outcome_in_record(0x7b), QStringLiteral("left"));
    EXPECT_TRUE(window->counters_label->text().contains(QStringLiteral("Left alone 1")))
        << window->counters_label->text().toStdString();
    // The emulated unit's own log of requests is asked, so the check does not depend on what the
    // window says about the unit.
    const auto requests = unit->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), 210), 0) << "never erased";
    stop_and_wait();
}

// Where the line trusts a release key, the set-up's check names the signer
// and Start refuses an unsigned file; a signed release the unit does not
// fit is refused at the unit, nothing erased, under a verdict of its own.
TEST_F(StationWindowTest, ReleasePolicyInTheSetUpAndOnTheTiles) {
    ASSERT_FALSE(std::filesystem::exists(SYSTEM_TRUSTED_KEYS_DIR))
        << "this machine trusts release keys system-wide; the case needs it not to";
    const QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
    const QString config = dir.filePath(QStringLiteral("config"));
    // Points the lookup of the user's trusted keys at a folder of this test, so keys the user
    // really has play no part. It is set before the window is opened and the first file is
    // checked.
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    testing::TempDir keys_dir;
    const testing::ReleaseKeys keys(keys_dir);
    const std::string folder =
        (config + "/" + QString::fromLatin1(USER_TRUSTED_KEYS_SUBDIR.data())).toStdString();
    std::filesystem::create_directories(folder);
    // The file's name without its extension is the name the check shows for the signer, here
    // "line-key".
    std::filesystem::copy_file(keys.trusted_pub, folder + "/line-key.pub");

    auto& unit = plug_in("a", 0x5a);
    open_window({"a"});
    const QString unsigned_file = write_firmware(image_for(5), "unsigned.velkf");
    window->set_file(StationWindow::Slot::Every, unsigned_file);
    window->set_record_file(record);
    ASSERT_TRUE(wait_until(
        [&] {
            return window->check_label(StationWindow::Slot::Every)
                ->text()
                .contains("release refused");
        },
        10s))
        << window->check_label(StationWindow::Slot::Every)->text().toStdString();
    EXPECT_FALSE(window->start_button->isEnabled());

    // Signed by the trusted key, but for the other application.
    const QString signed_file = write_firmware(image_for(6), "other.velkf");
    const Bytes bytes = firmware_file_bytes(load_firmware_file(signed_file.toStdString()));
    ReleaseManifest manifest = testing::manifest_for(bytes);
    // The manifest is made from the bytes of the file and then given the wrong target, before it
    // is signed. The signature is therefore good and the target is the one thing that does not fit
    // the plugged-in unit, which runs Velk Tank.
    manifest.targets = {"Velk Unit"};
    testing::write_release(signed_file.toStdString(), manifest, &keys.trusted);
    window->set_file(StationWindow::Slot::Every, signed_file);
    // Start is enabled although the release does not fit: the set-up can judge the signature, but
    // the target can be held against a unit only once the run has met one.
    ASSERT_TRUE(wait_until([&] { return window->start_button->isEnabled(); }, 10s))
        << window->start_reason_label->text().toStdString();
    EXPECT_TRUE(
        window->check_label(StationWindow::Slot::Every)->text().contains("Signed by line-key"))
        << window->check_label(StationWindow::Slot::Every)->text().toStdString();
    QTest::mouseClick(window->start_button, Qt::LeftButton);

    ASSERT_TRUE(wait_state(0x5a, State::Refused));
    EXPECT_EQ(tile(0x5a).verdict_label->text(), QStringLiteral("REFUSED"));
    EXPECT_TRUE(tile(0x5a).reason_label->text().contains("target check"))
        << tile(0x5a).reason_label->text().toStdString();
    EXPECT_EQ(outcome_in_record(0x5a), QStringLiteral("refused"));
    EXPECT_TRUE(window->counters_label->text().contains(QStringLiteral("Refused 1")))
        << window->counters_label->text().toStdString();
    const auto requests = unit.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), 210), 0) << "never erased";
    stop_and_wait();
    qputenv("XDG_CONFIG_HOME", saved_config);
}

// Start stays disabled, with the reason, while the run would refuse what
// is chosen; the firmware window's check is shown for each file.
TEST_F(StationWindowTest, StartWaitsForFilesTheRunWouldTake) {
    open_window({"a"});
    const QString good = write_firmware(image_for(2));
    Bytes broken = pack_firmware(image_for(2));
    broken.resize(broken.size() - 5);  // the image is no longer whole blocks
    const QString bad = dir.filePath(QStringLiteral("bad.velkf"));
    {
        // The scope closes the file, so that its bytes are written out before the first case has
        // it checked.
        QFile out(bad);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(broken.data()), static_cast<qint64>(broken.size()));
    }
    using Slot = StationWindow::Slot;
    // Each row gives the files to choose, the record path and a part of the reason that must be
    // shown. No unit is plugged in and Start is never clicked, so the rows test the set-up alone.
    const struct {
        const char* label;
        std::vector<std::pair<Slot, QString>> files;
        QString record;
        const char* reason;  // empty: Start is enabled
    } cases[] = {
        {"nothing chosen", {}, record, "Choose the firmware file"},
        {"no record", {{Slot::Every, good}}, QString(), "Choose the record file."},
        {"refused file", {{Slot::Every, bad}}, record, "The file for Every unit would be refused."},
        {"refused file by name",
         {{Slot::Tank, good}, {Slot::Unit, bad}},
         record,
         "The file for Velk Unit would be refused."},
        {"record in a missing folder",
         {{Slot::Every, good}},
         dir.filePath(QStringLiteral("missing/record.jsonl")),
         "The record file cannot be written: its folder"},
        {"record is a folder", {{Slot::Every, good}}, dir.path(), "is a folder"},
        {"bootloader file alone",
         {{Slot::Every, good}, {Slot::Bootloader, good}},
         record,
         "goes with files by application name"},
        {"one file for all", {{Slot::Every, good}}, record, ""},
        {"by name with the bootloader's",
         {{Slot::Tank, good}, {Slot::Bootloader, good}},
         record,
         ""},
    };
    for (const auto& c : cases) {
        // The window is shared by the rows, so every slot is emptied first. Otherwise the refused
        // file that one row puts in the Unit slot would still be there in the next.
        for (const Slot slot : {Slot::Every, Slot::Tank, Slot::Unit, Slot::Bootloader}) {
            window->set_file(slot, QString());
        }
        for (const auto& [slot, path] : c.files) {
            window->set_file(slot, path);
        }
        window->set_record_file(c.record);
        ASSERT_TRUE(wait_until([&] { return !window->is_checking(); }, 10s)) << c.label;
        const QString reason = window->start_reason_label->text();
        EXPECT_EQ(window->start_button->isEnabled(), std::string(c.reason).empty())
            << c.label << ": " << reason.toStdString();
        // An empty reason is contained in any text, so for the rows where Start is enabled the
        // check above is the one that decides.
        EXPECT_TRUE(reason.contains(QString::fromUtf8(c.reason)))
            << c.label << ": " << reason.toStdString();
        for (const auto& [slot, path] : c.files) {
            const QString check = window->file_check_text(slot);
            // The window must show word for word what the shared check says about the file,
            // whether it is good or bad.
            EXPECT_EQ(check, firmware_check_text(check_firmware_file(path))) << c.label;
        }
    }
    // The last row chose files for Tank and Bootloader only, so the Unit slot was emptied and must
    // show no check left over from an earlier row.
    EXPECT_TRUE(window->file_check_text(Slot::Unit).isEmpty());
    // A file chosen through the dialog is checked like one set directly.
    dialogs->next_file = bad;
    QTest::mouseClick(window->choose_button(Slot::Every), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->is_checking(); }, 10s));
    EXPECT_FALSE(dialogs->file_requests.empty());
    EXPECT_TRUE(window->file_check_text(Slot::Every).contains(QStringLiteral("Cannot be uploaded")))
        << window->file_check_text(Slot::Every).toStdString();
    EXPECT_FALSE(window->start_button->isEnabled());
}

}  // namespace
}  // namespace velk
