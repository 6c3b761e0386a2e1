// The main window with two emulated units on the hub: the chooser appears
// with the second unit, binds the worker to the unit on show, moves it (and
// an upload) to the unit chosen, and keeps the choice while that unit is
// away.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <set>

#include "app/main_window.h"
#include "connect/identity.h"
#include "sim/link_swap.h"
#include "sim/pseudo_terminal.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::EmulatedDevice;
using velk::sim::Role;
using velk::testing::RecordingDialogs;
using velk::testing::wait_until;

namespace {

const Bytes UID_A(12, 0xa1);
const Bytes UID_B(12, 0xb2);

ProbedDevice probed(const std::string& port, ProbeState state, Bytes uid,
                    const std::string& name = "Velk Tank") {
    ProbedDevice device;
    device.port.port_obj.path = port;
    device.state = state;
    device.uid = std::move(uid);
    device.name = name;
    return device;
}

std::vector<Bytes> uids_of(const std::vector<ChooserUnit>& units) {
    std::vector<Bytes> uids;
    for (const auto& unit : units) {
        uids.push_back(unit.uid);
    }
    return uids;
}

TEST(ChooserUnits, ListsWhatCanBeChosenAndKeepsTheChoiceInSight) {
    const Bytes uid_c(12, 0xc3);
    const std::vector<ProbedDevice> found{
        probed("/dev/ttyACM2", ProbeState::Velk, uid_c),
        probed("/dev/ttyACM3", ProbeState::NotVelk, {}, "Other Board"),
        probed("/dev/ttyACM4", ProbeState::Velk, {}),  // named itself, UID unread
        // What a port held before the worker's unit moved to another one.
        probed("/dev/ttyACM1", ProbeState::Velk, UID_B),
        // What the worker's port held before the names moved: the unit
        // there now is the worker's.
        probed("/dev/ttyACM0", ProbeState::Velk, Bytes(12, 0xd4)),
    };
    const ChooserUnit worker{UID_B, "Velk Unit", "/dev/ttyACM0"};

    const auto units = chooser_units(found, worker, UID_A);
    EXPECT_EQ(uids_of(units), (std::vector<Bytes>{UID_B, uid_c, UID_A}));
    EXPECT_EQ(units[0].port, "/dev/ttyACM0") << "the worker knows its own unit's port best";
    EXPECT_TRUE(units[2].port.isEmpty());
    EXPECT_EQ(chooser_text(units[2]),
              QString("uid %1 · not attached").arg(QString::fromStdString(uid_hex(UID_A))));
    EXPECT_EQ(
        chooser_text(units[1]),
        QString("Velk Tank · uid %1 · /dev/ttyACM2").arg(QString::fromStdString(uid_hex(uid_c))));

    EXPECT_EQ(chooser_units(found, std::nullopt, std::nullopt).size(), 3U)
        << "with no worker unit every unit that answered is listed";
    EXPECT_TRUE(chooser_units({}, std::nullopt, std::nullopt).empty());
}

TEST(ChooserUnits, TheHubCountsAsEmptyOnlyWhenNoPortMayHoldAUnit) {
    const struct {
        const char* what;
        std::vector<ProbedDevice> seen;
        bool empty;
    } cases[] = {
        {"no port on the Velk IDs", {}, true},
        {"only other boards and a port that went away",
         {probed("/dev/ttyACM0", ProbeState::NotVelk, {}, "Other Board"),
          probed("/dev/ttyACM1", ProbeState::Unavailable, {})},
         true},
        {"a unit that answered", {probed("/dev/ttyACM0", ProbeState::Velk, UID_A)}, false},
        // The worker holds the port while it asks whether this is its unit.
        {"a busy port beside another board",
         {probed("/dev/ttyACM0", ProbeState::NotVelk, {}, "Other Board"),
          probed("/dev/ttyACM1", ProbeState::Busy, {})},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_unit_seen(c.seen), c.empty) << c.what;
    }
}

enum class Hub { Plain, LinksSwapOnRestart };

class WindowOnUnits : public ::testing::TestWithParam<Hub> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        dialogs_ = std::make_shared<RecordingDialogs>();
        if (GetParam() == Hub::LinksSwapOnRestart) {
            swap_ = std::make_shared<sim::LinkSwap>(link("a"), link("b"));
        }
    }

    void TearDown() override {
        window_.reset();
        a_.reset();
        b_.reset();
    }

    std::string link(const char* name) const { return dir_.filePath(name).toStdString(); }

    // A Tank on "a" and a Unit on "b": the panel's name says which one the
    // window serves.
    static QString name_of(const Bytes& uid) { return uid == UID_A ? "Velk Tank" : "Velk Unit"; }
    static const Bytes& other_than(const Bytes& uid) { return uid == UID_A ? UID_B : UID_A; }
    std::unique_ptr<EmulatedDevice>& unit_of(const Bytes& uid) { return uid == UID_A ? a_ : b_; }

    // Both units on the hub, the window open and showing its chooser.
    void open_on_both() {
        start_a();
        start_b();
        open_window();
        ASSERT_TRUE(wait_chooser(2));
    }

    void start_a() { start(a_, Role::Tank, link("a"), UID_A, 0); }
    void start_b() { start(b_, Role::Unit, link("b"), UID_B, 1); }

    void start(std::unique_ptr<EmulatedDevice>& device, Role role, const std::string& path,
               const Bytes& uid, int slot) {
        velk::testing::start_emulated_device(
            device, velk::testing::quick_unit_options(role, path, uid, swap_, slot));
    }

    void open_window() {
        window_ = std::make_unique<MainWindow>(
            std::make_unique<VelkConnect>(AdapterKind::PlainSerial,
                                          fixed_ports({link("a"), link("b")})),
            dialogs_);
        chooser().set_scan_interval(100ms);
        window_->show();
    }

    DeviceChooser& chooser() { return *window_->device_chooser; }
    QString target_line() { return window_->device_widget->firmware_window->target_label->text(); }
    DeviceWidget& panel() { return *window_->device_widget; }
    DeviceWorker& worker() { return *window_->device_worker; }

    bool wait_shown(const QString& name, std::chrono::milliseconds deadline = 20s) {
        return wait_until(
            [&] { return panel().name_label->text() == name && panel().reset_button->isEnabled(); },
            deadline);
    }

    bool wait_chooser(int entries) {
        return wait_until(
            [&] { return chooser().isVisible() && chooser().combo->count() == entries; });
    }

    int index_of(const Bytes& uid) {
        const auto& units = chooser().units();
        const auto at = std::find_if(units.begin(), units.end(),
                                     [&](const ChooserUnit& unit) { return unit.uid == uid; });
        return at == units.end() ? -1 : static_cast<int>(at - units.begin());
    }

    // As the person does it: the arrow keys on the list, one step at a time.
    void choose(const Bytes& uid) {
        const int target = index_of(uid);
        ASSERT_GE(target, 0);
        while (chooser().combo->currentIndex() != target) {
            QTest::keyClick(chooser().combo,
                            chooser().combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        }
    }

    // Only the questions a probe or an identity check asks reached the unit.
    static void expect_only_asked_who(const EmulatedDevice& device) {
        const std::set<int> who{protocol::COMMAND_GET_NAME, protocol::COMMAND_GET_UID,
                                protocol::COMMAND_GET_SOFTWARE_VERSION,
                                protocol::COMMAND_GET_HARDWARE_VERSION};
        for (const int command : device.requests()) {
            EXPECT_TRUE(who.contains(command)) << "command " << command;
        }
    }

    QTemporaryDir dir_;
    std::shared_ptr<sim::LinkSwap> swap_;
    std::shared_ptr<RecordingDialogs> dialogs_;
    std::unique_ptr<EmulatedDevice> a_;
    std::unique_ptr<EmulatedDevice> b_;
    std::unique_ptr<MainWindow> window_;
};

