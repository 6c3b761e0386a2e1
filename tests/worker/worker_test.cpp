// The worker against the emulated device over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <mutex>

#include "connect/firmware_file.h"
#include "connect/frame.h"
#include "connect/output.h"
#include "service/device_worker.h"
#include "sim/device_model.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/log_capture.h"
#include "support/scripted_adapter.h"
#include "support/signal_recorder.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::EmulatedDevice;
using velk::sim::Role;
using velk::testing::LogCapture;
using velk::testing::SignalRecorder;
using velk::testing::wait_until;

namespace {

Bytes sample_image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return image;
}

// Writes `file` as "firmware.velkf" in `dir`; returns its path.
QString write_raw_file(const QTemporaryDir& dir, const Bytes& file) {
    const QString path = dir.filePath("firmware.velkf");
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
    return path;
}

// Packs `image` into "firmware.velkf" in `dir`; returns its path.
QString write_firmware_file(const QTemporaryDir& dir, const Bytes& image) {
    return write_raw_file(dir, pack_firmware(image));
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        link_ = dir_.filePath("velk-port").toStdString();
    }

    void TearDown() override { stop_worker(); }

    void start_device(Role role, sim::Faults faults = {}) {
        velk::testing::start_emulated_device(
            device_, velk::testing::quick_sim_options(role, link_, std::move(faults)));
    }

    void start_worker() {
        worker_ = std::make_unique<DeviceWorker>(
            std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports({link_})));
        worker_->set_block_progress([](int) {});
        recorder_ = std::make_unique<SignalRecorder>(worker_->signals());
    }

    // The typed result of the only upload so far.
    UploadResult only_result() const {
        const auto results = recorder_->results();
        EXPECT_EQ(results.size(), 1U);
        return results.empty() ? UploadResult{} : results.front();
    }

    void run_worker() { pool_.start(worker_.get()); }

    // The device's next echo request goes unanswered.
    void leave_the_next_echo_unanswered() {
        sim::Faults faults;
        faults.silent_first[0] = 1;
        device_->set_faults(faults);
    }

    // A device in its bootloader, kept there by the switch and connected.
    void connect_kept_bootloader(sim::Faults faults = {}) {
        start_device(Role::Bootloader, std::move(faults));
        start_worker();
        worker_->activate_bootloader(true);
        run_worker();
        ASSERT_TRUE(wait_event("connected"));
    }

    void stop_worker() {
        if (worker_) {
            worker_->stop();
            EXPECT_TRUE(pool_.waitForDone(10000)) << "worker did not return after stop()";
        }
    }

    bool wait_event(const QString& event, int times = 1, std::chrono::milliseconds deadline = 20s) {
        return wait_until([&] { return recorder_->count(event) >= times; }, deadline);
    }

    std::string write_firmware(const Bytes& image) {
        return write_firmware_file(dir_, image).toStdString();
    }

    // The device handles requests in order: once an echo sent after the
    // upload has reached it, so has anything the upload sent before.
    void wait_for_the_next_echo() {
        const int echoes = requests_of(0);
        ASSERT_TRUE(wait_until([&] { return requests_of(0) > echoes; }, 10s));
    }

    int requests_of(int command) const {
        const auto all = device_->requests();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }

    QTemporaryDir dir_;
    std::string link_;
    std::unique_ptr<EmulatedDevice> device_;
    QThreadPool pool_;
    std::unique_ptr<DeviceWorker> worker_;
    std::unique_ptr<SignalRecorder> recorder_;
};

TEST_F(WorkerTest, WithoutDeviceOnlyWaitsOnceASecond) {
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("status:Wait for device...", 3, 10s));
    stop_worker();
    for (const auto& event : recorder_->events()) {
        EXPECT_EQ(event, "status:Wait for device...");
    }
}

TEST_F(WorkerTest, BootloaderWithFlagClearIsSentToTheApplication) {
    sim::Faults faults;
    faults.no_valid_application = true;  // so it keeps coming back as the bootloader
    start_device(Role::Bootloader, faults);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_until([&] { return requests_of(201) >= 2; }));
    stop_worker();
    const auto requests = device_->requests();
    ASSERT_GE(requests.size(), 2U);
    EXPECT_EQ(requests[0], 1);
    EXPECT_EQ(requests[1], 201);
    EXPECT_EQ(requests_of(0), 0) << "no echo for a bootloader being sent on";
    EXPECT_EQ(recorder_->count("connected"), 0);
}

