// The main window against the emulated device: what the person at the bench
// sees while connecting, resetting, switching to the bootloader and back,
// unplugging, and when an upload fails.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include "connect/output.h"
#include "support/log_capture.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::Role;
using velk::testing::LogCapture;
using velk::testing::sample_image;
using velk::testing::wait_until;

namespace {

// With the switch set, the success says where the device stays.
const QString KEPT_IN_BOOTLOADER_SUCCESS = QStringLiteral(
    "Firmware updated successfully. The device stays in its bootloader while the switch is set.");

class WindowDeviceTest : public velk::testing::WindowOnDevice {};

TEST_F(WindowDeviceTest, ShowsTheConnectedTank) {
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(panel().status_label->text(), "Connected");
    EXPECT_EQ(panel().soft_version_label->text(), "1.2.3");
    EXPECT_EQ(panel().hard_version_label->text(), "5.1.0.10");
    EXPECT_TRUE(panel().firmware_button->isEnabled());
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(WindowDeviceTest, BootloaderSwitchKeepsTheDeviceThereAndLetsItGo) {
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));

    QTest::mouseClick(panel().bootloader_check, Qt::LeftButton);
    // At once, before the device has restarted.
    EXPECT_FALSE(panel().reset_button->isEnabled());
    EXPECT_FALSE(panel().firmware_button->isEnabled());
    EXPECT_EQ(panel().name_label->text(), "n/a");

    ASSERT_TRUE(wait_shown("Velk Bootloader"));
    EXPECT_EQ(device->role(), Role::Bootloader);
    EXPECT_EQ(panel().soft_version_label->text(), "0.9.1");
    EXPECT_EQ(panel().hard_version_label->text(), "n/a");
    EXPECT_EQ(requests_of(200), 1) << "the bootloader is confirmed";

    QTest::mouseClick(panel().bootloader_check, Qt::LeftButton);
    EXPECT_FALSE(panel().reset_button->isEnabled());
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(device->role(), Role::Tank);
    EXPECT_EQ(panel().hard_version_label->text(), "5.1.0.10");
    EXPECT_GE(requests_of(201), 1) << "the bootloader is sent on to the application";
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(WindowDeviceTest, ResetButtonRestartsTheDeviceAndItComesBack) {
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));
    QSignalSpy disconnected(window->device_worker->signals(), &DeviceWorkerSignals::disconnected);

    QTest::mouseClick(panel().reset_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return panel().name_label->text() == "n/a"; }));
    EXPECT_FALSE(panel().reset_button->isEnabled());
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(requests_of(5), 1);
    EXPECT_GE(disconnected.count(), 1);
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(WindowDeviceTest, UnpluggedDeviceShowsNaThenWaitForDevice) {
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));

    device->stop();
    ASSERT_TRUE(wait_until([&] { return panel().status_label->text() == "Wait for device..."; }));
    EXPECT_EQ(panel().name_label->text(), "n/a");
    EXPECT_EQ(panel().soft_version_label->text(), "n/a");
    EXPECT_FALSE(panel().reset_button->isEnabled());
    EXPECT_FALSE(panel().firmware_button->isEnabled());
}

// The window told to serve a port where nothing is says so, in the window
// and once in the log, until the device comes; then the port and the UID
// show which device it serves, with one device too.
TEST_F(WindowDeviceTest, AServedPortWithNothingThereIsNamedUntilTheDeviceComes) {
    const LogCapture log;
    open_window();
    const QString path = QString::fromStdString(link);
    panel().serve_ports({path});
    const auto port_shown = [&] {
        QString shown = panel().port_label->text();
        shown.remove(QChar(0x200b));  // where the path may wrap
        return shown;
    };
    EXPECT_EQ(port_shown(), QStringLiteral("nothing at %1 yet").arg(path));
    ASSERT_TRUE(wait_until(
        [&] { return panel().status_label->text() == QStringLiteral("Wait for device..."); }));
    Q_EMIT window->device_worker->signals()->status(QStringLiteral("Wait for device..."));
    EXPECT_EQ(port_shown(), QStringLiteral("nothing at %1 yet").arg(path));
    const std::string logged = "nothing at " + link + " yet";
    const auto infos = log.texts(spdlog::level::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), logged), 1);

    start_device(Role::Tank);
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(port_shown(), path);
    EXPECT_EQ(panel().uid_label->text(), QString::fromStdString(to_hex(device->state().uid)));

    // Gone again: waited for once more, and said so once more.
    device.reset();
    ASSERT_TRUE(wait_until(
        [&] { return port_shown() == QStringLiteral("nothing at %1 yet").arg(path); }, 10s));
    EXPECT_EQ(panel().uid_label->text(), QStringLiteral("n/a"));
    const auto later = log.texts(spdlog::level::info);
    EXPECT_EQ(std::count(later.begin(), later.end(), logged), 2);
}

