// `velk link-test` and `velk flash --window auto` against velk_sim on its
// USB bus model, a device that queues and one that drops: the real programs,
// the trace file as the device's own account.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "support/emulated_device.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

struct LinkCase {
    QString role;  // where the device begins
    QString busy;  // "queue" or "drop"
};

class CliLinkTest : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    void start_sim() {
        sim_ = std::make_unique<SimProcess>(
            velk::testing::quick_sim_args(GetParam().role, link_) +
                QStringList{"--usb-frame-us", "1000", "--program-us", "50", "--busy",
                            GetParam().busy, "--trace", trace_},
            link_);
        ASSERT_TRUE(sim_->wait_present(10s)) << sim_->output().toStdString();
    }

    // The most block writes the device had taken and not yet answered.
    int most_writes_in_flight() const {
        QFile file(trace_);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        int in_flight = 0;
        int most = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3 || fields[2] != "211") {
                continue;
            }
            if (fields[1] == "rep") {
                --in_flight;
            } else if (!line.contains('[')) {
                most = std::max(most, ++in_flight);
            }
        }
        return most;
    }

    QTemporaryDir dir_;
    QString link_ = dir_.filePath("velk-port");
    QString trace_ = dir_.filePath("sim.trace");
    std::unique_ptr<SimProcess> sim_;
};

// Both firmwares are measured, each tells how it treats a burst, and the
// device ends in the firmware it began in.
TEST_P(CliLinkTest, ReportsBothFirmwaresAndTellsQueueFromDrop) {
    start_sim();
    const bool queues = GetParam().busy == "queue";
    const VelkRun run = run_velk({"--port", link_, "--timeout", "5", "--json", "link-test",
                                  "--echoes", "20", "--burst", "8"});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const QJsonObject json = run.json();
    EXPECT_EQ(json.value("subcommand").toString(), "link-test");
    EXPECT_EQ(json.value("application").toString(), "Velk Tank") << run.describe();
    for (const char* role : {"app", "bootloader"}) {
        SCOPED_TRACE(role);
        const QJsonObject measured = json.value(role).toObject();
        EXPECT_EQ(measured.value("echoes").toInt(), 20);
        EXPECT_EQ(measured.value("answered").toInt(), 20);
        EXPECT_GT(measured.value("median_ms").toDouble(), 0);
        EXPECT_LE(measured.value("median_ms").toDouble(), measured.value("p90_ms").toDouble());
        EXPECT_LE(measured.value("p90_ms").toDouble(), measured.value("max_ms").toDouble());
        EXPECT_EQ(measured.value("burst_sent").toInt(), 8);
        EXPECT_EQ(measured.value("busy").toString(), GetParam().busy);
        if (queues) {
            EXPECT_EQ(measured.value("burst_answered").toInt(), 8);
        } else {
            EXPECT_LT(measured.value("burst_answered").toInt(), 8);
            EXPECT_GE(measured.value("burst_answered").toInt(), 1);
        }
    }
    const VelkRun info = run_velk({"--port", link_, "--timeout", "5", "--json", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.describe();
    EXPECT_EQ(info.json().value("name").toString(),
              GetParam().role == "tank" ? "Velk Tank" : "Velk Bootloader");

    // The text is one line to paste.
    const VelkRun text =
        run_velk({"--port", link_, "--timeout", "5", "link-test", "--echoes", "5", "--burst", "4"});
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    const QString line = text.out.trimmed();
    EXPECT_FALSE(line.contains('\n')) << text.describe();
    EXPECT_TRUE(line.startsWith("link-test Velk Tank on ")) << text.describe();
    EXPECT_EQ(line.count(queues ? "answered: queues" : "answered: drops"), 2) << text.describe();
}

// `--window auto`: the burst before the erase picks eight blocks in flight
// on the device that queues and one on the device that drops; verified on
// both.
TEST_P(CliLinkTest, FlashWithAnAutoWindowPicksItFromTheBurst) {
    start_sim();
    QByteArray image(4096, '\0');
    for (int i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    }
    const QString raw = dir_.filePath("app.bin");
    QFile out(raw);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(image);
    out.close();
    const QString firmware = dir_.filePath("app.velkf");
    ASSERT_EQ(run_velk({"pack", raw, "-o", firmware}).exit_code, 0);
    const VelkRun run = run_velk(
        {"--port", link_, "--timeout", "5", "--json", "flash", "--window", "auto", firmware});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(most_writes_in_flight(), GetParam().busy == "queue" ? 8 : 1);
}

INSTANTIATE_TEST_SUITE_P(Bus, CliLinkTest,
                         ::testing::Values(LinkCase{"tank", "queue"}, LinkCase{"tank", "drop"},
                                           LinkCase{"bootloader", "queue"},
                                           LinkCase{"bootloader", "drop"}),
                         [](const auto& info) {
                             return (info.param.role + "_" + info.param.busy).toStdString();
                         });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