TEST_F(WorkerTest, BootloaderWithFlagSetIsConfirmedAndShownWithoutHardwareVersion) {
    start_device(Role::Bootloader);
    start_worker();
    worker_->activate_bootloader(true);
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Bootloader"));
    const auto requests = device_->requests();
    ASSERT_GE(requests.size(), 5U);
    EXPECT_EQ(std::vector<int>(requests.begin(), requests.begin() + 5),
              (std::vector<int>{1, 200, 1, 2, 3}));
    const auto infos = recorder_->infos();
    ASSERT_EQ(infos.size(), 1U);
    const DeviceInfo& info = infos.front();
    EXPECT_EQ(info.keys(), (QList<QString>{"name", "soft_version", "uid"}));
    EXPECT_EQ(info.value("uid").size(), 24);
    const QStringList events = recorder_->events();
    EXPECT_TRUE(events.indexOf("status:Connected") < events.indexOf("connected"));
    EXPECT_EQ(device_->role(), Role::Bootloader);
}

TEST_F(WorkerTest, ApplicationInfoHasAllFourValues) {
    start_device(Role::Tank);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    const DeviceInfo info = recorder_->infos().front();
    const auto state = device_->state();
    EXPECT_EQ(info.value("soft_version"), QStringLiteral("%1.%2.%3")
                                              .arg(state.app_soft_version[0])
                                              .arg(state.app_soft_version[1])
                                              .arg(state.app_soft_version[2]));
    EXPECT_EQ(info.value("hard_version"), QStringLiteral("%1.%2.%3.%4")
                                              .arg(state.hard_version[0])
                                              .arg(state.hard_version[1])
                                              .arg(state.hard_version[2])
                                              .arg(state.hard_version[3]));
    EXPECT_EQ(info.value("uid"), QString::fromStdString(to_hex(state.uid)));
    // The link stays alive with echoes.
    ASSERT_TRUE(wait_until([&] { return requests_of(0) >= 2; }));
}

TEST_F(WorkerTest, ResetQueuedWithoutDeviceRunsAfterTheNextConnection) {
    start_worker();
    worker_->add_command(DeviceWorker::COMMAND_RESET);
    run_worker();
    ASSERT_TRUE(wait_event("status:Wait for device..."));
    start_device(Role::Tank);
    ASSERT_TRUE(wait_until([&] { return requests_of(5) == 1; }));
    ASSERT_TRUE(wait_event("disconnected"));
    // The device comes back through its bootloader and is connected again.
    ASSERT_TRUE(wait_event("connected", 2));
    EXPECT_EQ(device_->role(), Role::Tank);
}

// One lost echo reply: the link is closed and searched again, so the device
// that still answers is announced anew instead of being shown as gone while
// the status line says "Connected".
TEST_F(WorkerTest, AfterALostEchoReplyTheDeviceIsFoundAndAnnouncedAgain) {
    start_device(Role::Tank);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    leave_the_next_echo_unanswered();
    ASSERT_TRUE(wait_event("disconnected"));
    ASSERT_TRUE(wait_event("info:Velk Tank", 2, 5s))
        << recorder_->events().join('\n').toStdString();
    const QStringList events = recorder_->events();
    const auto lost = events.indexOf("disconnected");
    EXPECT_EQ(events.mid(lost + 1),
              (QStringList{"status:Connected", "connected", "info:Velk Tank"}));
    // Usable again: a queued reset is carried out.
    worker_->add_command(QueuedCommand::reset());
    EXPECT_TRUE(wait_until([&] { return requests_of(5) == 1; }, 5s));
}

// The switch flipped while the echo goes unanswered: the link fails and is
// made again before the reset could be sent. The reset still belongs to the
// device, which must not go on running its application while the switch and
// the flag say "bootloader".
TEST_F(WorkerTest, SwitchFlippedAsTheLinkFailsStillSendsTheDeviceToItsBootloader) {
    start_device(Role::Tank);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    const int echoes = requests_of(0);
    leave_the_next_echo_unanswered();
    // The unanswered echo has reached the device: the worker waits for its
    // reply, the link still open.
    ASSERT_TRUE(wait_until([&] { return requests_of(0) > echoes; }, 10s));
    worker_->activate_bootloader(true);
    ASSERT_TRUE(wait_until([&] { return recorder_->count("info:Velk Bootloader") == 1; }, 15s))
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(device_->role(), Role::Bootloader);
    EXPECT_EQ(requests_of(5), 1) << "one reset, for one flip";
    EXPECT_TRUE(worker_->bootloader_flag());
}

