// Signed releases in the firmware window: the table every front end agrees
// on, asked through the real window on the emulated device. The file check
// says "Signed by ..." or "Unsigned"; a file the policy refuses is not
// offered for upload (and the worker, asked all the same, refuses it); a
// unit the release does not fit gets the refusal's own message; a refused
// case sends no erase and leaves the unit in its application.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "support/emulated_device.h"
#include "support/release_cases.h"
#include "support/sim_switches.h"
#include "window_on_device.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::ReleaseCase;
using velk::testing::wait_until;

namespace {

class ReleaseWindow : public velk::testing::WindowOnDevice,
                      public ::testing::WithParamInterface<ReleaseCase> {
protected:
    void SetUp() override {
        WindowOnDevice::SetUp();
        ASSERT_FALSE(std::filesystem::exists(SYSTEM_TRUSTED_KEYS_DIR))
            << "this machine trusts release keys system-wide; the cases need it not to";
        saved_config_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(files_ / "config"));
    }
    void TearDown() override {
        WindowOnDevice::TearDown();
        qputenv("XDG_CONFIG_HOME", saved_config_);
    }

    // The window trusts what the user's trusted folder holds.
    void trust_the_line_key() {
        const std::string folder = files_ / ("config/" + std::string(USER_TRUSTED_KEYS_SUBDIR));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(keys_.trusted_pub, folder + "/line-key.pub");
    }

    velk::testing::TempDir files_;
    velk::testing::ReleaseKeys keys_{files_};
    QByteArray saved_config_;
};

TEST_P(ReleaseWindow, TheWindowGivesTheTablesVerdict) {
    const ReleaseCase& c = GetParam();
    const QString file = QString::fromStdString(velk::testing::make_release_case(files_, c, keys_));
    if (c.trust) {
        trust_the_line_key();
    }
    ASSERT_TRUE(choose_file_on_device(velk::testing::sim_options_of(link, c.sim_args), file));
    const QString check = firmware().check_label->text();

    const bool refused_before_any_unit = !c.record;
    if (refused_before_any_unit) {
        EXPECT_FALSE(firmware().firmware_button->isEnabled()) << check.toStdString();
        EXPECT_TRUE(check.contains("Cannot be uploaded")) << check.toStdString();
        EXPECT_EQ(check.contains("release refused"), c.window == "refused") << check.toStdString();
        // Asked all the same, the worker refuses it before the device is touched.
        window->device_worker->add_command(QueuedCommand::update_firmware(file));
    } else {
        EXPECT_TRUE(firmware().firmware_button->isEnabled()) << check.toStdString();
        EXPECT_TRUE(c.trust ? check.contains("Signed by line-key (key ")
                            : check.contains("Unsigned"))
            << check.toStdString();
        firmware().downgrade_box->setChecked(c.allow_downgrade);
        QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    }
    ASSERT_TRUE(wait_until([&] { return !upload_results.empty(); }, 60s));
    const UploadResult& result = upload_results.front();
    ASSERT_FALSE(dialogs->messages.empty());
    const auto& box = dialogs->messages.front();
    if (c.window == "verified" || c.window == "version_mismatch") {
        EXPECT_EQ(result.outcome, UploadResult::Outcome::Verified);
        EXPECT_EQ(box.kind, "information");
        EXPECT_EQ(box.text, DeviceWorker::MESSAGE_UPDATED);
        // Back in its application, the unit is held to the release's version.
        const bool mismatch = c.window == "version_mismatch";
        if (mismatch) {
            EXPECT_TRUE(wait_until([&] { return dialogs->messages.size() == 2U; }, 20s));
        }
        ASSERT_TRUE(wait_shown("Velk Tank"));
        ASSERT_EQ(dialogs->messages.size(), mismatch ? 2U : 1U);
        if (mismatch) {
            EXPECT_EQ(dialogs->messages.back().kind, "critical");
            EXPECT_TRUE(dialogs->messages.back().text.contains("reports software version 1.2.9"))
                << dialogs->messages.back().text.toStdString();
        }
    } else {
        ASSERT_TRUE(result.failure) << box.text.toStdString();
        EXPECT_EQ(std::string(failure_kind_name(result.failure->kind)), c.error_kind);
        EXPECT_EQ(box.kind, "critical");
        if (c.window == "refused") {
            EXPECT_TRUE(box.text.startsWith("Firmware upload failed: release refused"))
                << box.text.toStdString();
        }
        if (!c.refused_check.empty()) {
            EXPECT_TRUE(box.text.contains(QString::fromStdString(c.refused_check + " check")))
                << box.text.toStdString();
        }
    }
    EXPECT_EQ(requests_of(protocol::COMMAND_ERASE), c.erases);
    if (c.window == "refused") {
        // Left as it was found: in its application.
        EXPECT_TRUE(wait_until(
            [&] { return device->present() && device->role() == sim::Role::Tank; }, 20s));
        EXPECT_TRUE(wait_shown("Velk Tank"));
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseWindow,
                         ::testing::ValuesIn(velk::testing::release_cases()),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return info.param.name;
                         });

}  // namespace
