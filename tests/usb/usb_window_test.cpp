// The service window on a unit it finds by its USB IDs, as a technician's
// window does: shown once it answers, then followed through an upload (the
// hand-off to the bootloader, the write, the return to the application),
// each step a real disconnect and enumeration. Run inside the USB rig's
// guest with the firmware file to upload as its argument.
#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/main_window.h"
#include "gui/recording_dialogs.h"
#include "support/signal_recorder.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: usb_window_test FIRMWARE.velkf\n");
        return 2;
    }
    auto dialogs = std::make_shared<velk::testing::RecordingDialogs>();
    auto window =
        std::make_unique<velk::MainWindow>(std::make_unique<velk::VelkConnect>(), dialogs);
    window->show();
    velk::DeviceWidget& panel = *window->device_widget;
    const auto shown = [&](const QString& name) {
        return panel.name_label->text() == name && panel.reset_button->isEnabled();
    };
    const auto stop = [&](const char* what) {
        std::fprintf(stderr, "%s (status: %s; name: %s; messages: %zu%s%s)\n", what,
                     qPrintable(panel.status_label->text()), qPrintable(panel.name_label->text()),
                     dialogs->messages.size(), dialogs->messages.empty() ? "" : "; last: ",
                     dialogs->messages.empty() ? "" : qPrintable(dialogs->messages.back().text));
        return 1;
    };
    if (!velk::testing::wait_until([&] { return shown("Velk Tank"); }, 60s)) {
        return stop("the window did not find the unit by its USB IDs");
    }
    dialogs->next_file = QString::fromLocal8Bit(argv[1]);
    QTest::mouseClick(panel.firmware_button, Qt::LeftButton);
    velk::FirmwareWidget& firmware = *panel.firmware_window;
    if (!firmware.firmware_button->isEnabled()) {
        return stop("the firmware window refused the file");
    }
    QTest::mouseClick(firmware.firmware_button, Qt::LeftButton);
    if (!velk::testing::wait_until(
            [&] {
                // Any message ends the wait: the success, or an error box.
                return !dialogs->messages.empty();
            },
            120s) ||
        !dialogs->has_message("information", "Firmware updated successfully.")) {
        return stop("the upload did not end in success");
    }
    if (!velk::testing::wait_until([&] { return shown("Velk Tank"); }, 60s)) {
        return stop("the window did not follow the unit back to its application");
    }
    std::printf("uploaded and followed back: %s\n", qPrintable(panel.status_label->text()));
    return 0;
}
