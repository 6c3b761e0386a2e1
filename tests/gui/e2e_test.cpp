// End to end on a real display (xvfb-run): the application's window finds an
// emulated Velk Tank, a firmware file is chosen through the file dialog and
// uploaded, and the window ends connected to the application again.
// Screenshots of both windows are kept as test artifacts.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QTest>

#include <cstdio>
#include <vector>

#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::Role;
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

}  // namespace