// One unit: the window as ever, unbound. A second one plugged in brings the
// chooser, which holds on to the unit on show rather than moving.
TEST_P(WindowOnUnits, ASecondUnitBringsTheChooserWithoutMovingTheWindow) {
    start_a();
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_FALSE(chooser().isVisible());
    EXPECT_FALSE(worker().bound_uid().has_value());
    EXPECT_EQ(target_line(), "Upload firmware file to device:") << "one device needs no name";
    QSignalSpy lost(worker().signals(), &DeviceWorkerSignals::disconnected);

    start_b();
    ASSERT_TRUE(wait_chooser(2));
    EXPECT_EQ(worker().bound_uid(), UID_A);
    EXPECT_EQ(chooser().combo->currentIndex(), index_of(UID_A));
    const QString shown = chooser().combo->currentText();
    EXPECT_TRUE(shown.startsWith("Velk Tank · uid " + QString::fromStdString(uid_hex(UID_A))))
        << shown.toStdString();
    const QString other = chooser().combo->itemText(index_of(UID_B));
    EXPECT_TRUE(other.startsWith("Velk Unit · uid " + QString::fromStdString(uid_hex(UID_B))))
        << other.toStdString();
    EXPECT_TRUE(other.endsWith(QString::fromStdString(b_->link_path()))) << other.toStdString();
    EXPECT_EQ(lost.count(), 0);
    EXPECT_EQ(panel().name_label->text(), "Velk Tank");
    EXPECT_EQ(target_line(), "Upload firmware file to Velk Tank · uid …a1a1:")
        << "with two units the firmware window names the one it writes to";
    expect_only_asked_who(*b_);
}

