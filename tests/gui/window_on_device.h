// The real main window on an emulated device over a pseudo-terminal, with the
// dialogs replaced by a recorder.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/common.h"
#include "recording_dialogs.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"

namespace velk::testing {

// An image that looks like code rather than a fill pattern.
inline Bytes sample_image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 13 + i / 253) & 0xFF);
    }
    return image;
}

// The image packed as a firmware file in `dir`; its path.
inline QString write_firmware_file(const QTemporaryDir& dir, const Bytes& image,
                                   const QString& name = "firmware.velkf") {
    const Bytes file = pack_firmware(image);
    const QString path = dir.filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
    return path;
}

class WindowOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        link = dir.filePath(QStringLiteral("velk-port")).toStdString();
        dialogs = std::make_shared<RecordingDialogs>();
    }

    // The window goes first: its worker must stop before the device does.
    void TearDown() override {
        window.reset();
        device.reset();
    }

    void start_device(sim::Role role = sim::Role::Tank, sim::Faults faults = {}) {
        start_emulated_device(device, quick_sim_options(role, link, std::move(faults)));
    }

    void open_window() {
        window = std::make_unique<MainWindow>(
            std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports({link})), dialogs);
        window->show();
    }

    DeviceWidget& panel() { return *window->device_widget; }
    FirmwareWidget& firmware() { return *panel().firmware_window; }

    // The panel shows this device as connected and ready for commands.
    bool wait_shown(const QString& name,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        return wait_until(
            [&] { return panel().name_label->text() == name && panel().reset_button->isEnabled(); },
            deadline);
    }

    // The window on a device started with `options`, shown as connected,
    // with `file` chosen in its firmware window. The worker's upload results
    // gather in upload_results, delivered queued on this thread after the
    // messages emitted before them: once one is there, every message of its
    // upload is too. False when the device was never shown.
    bool choose_file_on_device(sim::SimOptions options, const QString& file) {
        start_emulated_device(device, std::move(options));
        open_window();
        if (!wait_shown("Velk Tank")) {
            return false;
        }
        QObject::connect(window->device_worker->signals(),
                         &DeviceWorkerSignals::upload_firmware_result, &results_receiver,
                         [this](const UploadResult& result) { upload_results.push_back(result); });
        dialogs->next_file = file;
        QTest::mouseClick(panel().firmware_button, Qt::LeftButton);
        return true;
    }

    int requests_of(int command) const {
        const auto all = device->requests();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }

    QString write_firmware(const Bytes& image, const QString& name = "firmware.velkf") {
        return write_firmware_file(dir, image, name);
    }

    QTemporaryDir dir;
    std::string link;
    std::shared_ptr<RecordingDialogs> dialogs;
    std::unique_ptr<sim::EmulatedDevice> device;
    std::unique_ptr<MainWindow> window;
    std::vector<UploadResult> upload_results;
    QObject results_receiver;
};

}  // namespace velk::testing
