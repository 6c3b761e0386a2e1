// End to end on a real display (xvfb-run): the application's window finds an
// emulated Velk Tank, a firmware file is chosen through the file dialog and
// uploaded, and the window ends connected to the application again.
// Screenshots of both windows are kept as test artifacts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <algorithm>

#include <cstdio>
#include <vector>

#include "shown_whole.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::Role;
using velk::testing::RecordingDialogs;
using velk::testing::sample_image;
using velk::testing::wait_until;

namespace {

class EndToEndTest : public velk::testing::WindowOnDevice {
protected:
    // Saved next to the test binary, where the build's artifacts live.
    static QString save_screenshot(QWidget& widget, const QString& name) {
        const QString path = QStringLiteral(VELK_GUI_ARTIFACT_DIR "/") + name;
        const QPixmap shot = widget.grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
        std::printf("screenshot: %s\n", qUtf8Printable(path));
        return path;
    }

    // The firmware window with, beside it, the message box it asked for, as
    // the window's dialogs draw it (the recorded stand-in shows none).
    void save_with_message(const RecordingDialogs::Message& message, const QString& name) {
        QMessageBox box(
            message.kind == "critical" ? QMessageBox::Critical : QMessageBox::Information,
            message.title, message.text, QMessageBox::Ok, &firmware());
        box.setTextFormat(Qt::PlainText);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        const QPixmap window_shot = firmware().grab();
        const QPixmap box_shot = box.grab();
        box.close();
        ASSERT_FALSE(window_shot.isNull());
        ASSERT_FALSE(box_shot.isNull());
        constexpr int gap = 16;
        QPixmap both(window_shot.width() + gap + box_shot.width(),
                     std::max(window_shot.height(), box_shot.height()));
        both.fill(Qt::darkGray);
        QPainter painter(&both);
        painter.drawPixmap(0, 0, window_shot);
        painter.drawPixmap(window_shot.width() + gap, 0, box_shot);
        painter.end();
        const QString path = QStringLiteral(VELK_GUI_ARTIFACT_DIR "/") + name;
        EXPECT_TRUE(both.save(path)) << path.toStdString();
        EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
        std::printf("screenshot: %s\n", qUtf8Printable(path));
    }
};

TEST_F(EndToEndTest, UploadFirmwareThroughTheWindow) {
    // A real display, not the offscreen stand-in.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_shown("Velk Tank"));
    EXPECT_EQ(panel().status_label->text(), "Connected");
    EXPECT_EQ(panel().soft_version_label->text(), "1.2.3");
    EXPECT_EQ(panel().hard_version_label->text(), "5.1.0.10");

    // What the progress window showed at each step of the upload.
    std::vector<std::pair<QString, int>> shown;
    QObject::connect(window->device_worker->signals(),
                     &DeviceWorkerSignals::upload_firmware_progress, &firmware(),
                     [&](const QString&, int) {
                         shown.emplace_back(firmware().progress_label->text(),
                                            firmware().progress_widget->value());
                     });

    const Bytes image = sample_image(4096);
    dialogs->next_file = write_firmware(image);
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    EXPECT_EQ(firmware().firmware_label->text(), dialogs->next_file);
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_FALSE(firmware().firmware_button->isEnabled());

    ASSERT_TRUE(wait_until(
        [&] { return dialogs->has_message("information", "Firmware updated successfully."); },
        60s));
    // Back in the application: bootloader reset, sent on, found again.
    ASSERT_TRUE(wait_shown("Velk Tank", 30s));
    EXPECT_EQ(device->role(), Role::Tank);
    EXPECT_EQ(panel().status_label->text(), "Connected");
    EXPECT_EQ(panel().hard_version_label->text(), "5.1.0.10");
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages[0].title, "Info");

    const Bytes flash = device->state().flash;
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(requests_of(5), 2) << "into the bootloader and back";

    EXPECT_EQ(firmware().progress_label->text(), "Upload done");
    EXPECT_EQ(firmware().progress_widget->value(), 100);
    // Ready for another go with the same file.
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
    // 0, 33, 66 to the bootloader; erase; rising write percentages below 100;
    // check; done.
    ASSERT_GE(shown.size(), 8U);
    const std::vector<std::pair<QString, int>> head = {{"Activate Bootloader...", 0},
                                                       {"Activate Bootloader...", 33},
                                                       {"Activate Bootloader...", 66},
                                                       {"Erase memory...", 0},
                                                       {"Write firmware...", 0}};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), shown.begin()));
    EXPECT_EQ(shown[shown.size() - 2], (std::pair<QString, int>{"Check firmware...", 0}));
    EXPECT_EQ(shown.back(), (std::pair<QString, int>{"Upload done", 100}));
    int previous = 0;
    for (std::size_t i = head.size(); i + 2 < shown.size(); ++i) {
        EXPECT_EQ(shown[i].first, "Write firmware...");
        EXPECT_GT(shown[i].second, previous);
        EXPECT_LT(shown[i].second, 100);
        previous = shown[i].second;
    }

    save_screenshot(*window, QStringLiteral("velk_app_e2e_main.png"));
    save_screenshot(firmware(), QStringLiteral("velk_app_e2e_firmware.png"));
}