// A refused block write ends the upload with an error box naming the code.
// The worker keeps the device in its bootloader, and the switch says so
// without a reset of its own; clearing it once lets the device go.
TEST_F(WindowDeviceTest, DeviceErrorDuringUploadShowsAnErrorBox) {
    sim::Faults faults;
    faults.error_reply[211] = 9;
    start_device(Role::Tank, faults);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));

    dialogs->next_file = write_firmware(sample_image(256));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(firmware().isVisible());
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);

    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 30s));
    const auto& message = dialogs->messages.front();
    EXPECT_EQ(message.kind, "critical");
    EXPECT_EQ(message.title, "Error");
    // The described text first, the refusal said once; then where it
    // stopped, the state and the next step, as `velk flash` says them. The
    // first block refused is no sign of an image too large for the flash.
    EXPECT_EQ(message.text,
              "Received error from device, code: 9\n\nWrite failed at 0x000000 (0%): the device "
              "refused the block. The device is in its bootloader without a complete "
              "application; upload again.");
    EXPECT_FALSE(dialogs->has_message("information", "Firmware updated successfully."));
    // The window is ready for another go, its bar not left half way.
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
    EXPECT_EQ(firmware().progress_widget->value(), 0);
    EXPECT_EQ(firmware().progress_label->text(), "");
    ASSERT_TRUE(wait_until([&] { return panel().bootloader_check->isChecked(); }));
    ASSERT_TRUE(wait_shown("Velk Bootloader"));
    EXPECT_EQ(requests_of(5), 1) << "the box followed the worker without a reset";

    QTest::mouseClick(panel().bootloader_check, Qt::LeftButton);
    EXPECT_FALSE(panel().bootloader_check->isChecked());
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(requests_of(5), 2) << "one flip, one reset";
}

// The chosen file's check is on show before the upload, the write stage
// says its rate and the time left under the bar, and the line goes once the
// write is over.
TEST_F(WindowDeviceTest, UploadShowsTheFileCheckAndTheWriteRate) {
    sim::Faults faults;
    faults.latency[211] = 2ms;  // long enough a write for the window to follow
    start_device(Role::Tank, faults);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));

    dialogs->next_file = write_firmware(sample_image(8192));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    EXPECT_TRUE(firmware().check_label->text().contains("512 blocks"))
        << firmware().check_label->text().toStdString();
    ASSERT_TRUE(firmware().firmware_button->isEnabled());
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);

    ASSERT_TRUE(wait_until([&] { return !firmware().rate_label->text().isEmpty(); }, 30s))
        << firmware().progress_label->text().toStdString() << " "
        << (dialogs->messages.empty() ? "" : dialogs->messages.front().text.toStdString());
    const QString rate = firmware().rate_label->text();
    EXPECT_TRUE(rate.startsWith("Writing at ") && rate.endsWith(" left")) << rate.toStdString();
    EXPECT_EQ(firmware().progress_label->text(), DeviceWorker::PROGRESS_WRITE_FLASH);
    ASSERT_TRUE(wait_until(
        [&] { return dialogs->has_message("information", "Firmware updated successfully."); },
        30s));
    ASSERT_TRUE(wait_until(
        [&] { return firmware().progress_label->text() == DeviceWorker::PROGRESS_FIRMWARE_DONE; }));
    EXPECT_EQ(firmware().rate_label->text(), "");
}

