// The station window end to end on a real display (xvfb-run): four emulated
// units on the hub, one slow, one that refuses a block and one unplugged
// mid-write; screenshots of the running station and of the finished one
// (the unplugged unit's tile among them) are kept as test artifacts.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

#include "app/station_window.h"
#include "recording_dialogs.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::wait_until;

namespace {

// Renders the widget into a pixmap and saves it under the artifact folder. The checks are EXPECTs,
// so a failed save marks the test failed but lets the station run go on.
void save_screenshot(QWidget& widget, const QString& name) {
    const QString path = QStringLiteral(VELK_GUI_ARTIFACT_DIR "/") + name;
    const QPixmap shot = widget.grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    std::printf("screenshot: %s\n", qUtf8Printable(path));
}

TEST(StationEndToEnd, FourUnitsOnTheHubRunningAndFinished) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto link = [&](int number) {
        return dir.filePath(QStringLiteral("ttyACM%1").arg(number)).toStdString();
    };
    const auto uid = [](int number) { return Bytes(12, static_cast<std::uint8_t>(0x90 + number)); };
    constexpr int unit_count = 4;
    std::vector<std::unique_ptr<sim::EmulatedDevice>> units(unit_count);
    std::vector<sim::Faults> faults(unit_count);
    faults[1].latency[211] = 8ms;    // slow: still writing for the first screenshot
    faults[2].error_reply[211] = 3;  // refuses its first block
    // Gone after 100 of the image's 384 blocks.
    faults[3].unplug_after_writes = 100;
    for (int number = 0; number < unit_count; ++number) {
        auto options = velk::testing::quick_unit_options(
            number == 1 ? sim::Role::Unit : sim::Role::Tank, link(number), uid(number));
        options.faults = faults[static_cast<std::size_t>(number)];
        velk::testing::start_emulated_device(units[static_cast<std::size_t>(number)],
                                             std::move(options));
    }

    auto dialogs = std::make_shared<velk::testing::RecordingDialogs>();
    {
        StationWindow window(AdapterKind::PlainSerial,
                             fixed_ports({link(0), link(1), link(2), link(3)}), dialogs);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.set_file(StationWindow::Slot::Every,
                        velk::testing::write_firmware_file(dir, velk::testing::sample_image(6144)));
        window.set_record_file(dir.filePath(QStringLiteral("record.jsonl")));
        ASSERT_TRUE(wait_until([&] { return window.start_button->isEnabled(); }, 10s));
        save_screenshot(window, QStringLiteral("velk_station_e2e_setup.png"));
        QTest::mouseClick(window.start_button, Qt::LeftButton);

        const auto state_of = [&](int number) {
            const UnitTile* tile = window.tile(uid(number));
            return tile == nullptr ? std::optional<UnitTile::State>{}
                                   : std::optional<UnitTile::State>{tile->state()};
        };
        // Running: the slow unit is being written while the others have ended.
        ASSERT_TRUE(wait_until(
            [&] {
                const UnitTile* slow = window.tile(uid(1));
                return slow != nullptr && slow->progress_bar->value() >= 20 &&
                       slow->stage_label->text() == upload_stage_text(UploadStage::Write) &&
                       state_of(2) == UnitTile::State::Failed;
            },
            60s));
        save_screenshot(window, QStringLiteral("velk_station_e2e_running.png"));

        ASSERT_TRUE(wait_until([&] { return state_of(1) == UnitTile::State::Passed; }, 60s));
        ASSERT_TRUE(wait_until([&] { return state_of(0) == UnitTile::State::Passed; }, 60s));
        // The unplugged unit keeps its tile, told gone, with where it stopped.
        ASSERT_TRUE(wait_until(
            [&] {
                const UnitTile* gone = window.tile(uid(3));
                return gone != nullptr && gone->is_unplugged();
            },
            30s));
        EXPECT_EQ(state_of(3), UnitTile::State::Failed);
        // With several blocks in flight the replies the unit sent just before
        // it went are lost with it: the tile says where the last reply in
        // stopped, never past the 100 blocks it took (26%), at most a window
        // of 8 short of them.
        const QString gone_text = window.tile(uid(3))->stage_label->text();
        const QRegularExpressionMatch gone_at =
            QRegularExpression(QStringLiteral("^Unplugged at (\\d+)%$")).match(gone_text);
        ASSERT_TRUE(gone_at.hasMatch()) << gone_text.toStdString();
        EXPECT_LE(gone_at.captured(1).toInt(), 100 * 100 / 384);
        EXPECT_GE(gone_at.captured(1).toInt(), (100 - 8) * 100 / 384);
        QTest::mouseClick(window.stop_button, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !window.is_running(); }, 30s));
        EXPECT_EQ(window.tile_count(), 4U);
        EXPECT_TRUE(window.counters_label->text().startsWith(
            QStringLiteral("Passed 2   Failed 2   Up to date 0   Working 0")))
            << window.counters_label->text().toStdString();
        // Every text of every tile lies inside its tile.
        for (int number = 0; number < unit_count; ++number) {
            const UnitTile* tile = window.tile(uid(number));
            ASSERT_NE(tile, nullptr);
            for (const QLabel* text : tile->findChildren<QLabel*>()) {
                if (text->isVisible()) {
                    EXPECT_TRUE(tile->contentsRect().contains(
                        QRect(text->mapTo(tile, QPoint(0, 0)), text->size())))
                        << text->text().toStdString();
                }
            }
        }
        save_screenshot(window, QStringLiteral("velk_station_e2e_finished.png"));
    }
    units.clear();
}

}  // namespace