// A device that stops answering altogether is shown as searched for, not
// as connected; when it answers again it is announced again, and an upload
// queued meanwhile runs after the reconnection.
TEST_F(WorkerTest, SilentDeviceIsSearchedForAndAQueuedUploadRunsAfterItAnswers) {
    start_device(Role::Tank);
    const Bytes image = sample_image(512);
    const std::string path = write_firmware(image);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    sim::Faults faults;
    faults.silent_first[0] = 1;
    faults.silent_first[1] = 2;  // the next two searches go unanswered
    device_->set_faults(faults);
    ASSERT_TRUE(wait_event("disconnected"));
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_event("status:Wait for device...", 1, 10s));
    ASSERT_TRUE(wait_event("done", 1, 60s)) << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(only_result().outcome, UploadResult::Outcome::Verified);
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// A reply that breaks the rules while the device is being connected says
// what the device sent, once, and the device is not shown as connected.
TEST_F(WorkerTest, BrokenReplyAtConnectTimeIsReportedOnce) {
    sim::Faults faults;
    faults.truncate_reply = 3;  // the software version
    start_device(Role::Tank, faults);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_until([&] { return requests_of(3) >= 3; }, 15s));
    const QStringList errors = recorder_->events().filter("error:");
    ASSERT_EQ(errors.size(), 1) << recorder_->events().join('\n').toStdString();
    EXPECT_TRUE(errors.front().contains("broken reply")) << errors.front().toStdString();
    EXPECT_TRUE(errors.front().contains("cut short")) << errors.front().toStdString();
    EXPECT_EQ(recorder_->count("connected"), 0);
}

// A reply to another request while the device is being connected closes
// the link and the search goes on, as for any link failure then: the device
// is never served unannounced (no echo, no queued command), and it is
// announced once it answers properly.
TEST_F(WorkerTest, WrongCommandReplyAtConnectTimeClosesTheLinkAndSearchesAgain) {
    sim::Faults faults;
    faults.wrong_command[3] = 4;  // the software version, answered as the hardware version
    start_device(Role::Tank, faults);
    start_worker();
    worker_->add_command(QueuedCommand::reset());
    run_worker();
    ASSERT_TRUE(wait_until([&] { return requests_of(3) >= 3; }, 15s))
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(requests_of(0), 0) << "an unannounced device was echoed to";
    EXPECT_EQ(requests_of(5), 0) << "a queued reset ran on an unannounced device";
    EXPECT_EQ(recorder_->count("connected"), 0);
    EXPECT_GE(requests_of(1), 3) << "the device was not searched for again";

    device_->set_faults({});
    ASSERT_TRUE(wait_event("info:Velk Tank", 1, 10s))
        << recorder_->events().join('\n').toStdString();
    EXPECT_TRUE(wait_until([&] { return requests_of(5) == 1; }, 10s));
}

// A bootloader whose application never starts: sent on twice, then kept,
// announced, and the switch told; an upload queued before can run.
TEST_F(WorkerTest, DeviceWhoseApplicationDoesNotStartIsKeptInTheBootloader) {
    sim::Faults faults;
    faults.no_valid_application = true;
    start_device(Role::Bootloader, faults);
    const Bytes image = sample_image(256);
    const std::string path = write_firmware(image);
    start_worker();
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Bootloader", 1, 20s))
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(requests_of(201), 2);
    EXPECT_EQ(recorder_->count("switch:on"), 1);
    EXPECT_TRUE(worker_->bootloader_flag());
    const QStringList messages = recorder_->events().filter("message:");
    ASSERT_GE(messages.size(), 1);
    EXPECT_TRUE(messages.front().contains("application does not start"));
    EXPECT_TRUE(messages.front().contains("firmware can be uploaded now"));
    ASSERT_TRUE(wait_event("done", 1, 60s));
    EXPECT_EQ(only_result().outcome, UploadResult::Outcome::Verified);
    EXPECT_EQ(requests_of(200), 1);
}

