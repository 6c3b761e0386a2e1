// velk_demo as a process: it writes a firmware file that the upload accepts,
// and a termination request ends it cleanly, its temporary folder removed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "connect/firmware_file.h"
#include "support/signal_recorder.h"

using namespace std::chrono_literals;
using velk::testing::wait_until;

namespace {

// The path the demo prints after "LABEL: " on its standard output (all of
// which is gathered in `output`); empty when it ended or 20 s passed first.
QString path_announced(QProcess& demo, const QString& label, QString& output) {
    const QRegularExpression announced(QRegularExpression::escape(label) +
                                       QStringLiteral(": (\\S+)\\n"));
    QRegularExpressionMatch match;
    wait_until(
        [&] {
            output += QString::fromUtf8(demo.readAllStandardOutput());
            match = announced.match(output);
            return match.hasMatch() || demo.state() != QProcess::Running;
        },
        20s);
    return match.hasMatch() ? match.captured(1) : QString();
}

TEST(DemoProcessTest, WritesAFirmwareFileAndCleansUpOnTerminate) {
    QProcess demo;
    demo.setProcessChannelMode(QProcess::SeparateChannels);
    demo.setReadChannel(QProcess::StandardOutput);
    demo.start(QStringLiteral(VELK_DEMO_PATH), QStringList{});
    ASSERT_TRUE(demo.waitForStarted(10000));

    QString output;
    const QString path = path_announced(demo, QStringLiteral("Sample firmware to upload"), output);
    ASSERT_FALSE(path.isEmpty()) << output.toStdString();
    const QString folder = QFileInfo(path).absolutePath();

    const velk::FirmwareFile firmware = velk::load_firmware_file(path.toStdString());
    EXPECT_GE(firmware.image.size(), 1024U);
    EXPECT_EQ(firmware.firmware_size, firmware.image.size());
    EXPECT_EQ(firmware.md5, velk::md5_digest(firmware.image));
    EXPECT_TRUE(QDir(folder).exists());

    demo.terminate();
    ASSERT_TRUE(demo.waitForFinished(20000));
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0);
    EXPECT_FALSE(QDir(folder).exists()) << folder.toStdString();
}

// --station opens the station on the emulated units, the sample file and a
// record file in the temporary folder chosen; it ends as cleanly.
TEST(DemoProcessTest, StationOpensOnTheEmulatedUnits) {
    QProcess demo;
    demo.setProcessChannelMode(QProcess::SeparateChannels);
    demo.setReadChannel(QProcess::StandardOutput);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    demo.setProcessEnvironment(environment);
    demo.start(QStringLiteral(VELK_DEMO_PATH),
               {QStringLiteral("--station"), QStringLiteral("--count"), QStringLiteral("2")});
    ASSERT_TRUE(demo.waitForStarted(10000));
    QString output;
    const QString record = path_announced(demo, QStringLiteral("Station record"), output);
    ASSERT_FALSE(record.isEmpty()) << output.toStdString();
    const QString folder = QFileInfo(record).absolutePath();
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_TRUE(output.contains(QStringLiteral("Sample firmware to upload: ") + folder));

    demo.terminate();
    ASSERT_TRUE(demo.waitForFinished(20000));
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0);
    EXPECT_FALSE(QDir(folder).exists()) << folder.toStdString();
}

// A mistyped command line is refused before anything starts, with the usage.
TEST(DemoProcessTest, RefusesABadCommandLine) {
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--count", "0"}, "--count wants a number from 1 to 8, not '0'"},
        {{"--count=9"}, "--count wants a number from 1 to 8, not '9'"},
        {{"--count", "two"}, "not 'two'"},
        {{"--count"}, "unknown argument '--count'"},
        {{"--frobnicate"}, "unknown argument '--frobnicate'"},
    };
    for (const auto& c : cases) {
        QProcess demo;
        demo.start(QStringLiteral(VELK_DEMO_PATH), c.args);
        ASSERT_TRUE(demo.waitForFinished(20000)) << c.args.join(' ').toStdString();
        const QString err = QString::fromUtf8(demo.readAllStandardError());
        EXPECT_EQ(demo.exitCode(), 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.says))) << err.toStdString();
        EXPECT_TRUE(demo.readAllStandardOutput().isEmpty());
    }
}

}  // namespace
