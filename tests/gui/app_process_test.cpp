// velk_app as a process: its command line (usage, version, a mistyped
// option) is answered before any window opens or any log is written, and
// --port serves a device the USB-ID search would never find, such as an
// emulator's link.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/signal_recorder.h"

using namespace std::chrono_literals;
using velk::testing::wait_until;

namespace {

struct AppRun {
    int exit_code = -1;
    QString out;
    QString err;
};

AppRun run_app(const QStringList& args, const QString& folder) {
    QProcess app;
    app.setWorkingDirectory(folder);
    app.start(QStringLiteral(VELK_APP_PATH), args);
    AppRun run;
    if (!app.waitForFinished(20000)) {
        app.kill();
        app.waitForFinished();
        return run;
    }
    run.exit_code = app.exitCode();
    run.out = QString::fromUtf8(app.readAllStandardOutput());
    run.err = QString::fromUtf8(app.readAllStandardError());
    return run;
}

TEST(AppProcessTest, TheCommandLineIsAnsweredWithoutAWindowOrALog) {
    const struct {
        QStringList args;
        int exit_code;
        const char* out;  // in standard output
        const char* err;  // in standard error
    } cases[] = {
        {{"--help"}, 0, "Usage: velk_app [OPTIONS]", ""},
        {{"-h"}, 0, "--port PATH", ""},
        {{"--help"}, 0, "--station FILE", ""},
        // Refused as `velk` refuses a command line, in the same words.
        {{"--station"},
         2,
         "",
         "velk_app: error: --station needs a value, FILE: open the production station instead "
         "of the service window (see velk_app --help)\n"},
        {{"--version"}, 0, "velk_app " VELK_VERSION, ""},
        // Qt's own options are still ignored, the program's own taken.
        {{"-platform", "no-such-platform", "--version", "-reverse"}, 0, "velk_app ", ""},
        {{"--frobnicate"},
         2,
         "",
         "velk_app: error: unknown option '--frobnicate' (see velk_app --help)\n"},
        {{"--port"},
         2,
         "",
         "velk_app: error: --port needs a value, PATH: serve the device on this serial port "
         "instead of searching by USB IDs (see velk_app --help)\n"},
        {{"stray"}, 2, "", "velk_app: error: unexpected argument 'stray' (see velk_app --help)\n"},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const std::string what = c.args.join(' ').toStdString();
        const AppRun run = run_app(c.args, folder.path());
        EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(c.out))) << what << run.out.toStdString();
        if (c.exit_code == 0) {
            EXPECT_TRUE(run.err.isEmpty()) << what << run.err.toStdString();
        } else {
            EXPECT_EQ(run.err, QString::fromUtf8(c.err)) << what;
        }
        EXPECT_FALSE(QDir(folder.path()).exists(QStringLiteral("velk_app.log"))) << what;
    }
}

TEST(AppProcessTest, PortServesADeviceOutsideTheUsbSearch) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString link = folder.filePath(QStringLiteral("velk-link"));
    std::unique_ptr<velk::sim::EmulatedDevice> device;
    velk::testing::start_emulated_device(
        device, velk::testing::quick_sim_options(velk::sim::Role::Tank, link.toStdString()));

    QProcess app;
    app.setWorkingDirectory(folder.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(environment);
    // A bare name found in the working folder means that file, as in `velk`.
    app.start(QStringLiteral(VELK_APP_PATH),
              {QStringLiteral("--port"), QStringLiteral("velk-link")});
    ASSERT_TRUE(app.waitForStarted(10000));
    // Served: named, then kept alive with echoes.
    const auto echoes = [&] {
        const auto requests = device->requests();
        return std::count(requests.begin(), requests.end(), 0);
    };
    const bool served = wait_until([&] { return echoes() >= 2; }, 20s);
    app.kill();
    app.waitForFinished(10000);
    EXPECT_TRUE(served) << QString::fromUtf8(app.readAllStandardError()).toStdString();
    QFile log(folder.filePath(QStringLiteral("velk_app.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().startsWith("Started Velk App"));
}

// --station opens the station in place of the service window: the firmware
// file and the record file are taken from the command line, and no worker
// holds the unit's port meanwhile.
TEST(AppProcessTest, StationOpensTheStationWithTheFileChosen) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess app;
    app.setWorkingDirectory(folder.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(environment);
    app.start(
        QStringLiteral(VELK_APP_PATH),
        {QStringLiteral("--station"), QStringLiteral("fw.velkf"), QStringLiteral("--record"),
         QStringLiteral("line.jsonl"), QStringLiteral("--port"), QStringLiteral("velk-link")});
    ASSERT_TRUE(app.waitForStarted(10000));
    QFile log(folder.filePath(QStringLiteral("velk_app.log")));
    const bool opened = wait_until(
        [&] {
            if (!log.isOpen() && !log.open(QIODevice::ReadOnly)) {
                return false;
            }
            log.seek(0);
            return log.readAll().contains("Station mode; record file line.jsonl");
        },
        20s);
    const bool running = app.state() == QProcess::Running;
    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(10000);
    }
    EXPECT_TRUE(opened) << QString::fromUtf8(app.readAllStandardError()).toStdString();
    EXPECT_TRUE(running);
    // Nothing is written before Start.
    EXPECT_FALSE(QDir(folder.path()).exists(QStringLiteral("line.jsonl")));
}

}  // namespace