TEST_F(WorkerTest, ErrorReplyToEchoIsReportedOnceAndWorkerKeepsRunning) {
    sim::Faults faults;
    faults.error_reply[0] = 9;
    start_device(Role::Tank, faults);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_until([&] { return requests_of(0) >= 3; }));
    EXPECT_EQ(recorder_->count("error:Received error from device, code: 9"), 1);
    EXPECT_EQ(recorder_->count("connected"), 1) << "the link is kept";
}

TEST_F(WorkerTest, FullUploadFromTheApplication) {
    start_device(Role::Tank);
    const Bytes image = sample_image(4096);
    const std::string path = write_firmware(image);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("connected"));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_event("done", 1, 60s));
    ASSERT_TRUE(wait_event("info:Velk Tank", 2, 30s))
        << recorder_->events().join('\n').toStdString();

    EXPECT_EQ(recorder_->count("message:Firmware updated successfully."), 1);
    EXPECT_EQ(recorder_->count_prefix("error:"), 0);
    EXPECT_EQ(requests_of(5), 2) << "into the bootloader and back";

    const auto steps = recorder_->progress();
    ASSERT_GE(steps.size(), 7U);
    EXPECT_EQ(steps[0].text, DeviceWorker::PROGRESS_ACTIVATE_BOOTLOADER);
    EXPECT_EQ(steps[0].percent, 0);
    EXPECT_EQ(steps[1].percent, 33);
    EXPECT_EQ(steps[2].percent, 66);
    EXPECT_EQ(steps[3].text, DeviceWorker::PROGRESS_ERASE_FLASH);
    EXPECT_EQ(steps[3].percent, 0);
    EXPECT_EQ(steps[4].text, DeviceWorker::PROGRESS_WRITE_FLASH);
    EXPECT_EQ(steps[4].percent, 0);
    int previous = 0;
    std::size_t i = 5;
    for (; i < steps.size() && steps[i].text == DeviceWorker::PROGRESS_WRITE_FLASH; ++i) {
        EXPECT_GT(steps[i].percent, previous);
        EXPECT_LT(steps[i].percent, 100);
        previous = steps[i].percent;
    }
    EXPECT_GT(previous, 90);
    ASSERT_EQ(steps.size(), i + 2);
    EXPECT_EQ(steps[i].text, DeviceWorker::PROGRESS_CHECK_FLASH);
    EXPECT_EQ(steps[i].percent, 0);
    EXPECT_EQ(steps[i + 1].text, DeviceWorker::PROGRESS_FIRMWARE_DONE);
    EXPECT_EQ(steps[i + 1].percent, 100);

    const Bytes flash = device_->state().flash;
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(device_->role(), Role::Tank);
}

TEST_F(WorkerTest, UploadWithSwitchSetStaysInTheBootloader) {
    start_device(Role::Bootloader);
    const std::string path = write_firmware(sample_image(1024));
    start_worker();
    worker_->activate_bootloader(true);
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Bootloader"));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_event("done", 1, 60s));
    wait_for_the_next_echo();
    EXPECT_EQ(recorder_->count("message:Firmware updated successfully. The device stays in its "
                               "bootloader while the switch is set."),
              1);
    EXPECT_EQ(requests_of(5), 0);
    EXPECT_EQ(recorder_->count_prefix("progress:Activate Bootloader...:"), 1);
    EXPECT_EQ(device_->role(), Role::Bootloader);
}

TEST_F(WorkerTest, DigestMismatchIsReportedAndDeviceStaysInTheBootloader) {
    sim::Faults faults;
    faults.corrupt_write = 3;  // a flash cell that did not take its value
    start_device(Role::Tank, faults);
    const std::string path = write_firmware(sample_image(512));
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("connected"));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_event("done", 1, 60s));
    wait_for_the_next_echo();
    // The described text first, then both digests and the next step.
    const QStringList errors = recorder_->events().filter("error:");
    ASSERT_EQ(errors.size(), 1) << recorder_->events().join('\n').toStdString();
    EXPECT_TRUE(
        errors.front().startsWith("error:Firmware checksum mismatch!\n\nThe device "
                                  "computed "))
        << errors.front().toStdString();
    EXPECT_TRUE(errors.front().contains(
        QString::fromStdString("the file's header says " + to_hex(load_firmware_file(path).md5))))
        << errors.front().toStdString();
    EXPECT_TRUE(errors.front().endsWith("upload again.")) << errors.front().toStdString();
    EXPECT_EQ(recorder_->count_prefix("progress:Upload done"), 0);
    EXPECT_EQ(requests_of(5), 1) << "only the reset into the bootloader";
    EXPECT_EQ(device_->role(), Role::Bootloader);
    const UploadResult result = only_result();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::DigestMismatch);
    EXPECT_EQ(result.stage, UploadStage::Verify);
    // The worker keeps the device in its bootloader, and says so to the switch.
    EXPECT_EQ(recorder_->count("switch:on"), 1);
    EXPECT_EQ(recorder_->count("switch:off"), 0);
}

