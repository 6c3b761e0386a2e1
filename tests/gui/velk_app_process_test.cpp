// velk_app as a process of its own, started in a scratch working directory.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/signal_recorder.h"

using namespace std::chrono_literals;
using velk::testing::wait_until;

namespace {

QStringList read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The log is appended to, starts with "Started Velk App", and Qt options on
// the command line are not taken: an unknown platform would abort the start.
TEST(VelkAppProcessTest, AppendsToTheLogAndIgnoresQtOptions) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("velk_app.log"));
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier run\n");
    }

    QProcess app;
    app.setWorkingDirectory(dir.path());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(QStringLiteral(VELK_APP_PATH),
              {QStringLiteral("-platform"), QStringLiteral("no-such-platform")});
    ASSERT_TRUE(app.waitForStarted(10000));

    // A line after the first one comes from the running window's worker,
    // so the Qt application has been created by then.
    const bool running_window = wait_until([&] { return read_lines(log).size() >= 3; }, 20s);
    const bool still_running = app.state() == QProcess::Running;
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(10000);
    }

    ASSERT_TRUE(running_window) << "log: " << read_lines(log).join('|').toStdString();
    EXPECT_TRUE(still_running);
    const QStringList lines = read_lines(log);
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1], "Started Velk App");
}

// `--port PATH` where nothing is: the log says so, and the window waits.
TEST(VelkAppProcessTest, APortWhereNothingIsIsNamedInTheLog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("velk_app.log"));
    const QString port = dir.filePath(QStringLiteral("no-device-here"));
    QProcess app;
    app.setWorkingDirectory(dir.path());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(QStringLiteral(VELK_APP_PATH), {QStringLiteral("--port"), port});
    ASSERT_TRUE(app.waitForStarted(10000));
    const QString expected = QStringLiteral("nothing at %1 yet").arg(port);
    const bool said = wait_until([&] { return read_lines(log).contains(expected); }, 20s);
    const bool still_running = app.state() == QProcess::Running;
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(10000);
    }
    EXPECT_TRUE(said) << "log: " << read_lines(log).join('|').toStdString();
    EXPECT_TRUE(still_running);
}

}  // namespace