// The unit chosen is the one served, and the one an upload lands on, even
// when the two units trade port names as they restart.
TEST_P(WindowOnUnits, ChoosingAUnitMovesTheWindowAndItsUpload) {
    ASSERT_NO_FATAL_FAILURE(open_on_both());
    const Bytes other = other_than(*chooser().chosen());
    const QString other_name = name_of(other);
    choose(other);
    ASSERT_TRUE(wait_shown(other_name));
    EXPECT_EQ(worker().bound_uid(), other);
    EXPECT_EQ(chooser().combo->currentIndex(), index_of(other));
    EXPECT_EQ(target_line(), QString("Upload firmware file to %1 · uid …%2:")
                                 .arg(other_name, QString::fromStdString(uid_hex(other)).right(4)));

    const Bytes image = velk::testing::sample_image(4096);
    dialogs_->next_file = velk::testing::write_firmware_file(dir_, image);
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    QTest::mouseClick(panel().firmware_window->firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !chooser().combo->isEnabled(); }))
        << "the choice is locked while the upload runs";
    ASSERT_TRUE(wait_until(
        [&] { return dialogs_->has_message("information", "Firmware updated successfully."); },
        60s))
        << (dialogs_->messages.empty() ? "" : dialogs_->messages.front().text.toStdString());
    ASSERT_TRUE(wait_shown(other_name));
    EXPECT_TRUE(chooser().combo->isEnabled());

    const Bytes written = unit_of(other)->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
    const Bytes untouched = unit_of(other_than(other))->state().flash;
    EXPECT_TRUE(
        std::all_of(untouched.begin(), untouched.end(), [](auto byte) { return byte == 0xFF; }));
    EXPECT_EQ(worker().bound_uid(), other);
}

// The chosen unit unplugged: the window waits for it rather than serve the
// other one, and the list keeps it as not attached. Once the hub is empty
// the choice is forgotten, and a unit plugged in alone is served as ever.
TEST_P(WindowOnUnits, TheChoiceOutlastsItsUnitsAbsenceUntilTheHubEmpties) {
    ASSERT_NO_FATAL_FAILURE(open_on_both());
    const Bytes chosen = *chooser().chosen();
    std::unique_ptr<EmulatedDevice>& chosen_unit = unit_of(chosen);
    std::unique_ptr<EmulatedDevice>& other_unit = unit_of(other_than(chosen));
    const QString chosen_name = name_of(chosen);
    const QString other_name = name_of(other_than(chosen));
    ASSERT_TRUE(wait_shown(chosen_name));

    chosen_unit->stop();
    ASSERT_TRUE(wait_until([&] {
        return chooser().combo->currentText().endsWith("not attached") &&
               panel().status_label->text() == "Wait for device...";
    }));
    EXPECT_TRUE(chooser().isVisible());
    EXPECT_EQ(chooser().combo->count(), 2);
    EXPECT_EQ(worker().bound_uid(), chosen);
    EXPECT_EQ(panel().name_label->text(), "n/a");
    expect_only_asked_who(*other_unit);

    chosen_unit->start();
    ASSERT_TRUE(wait_shown(chosen_name));
    ASSERT_TRUE(
        wait_until([&] { return !chooser().combo->currentText().endsWith("not attached"); }));

    chosen_unit->stop();
    other_unit->stop();
    ASSERT_TRUE(wait_until([&] { return !worker().bound_uid().has_value(); }));
    EXPECT_FALSE(chooser().isVisible());

    other_unit->start();
    ASSERT_TRUE(wait_shown(other_name));
    EXPECT_FALSE(chooser().isVisible());
}

// Another unit plugged into an idle port in place of the one there, between
// two looks: the port's name is the same, its occupant is not, so the
// chooser asks it again and offers the new unit instead of the one gone.
class WindowOnSwappedPort : public WindowOnUnits {};