TEST_F(WorkerTest, BlockWriteAnsweredOnItsSecondAttempt) {
    LogCapture log;
    const Bytes image = sample_image(256);
    const std::string path = write_firmware(image);
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader());
    sim::Faults faults;
    faults.silent_first[211] = 1;
    device_->set_faults(faults);
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_event("done", 1, 60s));
    stop_worker();
    EXPECT_EQ(recorder_->count("message:Firmware updated successfully. The device stays in its "
                               "bootloader while the switch is set."),
              1);
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 2"), 1);
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 3"), 0);
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(WorkerTest, UnplugDuringTheWriteEndsWithDisconnectedAndRecovers) {
    sim::Faults faults;
    faults.unplug_after_writes = 10;
    const std::string path = write_firmware(sample_image(2048));
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader(faults));
    const int disconnects_before = recorder_->count("disconnected");
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(
        wait_until([&] { return recorder_->count_prefix("error:Firmware upload failed") == 1; }));
    ASSERT_TRUE(wait_until([&] { return recorder_->count("disconnected") > disconnects_before; }));
    EXPECT_EQ(recorder_->count("done"), 0);
    ASSERT_TRUE(wait_event("status:Wait for device..."));

    // The device returns (a new one on the same port name).
    device_.reset();
    start_device(Role::Bootloader);
    ASSERT_TRUE(wait_event("connected", 2)) << recorder_->events().join('\n').toStdString();
}

// A file the device would refuse, or whose header would make the check
// meaningless, ends the upload before the device is touched: no reset, no
// erase, one message, and a result that says "bad file".
TEST_F(WorkerTest, BadFileIsRefusedBeforeAnythingIsSent) {
    const Bytes good = pack_firmware(sample_image(64));
    Bytes nothing_checked = concat({int32_to_bytes(0), md5_digest({}), sample_image(64)});
    Bytes other_digest = good;
    other_digest[4] ^= 0xFF;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"one and a half blocks", Bytes(20 + 24, 0x01)},
        {"size 0 and the digest of nothing", nothing_checked},
        {"header digest of another image", other_digest},
    };
    start_device(Role::Tank);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, content] = cases[i];
        const QString path = write_raw_file(dir_, content);
        device_->clear_trace();
        worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, path);
        ASSERT_TRUE(wait_until([&] { return recorder_->results().size() == i + 1; })) << name;
        const UploadResult result = recorder_->results().back();
        EXPECT_EQ(result.outcome, UploadResult::Outcome::Failed) << name;
        ASSERT_TRUE(result.failure) << name;
        EXPECT_EQ(result.failure->kind, FailureKind::BadFile) << name;
        for (const int request : device_->requests()) {
            EXPECT_EQ(request, 0) << name << ": only echoes may reach the device";
        }
        EXPECT_EQ(recorder_->count_prefix("error:Firmware upload failed"), static_cast<int>(i + 1))
            << name;
    }
    const QString error = recorder_->events().filter("error:").front();
    EXPECT_TRUE(error.contains("firmware.velkf")) << error.toStdString();
    EXPECT_EQ(recorder_->count("done"), 0) << "the procedure did not come to its end";
    EXPECT_EQ(recorder_->count("message:Firmware updated successfully."), 0);
    EXPECT_EQ(device_->role(), Role::Tank);
}

