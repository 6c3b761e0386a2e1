// The window and `velk flash` run the same faulty uploads and must agree on
// every outcome: the window's message box, the worker's typed result, and the
// tool's exit code and error kind. Each case is one set of velk_sim switches,
// parsed by velk_sim's own command line for the in-process device, so both
// sides see the same device.
#include <gtest/gtest.h>

#include <QTest>

#include <string>
#include <vector>

#include "support/emulated_device.h"
#include "support/sim_switches.h"
#include "support/upload_cases.h"
#include "tests/cli/velk_process.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::sample_image;
using velk::testing::SimProcess;
using velk::testing::VelkRun;
using velk::testing::wait_until;

namespace {

enum class Seen { Verified, Mismatch, Failed };

using Case = velk::testing::UploadCase;

Seen seen_in_table(const std::string& window) {
    if (window == "verified") {
        return Seen::Verified;
    }
    return window == "mismatch" ? Seen::Mismatch : Seen::Failed;
}

class OutcomeAgreement : public velk::testing::WindowOnDevice,
                         public ::testing::WithParamInterface<Case> {
protected:
    QString firmware_file() {
        Bytes file = pack_firmware(sample_image(1024));
        if (GetParam().bad_file) {
            file[4] ^= 0xFF;
        }
        const QString path = dir.filePath(QStringLiteral("agree.velkf"));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
        return path;
    }
};

TEST_P(OutcomeAgreement, WindowAndToolTellTheSameOutcome) {
    const Case& c = GetParam();
    const QString file = firmware_file();

    // The window.
    ASSERT_TRUE(choose_file_on_device(velk::testing::sim_options_of(link, c.sim_args), file));
    if (c.bad_file) {
        // The window refuses the file as soon as it is chosen; the worker,
        // asked all the same, refuses it too, before the device is touched.
        EXPECT_FALSE(firmware().firmware_button->isEnabled());
        EXPECT_TRUE(firmware().check_label->text().contains("Cannot be uploaded"))
            << firmware().check_label->text().toStdString();
        window->device_worker->add_command(QueuedCommand::update_firmware(file));
    } else {
        if (c.write_window) {
            firmware().window_box->setValue(*c.write_window);
        }
        QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    }
    ASSERT_TRUE(wait_until([&] { return !upload_results.empty(); }, 60s));
    ASSERT_FALSE(dialogs->messages.empty());
    const auto& box = dialogs->messages.front();
    Seen seen = Seen::Failed;
    if (box.kind == "information" && box.text == DeviceWorker::MESSAGE_UPDATED) {
        seen = Seen::Verified;
    } else if (box.kind == "critical" && box.text.startsWith(DeviceWorker::MESSAGE_MISMATCH)) {
        seen = Seen::Mismatch;
    } else {
        EXPECT_EQ(box.kind, "critical");
        EXPECT_TRUE(box.text.startsWith("Firmware upload failed") ||
                    box.text.startsWith("Received error from device, code: "))
            << box.text.toStdString();
    }
    EXPECT_EQ(seen, seen_in_table(c.window)) << box.text.toStdString();
    EXPECT_EQ(dialogs->messages.size(), 1U) << "one message per outcome";
    const UploadResult result = upload_results.front();
    window.reset();
    device.reset();

    // The tool, on the same device in a process of its own.
    const QString link = dir.filePath(QStringLiteral("velk-cli"));
    QStringList args = velk::testing::quick_sim_args(QStringLiteral("tank"), link);
    args << c.sim_args;
    SimProcess sim(args, link);
    ASSERT_TRUE(sim.wait_present(10s)) << sim.output().toStdString();
    QStringList tool_args{"--port", link, "--timeout", "5", "--json", "flash"};
    if (c.write_window) {
        tool_args << "--window" << QString::number(*c.write_window);
    }
    const VelkRun run = run_velk(tool_args << file);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.describe();
    const QJsonObject json = run.json();
    EXPECT_EQ(json.value("ok").toBool(), c.exit_code == 0) << run.describe();
    EXPECT_EQ(json.value("error_kind").toString().toStdString(), c.error_kind) << run.describe();

    // The window begins with the window asked for, or one block at a time
    // when asked nothing; the tool's default is its own.
    if (c.used_window >= 0) {
        EXPECT_EQ(result.write_window, c.write_window.value_or(DEFAULT_WRITE_WINDOW));
        EXPECT_EQ(result.write_fell_back, c.write_window && c.fell_back);
        EXPECT_EQ(json.value("write_window").toInt(-1), c.used_window) << run.describe();
        EXPECT_EQ(json.value("fell_back").toBool(!c.fell_back), c.fell_back) << run.describe();
    }

    // And the worker's typed result says the same as the tool and the table.
    if (!c.stage_name.empty()) {
        EXPECT_EQ(std::string(upload_stage_name(result.stage)), c.stage_name);
    }
    if (result.failure) {
        EXPECT_EQ(std::string(failure_kind_name(result.failure->kind)), c.error_kind);
        if (result.failure->device_error) {
            EXPECT_EQ(static_cast<qint64>(json.value("device_error").toDouble()),
                      static_cast<qint64>(*result.failure->device_error))
                << run.describe();
            EXPECT_EQ(json.value("command").toInt(-1), result.failure->command.value_or(-2))
                << run.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Uploads, OutcomeAgreement,
                         ::testing::ValuesIn(velk::testing::upload_cases("window")),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