TEST_P(WindowOnSwappedPort, AnIdlePortsNewOccupantIsAskedAndListed) {
    ASSERT_NO_FATAL_FAILURE(open_on_both());
    const Bytes chosen = *chooser().chosen();
    const Bytes idle = other_than(chosen);
    ASSERT_TRUE(wait_shown(name_of(chosen)));
    // No look while the units trade places, as when the swap falls between
    // two of them.
    chooser().set_scan_interval(1h);
    ASSERT_TRUE(wait_until([&] { return !chooser().scanning(); }));
    std::unique_ptr<EmulatedDevice>& idle_unit = unit_of(idle);
    const std::string port = idle_unit->link_path();
    idle_unit.reset();
    const Bytes uid_c(12, 0xc3);
    std::unique_ptr<EmulatedDevice> c;
    velk::testing::start_emulated_device(
        c, velk::testing::quick_unit_options(Role::Tank, port, uid_c));
    chooser().set_scan_interval(100ms);

    ASSERT_TRUE(wait_until([&] { return index_of(uid_c) >= 0 && index_of(idle) < 0; }))
        << "the unit that left is still offered";
    EXPECT_EQ(chooser().combo->count(), 2);
    EXPECT_TRUE(chooser().combo->itemText(index_of(uid_c)).endsWith(QString::fromStdString(port)));
    EXPECT_EQ(worker().bound_uid(), chosen);
    EXPECT_EQ(panel().name_label->text(), name_of(chosen));
    expect_only_asked_who(*c);
    window_.reset();
}

INSTANTIATE_TEST_SUITE_P(Hubs, WindowOnSwappedPort, ::testing::Values(Hub::Plain),
                         [](const auto&) { return std::string("Plain"); });

// The chosen unit away, and the only other port's new occupant still being
// asked by the worker (which looks for its unit on every port whose
// occupant changed) when the chooser looks: no word from that port yet is
// not an empty hub, and the choice stands.
class WindowWhileAPortIsAsked : public WindowOnUnits {};

TEST_P(WindowWhileAPortIsAsked, APortWhoseAnswerIsStillToComeKeepsTheChoice) {
    ASSERT_NO_FATAL_FAILURE(open_on_both());
    // The person's own choice, the one an empty hub forgets.
    const Bytes chosen = other_than(*chooser().chosen());
    const Bytes idle = other_than(chosen);
    choose(chosen);
    ASSERT_TRUE(wait_shown(name_of(chosen)));
    chooser().set_scan_interval(1h);
    ASSERT_TRUE(wait_until([&] { return !chooser().scanning(); }));

    unit_of(chosen)->stop();
    ASSERT_TRUE(wait_until([&] { return panel().status_label->text() == "Wait for device..."; }));
    // The idle unit slow to say its name (within the read timeout), behind
    // its name published anew: a new occupant, asked by whoever looks first.
    std::unique_ptr<EmulatedDevice>& idle_unit = unit_of(idle);
    sim::Faults slow_name;
    slow_name.latency[protocol::COMMAND_GET_NAME] = 700ms;
    idle_unit->set_faults(slow_name);
    const auto count_of = [&](int command) {
        return velk::testing::requests_of(*idle_unit, command);
    };
    const auto names_before = count_of(protocol::COMMAND_GET_NAME);
    const auto versions_before = count_of(protocol::COMMAND_GET_HARDWARE_VERSION);
    sim::publish_link(idle_unit->link_path(), idle_unit->port_path());
    ASSERT_TRUE(wait_until([&] { return count_of(protocol::COMMAND_GET_NAME) > names_before; }))
        << "the worker did not ask the port's new occupant";
    // The chooser looks while the answer is on its way (the hardware
    // version is the probe's last question), and after.
    const auto scans_before = chooser().scans();
    chooser().set_scan_interval(50ms);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(protocol::COMMAND_GET_HARDWARE_VERSION) > versions_before; }));
    const auto scans_during = chooser().scans() - scans_before;
    ASSERT_GT(scans_during, 0U) << "no look while the port was being asked";
    const auto scans_after = chooser().scans();
    ASSERT_TRUE(wait_until([&] { return chooser().scans() >= scans_after + 2; }));

    EXPECT_EQ(worker().bound_uid(), chosen) << "the choice was forgotten with a unit on the hub";
    EXPECT_EQ(panel().name_label->text(), "n/a");
    ASSERT_EQ(chooser().combo->count(), 2);
    EXPECT_TRUE(chooser().combo->itemText(index_of(chosen)).endsWith("not attached"));
    EXPECT_FALSE(chooser().combo->itemText(index_of(idle)).endsWith("not attached"));
}

INSTANTIATE_TEST_SUITE_P(Hubs, WindowWhileAPortIsAsked, ::testing::Values(Hub::Plain),
                         [](const auto&) { return std::string("Plain"); });

INSTANTIATE_TEST_SUITE_P(Hubs, WindowOnUnits,
                         ::testing::Values(Hub::Plain, Hub::LinksSwapOnRestart),
                         [](const auto& info) {
                             return std::string(info.param == Hub::Plain ? "Plain"
                                                                         : "LinksSwapOnRestart");
                         });

}  // namespace