// A refused erase ends the upload: nothing is written after it.
TEST_F(WorkerTest, RefusedEraseEndsTheUploadBeforeAnyWrite) {
    sim::Faults faults;
    faults.error_reply[210] = 6;
    const std::string path = write_firmware(sample_image(256));
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader(faults));
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    EXPECT_EQ(requests_of(211), 0) << "blocks written into flash that was never erased";
    EXPECT_EQ(recorder_->count("error:Received error from device, code: 6\n\nErase failed: "
                               "the device refused command 210 (erase). The "
                               "device is in its bootloader without a complete application; "
                               "upload again."),
              1)
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(recorder_->count_prefix("error:"), 1);
    EXPECT_EQ(recorder_->count("done"), 0);
    const UploadResult result = only_result();
    EXPECT_EQ(result.stage, UploadStage::Erase);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::DeviceRefused);
    EXPECT_EQ(result.failure->device_error, 6U);
    EXPECT_EQ(result.failure->command, 210);
}

// The digest request is asked again after a lost reply: an image written
// intact is not reported as a failed upload.
TEST_F(WorkerTest, LostDigestReplyIsAskedAgain) {
    sim::Faults faults;
    faults.silent_first[212] = 1;
    const std::string path = write_firmware(sample_image(256));
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader(faults));
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_event("done", 1, 30s));
    EXPECT_EQ(only_result().outcome, UploadResult::Outcome::Verified);
    EXPECT_EQ(requests_of(212), 2);
    EXPECT_EQ(recorder_->count_prefix("error:"), 0);
}

// An error reply to a block write ends the upload with one message and
// without `upload_firmware_done`; the link stays open and the echo goes on.
TEST_F(WorkerTest, ErrorReplyToABlockWriteEndsTheUploadWithoutDone) {
    sim::Faults faults;
    faults.error_reply[211] = 9;
    const std::string path = write_firmware(sample_image(256));
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader(faults));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_until(
        [&] { return recorder_->count_prefix("error:Received error from device") == 1; }, 30s));
    const int echoes_before = requests_of(0);
    ASSERT_TRUE(wait_until([&] { return requests_of(0) > echoes_before; }, 5s))
        << "the link is kept: the next pass sends its echo";
    EXPECT_EQ(recorder_->count("error:Received error from device, code: 9\n\nWrite failed at "
                               "0x000000 (0%): the device refused the block. The device is in its "
                               "bootloader without a complete application; upload again."),
              1)
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(recorder_->count_prefix("error:"), 1);
    EXPECT_EQ(recorder_->count("done"), 0);
    EXPECT_EQ(requests_of(212), 0) << "no digest request after a refused write";
}

// The bootloader refuses the confirmation after the upload's reset: the
// upload ends, and the unconfirmed device is not kept open and echoed to.
TEST_F(WorkerTest, ErrorReplyToTheConfirmationDuringTheUploadClosesTheLink) {
    sim::Faults faults;
    faults.error_reply[200] = 4;
    start_device(Role::Tank, faults);
    const std::string path = write_firmware(sample_image(256));
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_until(
        [&] { return recorder_->count_prefix("error:Received error from device") == 1; }, 30s));
    device_->clear_trace();
    // The search goes on: the bootloader is asked its name and refuses the
    // confirmation again, twice, but never gets an echo in between.
    ASSERT_TRUE(wait_until([&] { return requests_of(200) >= 2; }, 10s));
    EXPECT_EQ(requests_of(0), 0) << "no echo to a bootloader that was never confirmed";
    EXPECT_EQ(recorder_->count("error:Received error from device, code: 4\n\nThe switch to "
                               "the bootloader failed: the device refused command 200 (confirm "
                               "bootloader). The application was not erased; the "
                               "device may be in its bootloader (clear the bootloader switch to "
                               "start it, or upload again)."),
              1)
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(recorder_->count("done"), 0);
    EXPECT_EQ(recorder_->count("connected"), 1) << "only the Tank was announced";
    EXPECT_EQ(device_->role(), Role::Bootloader);
}

TEST_F(WorkerTest, StopDuringTheConnectingLoopReturnsPromptly) {
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("status:Wait for device..."));
    worker_->stop();
    EXPECT_TRUE(pool_.waitForDone(3000));
}

TEST_F(WorkerTest, StopDuringAnUploadReturnsPromptly) {
    sim::Faults faults;
    faults.latency[211] = 20ms;  // a slow write leaves room to stop in the middle
    const std::string path = write_firmware(sample_image(16 * 1024));
    ASSERT_NO_FATAL_FAILURE(connect_kept_bootloader(faults));
    worker_->add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, QString::fromStdString(path));
    ASSERT_TRUE(wait_event("progress:Write firmware...:1"));
    worker_->stop();
    EXPECT_TRUE(pool_.waitForDone(3000));
    EXPECT_EQ(recorder_->count_prefix("error:Firmware upload failed"), 1);
    const UploadResult result = only_result();
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::Stopped);
    EXPECT_EQ(result.stage, UploadStage::Write);
    EXPECT_GT(result.bytes_written, 0U);
    EXPECT_LT(result.bytes_written, result.image_bytes);
    EXPECT_EQ(recorder_->count("message:Firmware updated successfully."), 0);
}