// A block the device refuses: the window's box gives the reason in its own
// words and the shared ones, and the window is ready for another go.
TEST_F(EndToEndTest, FailedUploadShowsItsReasonAndLeavesTheWindowReady) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    sim::Faults faults;
    faults.error_reply[211] = 3;
    start_device(Role::Tank, faults);
    open_window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_shown("Velk Tank"));

    dialogs->next_file = write_firmware(sample_image(4096));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 60s));
    const RecordingDialogs::Message message = dialogs->messages.front();
    EXPECT_EQ(message.kind, "critical");
    EXPECT_TRUE(message.text.startsWith("Received error from device, code: 3\n\n"))
        << message.text.toStdString();
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
    EXPECT_EQ(firmware().progress_widget->value(), 0);
    save_with_message(message, QStringLiteral("velk_app_e2e_firmware_failed.png"));
}

// The firmware window shows its texts whole.
void expect_firmware_window_whole(FirmwareWidget& window, const char* where) {
    velk::testing::expect_shown_whole(
        window, {window.target_label, window.firmware_label, window.check_label}, where);
}

// A file the check refuses, chosen through the window on a real display:
// its check reads whole at the window's default size and at its smallest,
// and it is not offered for upload.
TEST_F(EndToEndTest, ARefusedFileIsShownWholeAndNotOffered) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_shown("Velk Tank"));

    const QString path = write_firmware(
        sample_image(4096),
        QStringLiteral("tank_application_from_the_build_server_v1.2.3_release_candidate.velkf"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(4);
        file.write("\x00\x11\x22\x33", 4);  // a header digest of another image
    }
    dialogs->next_file = path;
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    EXPECT_TRUE(firmware().check_label->text().contains("does not match"))
        << firmware().check_label->text().toStdString();
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    expect_firmware_window_whole(firmware(), "default size");
    save_screenshot(firmware(), QStringLiteral("velk_app_e2e_firmware_refused.png"));
    firmware().resize(firmware().minimumSize());
    expect_firmware_window_whole(firmware(), "smallest size");
    save_screenshot(firmware(), QStringLiteral("velk_app_e2e_firmware_refused_smallest.png"));
}

// Cancel in the middle of the write: the message says where, how far and
// that the next step is another upload; a screenshot of the window with it.
TEST_F(EndToEndTest, ACancelledUploadSaysHowFarItCameAndToUploadAgain) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    sim::Faults faults;
    faults.latency[211] = 5ms;
    start_device(Role::Tank, faults);
    open_window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_shown("Velk Tank"));

    dialogs->next_file = write_firmware(sample_image(16 * 1024));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] {
            return firmware().progress_label->text() == DeviceWorker::PROGRESS_WRITE_FLASH &&
                   firmware().progress_widget->value() >= 20;
        },
        60s));
    QTest::mouseClick(firmware().cancel_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 30s));
    const RecordingDialogs::Message message = dialogs->messages.front();
    EXPECT_EQ(message.kind, "information");
    EXPECT_TRUE(message.text.startsWith("Upload cancelled at 0x")) << message.text.toStdString();
    EXPECT_TRUE(
        message.text.contains("%): the device is in its bootloader without a complete "
                              "application; upload again."))
        << message.text.toStdString();
    EXPECT_FALSE(message.text.contains("clear the bootloader switch"))
        << message.text.toStdString();
    ASSERT_TRUE(wait_until([&] { return firmware().firmware_button->isEnabled(); }, 30s));
    expect_firmware_window_whole(firmware(), "after the cancel");
    save_with_message(message, QStringLiteral("velk_app_e2e_firmware_cancelled.png"));
}

// With the bootloader switch set, a good upload says so and where the device
// stays.
TEST_F(EndToEndTest, UploadWithTheSwitchSetSaysTheDeviceStaysInItsBootloader) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    start_device(Role::Tank);
    open_window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_shown("Velk Tank"));
    QTest::mouseClick(panel().bootloader_check, Qt::LeftButton);
    ASSERT_TRUE(wait_shown("Velk Bootloader"));

    dialogs->next_file = write_firmware(sample_image(4096));
    QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->messages.empty(); }, 60s));
    const RecordingDialogs::Message message = dialogs->messages.front();
    EXPECT_EQ(message.kind, "information");
    EXPECT_TRUE(message.text.startsWith("Firmware updated successfully."))
        << message.text.toStdString();
    EXPECT_TRUE(message.text.contains("stays in its bootloader while the switch is set"))
        << message.text.toStdString();
    ASSERT_TRUE(wait_shown("Velk Bootloader"));
    EXPECT_TRUE(panel().bootloader_check->isChecked());
    EXPECT_EQ(device->role(), Role::Bootloader);
    save_with_message(message, QStringLiteral("velk_app_e2e_firmware_bootloader.png"));
}

}  // namespace