// Cancel stops the upload in the middle of the write: one message says
// where and what now, the device is shown in its bootloader with the switch
// on, and a second click on Upload finishes the job.
TEST_F(WindowDeviceTest, CancelStopsTheUploadAndLeavesTheBootloaderShown) {
    sim::Faults faults;
    faults.latency[211] = 10ms;
    start_device(Role::Tank, faults);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_FALSE(firmware().cancel_button->isEnabled());

    dialogs->next_file = write_firmware(sample_image(16 * 1024));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] {
            return firmware().progress_label->text() == DeviceWorker::PROGRESS_WRITE_FLASH &&
                   firmware().progress_widget->value() > 0;
        },
        30s));
    ASSERT_TRUE(firmware().cancel_button->isEnabled());
    QTest::mouseClick(firmware().cancel_button, Qt::LeftButton);
    EXPECT_FALSE(firmware().cancel_button->isEnabled());

    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 30s));
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages.front().kind, "information");
    // Where it stopped and how far it had come; a half-written application
    // is not to be started, so the advice is to upload again.
    const QRegularExpression cancelled(
        "^Upload cancelled at 0x([0-9a-f]{6}) \\((\\d+)%\\): "
        "the device is in its bootloader without a complete application; upload again\\.$");
    const QRegularExpressionMatch said = cancelled.match(dialogs->messages.front().text);
    ASSERT_TRUE(said.hasMatch()) << dialogs->messages.front().text.toStdString();
    EXPECT_EQ(said.captured(2).toInt(),
              progress_percent(said.captured(1).toULongLong(nullptr, 16), 16 * 1024));
    ASSERT_TRUE(wait_until([&] { return panel().bootloader_check->isChecked(); }));
    ASSERT_TRUE(wait_shown("Velk Bootloader"));
    EXPECT_EQ(device->role(), Role::Bootloader);
    EXPECT_LT(firmware().progress_widget->value(), 100);
    EXPECT_EQ(requests_of(212), 0);

    device->set_faults({});
    ASSERT_TRUE(wait_until([&] { return firmware().firmware_button->isEnabled(); }));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] { return dialogs->has_message("information", KEPT_IN_BOOTLOADER_SUCCESS); }, 30s));
    EXPECT_EQ(dialogs->messages.size(), 2U);
    EXPECT_FALSE(firmware().cancel_button->isEnabled());
}

// One lost echo reply does not leave the panel showing "n/a" beside a
// "Connected" status: the device is found and shown again.
TEST_F(WindowDeviceTest, PanelComesBackAfterALostEchoReply) {
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Tank"));
    QSignalSpy lost(window->device_worker->signals(), &DeviceWorkerSignals::disconnected);
    QSignalSpy shown(window->device_worker->signals(), &DeviceWorkerSignals::info);
    sim::Faults faults;
    faults.silent_first[0] = 1;
    device->set_faults(faults);
    ASSERT_TRUE(wait_until([&] { return lost.count() >= 1 && shown.count() >= 1; }, 5s));
    ASSERT_TRUE(wait_shown("Velk Tank", 5s));
    EXPECT_EQ(panel().status_label->text(), "Connected");
    EXPECT_TRUE(panel().firmware_button->isEnabled());
}

// A device whose application does not start is kept in its bootloader and
// can be rescued from the window: the switch shows it, Upload is enabled.
TEST_F(WindowDeviceTest, DeviceWithoutAWorkingApplicationCanBeRescued) {
    sim::Faults faults;
    faults.no_valid_application = true;
    start_device(Role::Bootloader, faults);
    open_window();
    ASSERT_TRUE(wait_shown("Velk Bootloader"));
    EXPECT_TRUE(panel().bootloader_check->isChecked());
    EXPECT_TRUE(panel().firmware_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }));
    EXPECT_EQ(dialogs->messages.front().kind, "information");
    EXPECT_TRUE(dialogs->messages.front().text.contains("application does not start"));

    device->set_faults({});
    dialogs->next_file = write_firmware(sample_image(256));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] { return dialogs->has_message("information", KEPT_IN_BOOTLOADER_SUCCESS); }, 30s));
    // The switch was set by the worker, not by the user: it stays in the
    // bootloader until the user clears it.
    EXPECT_TRUE(panel().bootloader_check->isChecked());
}

// The only Velk port cannot be opened: the status line says why and what to
// do, instead of "Wait for device..." as if nothing were there.
TEST_F(WindowDeviceTest, StatusLineNamesAPortThatCannotBeOpened) {
    QFile plain(QString::fromStdString(link));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    open_window();
    ASSERT_TRUE(wait_until([&] {
        return panel().status_label->text().startsWith("Cannot open the device's port: ");
    })) << panel().status_label->text().toStdString();
    EXPECT_TRUE(panel().status_label->text().contains("not a serial port"));
    EXPECT_FALSE(panel().reset_button->isEnabled());

    // Once nothing is there any more, the reason goes with it.
    ASSERT_TRUE(plain.remove());
    ASSERT_TRUE(wait_until([&] { return panel().status_label->text() == "Wait for device..."; }))
        << panel().status_label->text().toStdString();
}

}  // namespace