// A cancel during the write stops between blocks: nothing more is written
// and no digest is asked for, the device stays in its bootloader (the switch
// is told), and the worker, its link and its queue go on.
TEST_F(WorkerTest, CancelDuringTheWriteLeavesTheDeviceInItsBootloader) {
    sim::Faults faults;
    faults.latency[211] = 10ms;  // a slow write leaves room to cancel in the middle
    start_device(Role::Tank, faults);
    const Bytes image = sample_image(16 * 1024);
    const std::string path = write_firmware(image);
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    EXPECT_FALSE(worker_->cancel_upload()) << "no upload to cancel";

    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_event("progress:Write firmware...:1", 1, 30s));
    EXPECT_TRUE(worker_->cancel_upload());
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    const UploadResult result = only_result();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::Cancelled);
    EXPECT_EQ(result.stage, UploadStage::Write);
    EXPECT_GT(result.bytes_written, 0U);
    EXPECT_LT(result.bytes_written, result.image_bytes);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::Stopped);
    EXPECT_FALSE(worker_->cancel_upload()) << "the cancel ended with its upload";

    wait_for_the_next_echo();
    const QString address = QStringLiteral("0x%1 (%2%)")
                                .arg(result.bytes_written, 6, 16, QChar('0'))
                                .arg(progress_percent(result.bytes_written, result.image_bytes));
    const QStringList messages = recorder_->events().filter("message:");
    ASSERT_EQ(messages.size(), 1) << recorder_->events().join('\n').toStdString();
    EXPECT_TRUE(messages.front().startsWith("message:Upload cancelled at " + address + ":"))
        << messages.front().toStdString();
    // Past the erase the application is incomplete: the way on is another
    // upload, never starting it.
    EXPECT_TRUE(
        messages.front().contains("in its bootloader without a complete application; "
                                  "upload again"))
        << messages.front().toStdString();
    EXPECT_FALSE(messages.front().contains("switch")) << messages.front().toStdString();
    EXPECT_EQ(recorder_->count_prefix("error:"), 0);
    EXPECT_EQ(recorder_->count("done"), 0);
    EXPECT_EQ(requests_of(211), static_cast<int>(result.bytes_written / 16))
        << "a block written after the cancel";
    EXPECT_EQ(requests_of(212), 0) << "no digest of a half-written image";
    EXPECT_EQ(requests_of(5), 1) << "only the reset into the bootloader";
    EXPECT_EQ(device_->role(), Role::Bootloader);
    EXPECT_TRUE(worker_->bootloader_flag());
    EXPECT_EQ(recorder_->count("switch:on"), 1);
    EXPECT_EQ(recorder_->count("switch:off"), 0);

    // Uploading again works at once, and no stale cancel reaches it.
    device_->set_faults({});
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_event("done", 1, 60s)) << recorder_->events().join('\n').toStdString();
    ASSERT_EQ(recorder_->results().size(), 2U);
    EXPECT_EQ(recorder_->results().back().outcome, UploadResult::Outcome::Verified);
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(device_->role(), Role::Bootloader) << "kept there until the switch is cleared";
}

// A cancel while the device restarts into its bootloader takes effect once
// the bootloader is connected, before anything is erased.
TEST_F(WorkerTest, CancelBeforeTheEraseKeepsTheApplicationIntact) {
    start_device(Role::Tank);
    const std::string path = write_firmware(sample_image(1024));
    start_worker();
    run_worker();
    ASSERT_TRUE(wait_event("info:Velk Tank"));
    worker_->add_command(QueuedCommand::update_firmware(QString::fromStdString(path)));
    ASSERT_TRUE(wait_event("progress:Activate Bootloader...:0"));
    EXPECT_TRUE(worker_->cancel_upload());
    ASSERT_TRUE(wait_until([&] { return !recorder_->results().empty(); }, 30s));
    const UploadResult result = only_result();
    EXPECT_EQ(result.outcome, UploadResult::Outcome::Cancelled);
    EXPECT_EQ(result.stage, UploadStage::Erase);
    EXPECT_EQ(result.bytes_written, 0U);
    wait_for_the_next_echo();
    EXPECT_EQ(requests_of(210), 0) << "erased after the cancel";
    EXPECT_EQ(recorder_->count_prefix("message:Upload cancelled before the flash was erased"), 1)
        << recorder_->events().join('\n').toStdString();
    EXPECT_EQ(recorder_->count_prefix("progress:Erase memory..."), 0);
    EXPECT_EQ(device_->role(), Role::Bootloader);
    EXPECT_TRUE(worker_->bootloader_flag());
}

// The reset back to the application cannot be sent (the port died right
// after the digest reply: no pseudo-terminal makes that moment repeatable,
// so the device model answers through the in-memory port). The image is in
// and verified: that is what the user is told, not a failed upload.
TEST(WorkerScripted, LostPortOnTheWayBackIsNotAFailedUpload) {
    QTemporaryDir dir;
    const Bytes image = sample_image(512);
    const QString path = write_firmware_file(dir, image);

    auto port = std::make_shared<velk::testing::ScriptedPortState>();
    port->ports.push_back({fixed_ports({"/dev/null"})().at(0).port_obj, 0x0483, 0x5740});
    auto device = std::make_shared<sim::DeviceState>();
    sim::complete_state(*device);
    auto role = std::make_shared<Role>(Role::Tank);
    auto parser = std::make_shared<FrameParser>();
    // The model runs on the worker's thread; the test reads it at the end
    // under the same lock (the pool's own hand-off is invisible to TSan).
    auto model_mutex = std::make_shared<std::mutex>();
    port->on_write = [device, role, parser, model_mutex](velk::testing::ScriptedPortState& state,
                                                         const Bytes& written) {
        const std::lock_guard lock(*model_mutex);
        parser->feed(written);
        while (const auto frame = parser->next()) {
            const sim::Outcome outcome =
                sim::handle_request(*device, *role, frame->command, frame->payload);
            if (outcome.reply) {
                state.queue(build_frame(frame->command, *outcome.reply));
            } else if (outcome.error) {
                state.queue(
                    build_frame(VelkConnect::COMMAND_ERROR, int16_to_bytes(*outcome.error)));
            }
            if (outcome.restart == sim::Restart::Bootloader) {
                *role = Role::Bootloader;
            } else if (outcome.restart == sim::Restart::Application) {
                *role = Role::Tank;
            }
            if (frame->command == protocol::COMMAND_CALC_MD5) {
                state.fail_writes = true;
            }
        }
    };

    DeviceWorker worker(
        std::make_unique<VelkConnect>(std::make_unique<velk::testing::ScriptedAdapter>(port)));
    SignalRecorder recorder(worker.signals());
    QThreadPool pool;
    // Whatever a failed assertion skips, the worker stops before the pool
    // (which waits for it) and the worker go.
    struct StopOnExit {
        DeviceWorker& worker;
        QThreadPool& pool;
        ~StopOnExit() {
            worker.stop();
            pool.waitForDone(10000);
        }
    } stop_on_exit{worker, pool};
    pool.start(&worker);
    ASSERT_TRUE(wait_until([&] { return recorder.count("info:Velk Tank") == 1; }));
    worker.add_command(DeviceWorker::COMMAND_UPDATE_FIRMWARE, path);
    ASSERT_TRUE(wait_until([&] { return recorder.count("done") == 1; }, 30s))
        << recorder.events().join('\n').toStdString();
    worker.stop();
    ASSERT_TRUE(pool.waitForDone(10000));

    const QStringList events = recorder.events();
    EXPECT_EQ(recorder.count("message:Firmware updated successfully."), 1);
    EXPECT_EQ(recorder.count_prefix("error:"), 0) << events.join('\n').toStdString();
    const auto success = events.indexOf("message:Firmware updated successfully.");
    EXPECT_GT(events.lastIndexOf("disconnected"), success) << "the loop is told the link is gone";
    const auto results = recorder.results();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results.front().outcome, UploadResult::Outcome::Verified);
    EXPECT_TRUE(results.front().returning_to_application);
    const std::lock_guard lock(*model_mutex);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device->flash.begin()));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
