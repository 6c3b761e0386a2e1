// `velk flash`, `pack` and `inspect` as a script would use them: the real
// programs, velk_sim in a process of its own with its trace file, and exit
// codes as the contract.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <set>

#include "support/emulated_device.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

// Builds a repeatable test image. As 7 is odd, i * 7 takes all 256 byte values before it repeats,
// and i / 251 shifts the pattern so that stretches of 256 bytes differ. With seed 1, byte 0 is 1,
// byte 1 is 8 and byte 256 is 2, where without the shift it would be 1 again. A block written to
// the wrong address therefore tends to show up in a comparison.
QByteArray sample_image(int size, int seed) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i) {
        image[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    }
    return image;
}

// One record of velk_sim's trace file: "<time> req|rep <command> <hex|-> [note]".
struct TraceLine {
    // True for a "req" line. Whatever else stands in that field is taken as a reply.
    bool request = false;
    int command = -1;
};

// Runs the command line tool against a simulator that shares a link path and a trace file with it,
// both in a temporary directory. Tests check the tool's exit code and output first, then read the
// trace to see what went over the wire. Every run through the link adds to the same trace, so
// counts have to be taken before a later call such as device_name() sends requests of its own.
class CliFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a directory that does not exist.
        ASSERT_TRUE(dir_.isValid());
        link_ = dir_.filePath("velk-port");
        trace_ = dir_.filePath("sim.trace");
    }

    void start_sim(const QString& role, const QStringList& extra = {}) {
        // The old simulator has to go first. make_unique builds the new one before the assignment
        // releases the old, so without the reset two processes would hold the same link and trace
        // paths for a while.
        sim_.reset();
        sim_ = std::make_unique<SimProcess>(
            velk::testing::quick_sim_args(role, link_) + QStringList{"--trace", trace_} + extra,
            link_);
        // ASSERT only returns from this helper. The test is marked as failed, but its body goes on
        // after the call.
        ASSERT_TRUE(sim_->wait_present(10s)) << sim_->output().toStdString();
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    QString write_file(const QString& name, const QByteArray& bytes) {
        // The file is closed, and so flushed, when it goes out of scope, before the caller can
        // hand the path to another process.
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path(name);
    }

    // An unreadable or absent file gives an empty array, the same as an empty file. A trace that
    // was never written thus counts as a trace without traffic.
    static QByteArray read_file(const QString& file_path) {
        QFile file(file_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // `velk pack`, checked; returns the firmware file.
    QString pack(const QByteArray& image, const QString& name) {
        // Writes <name>.bin and packs it to <name>.velkf without --force. Since `velk pack`
        // refuses an output that exists, a test needs a new name for each call.
        const QString bin = write_file(name + ".bin", image);
        const QString out = path(name + ".velkf");
        const VelkRun run = run_velk({"--json", "pack", bin, "-o", out});
        // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
        // function that returns one.
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        return out;
    }

    // Puts the link and a 5 second timeout before the arguments, as global options ahead of the
    // subcommand. Tests that need another timeout call run_velk directly.
    VelkRun velk(const QStringList& args) {
        return run_velk(QStringList{"--port", link_, "--timeout", "5"} + args);
    }

    // Reads the file anew on each call, so the result grows as more requests are made. The time
    // field is ignored.
    std::vector<TraceLine> trace() const {
        std::vector<TraceLine> lines;
        for (const QString& line :
             QString::fromUtf8(read_file(trace_)).split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(' ');
            // A line with fewer than three fields is passed over, such as one the simulator has
            // only half written.
            if (fields.size() >= 3) {
                lines.push_back({fields[1] == "req", fields[2].toInt()});
            }
        }
        return lines;
    }

    // Command numbers of the requests in the order sent. Replies are left out, so positions in
    // this list are not line numbers of the trace file.
    std::vector<int> requests() const {
        std::vector<int> out;
        for (const auto& line : trace()) {
            if (line.request) {
                out.push_back(line.command);
            }
        }
        return out;
    }

    // Numbers the tests look for: 5 is the reset, 200 the confirmation, 201 the bootloader's
    // go-to-application, 210 the erase, 211 one block and 212 the digest.
    int count(int command) const {
        const auto all = requests();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }

    // Position of the first request `command` at or after `from`, or -1.
    int index_of(int command, int from = 0) const {
        const auto all = requests();
        // A start at or past the end of the list skips the loop and gives -1. Starting the search
        // at another command's position is how tests ask whether something came after it.
        for (int i = from; i < static_cast<int>(all.size()); ++i) {
            if (all[static_cast<std::size_t>(i)] == command) {
                return i;
            }
        }
        return -1;
    }

    // Asks through a fresh `velk info` process, so it proves that the device still answers after
    // the run under test, and in which program. Its requests land in the trace too.
    QString device_name() {
        const VelkRun run = velk({"--json", "info"});
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        return run.json().value("name").toString();
    }

    // Declared before sim_, so it is destroyed after it: members go in reverse order, and the
    // simulator is stopped before the directory with its link and trace is removed.
    QTemporaryDir dir_;
    QString link_;
    QString trace_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(CliFlashTest, FromTheApplicationAndBackWithJsonProgress) {
    start_sim("tank");
    // 4000 bytes are exactly 250 blocks of 16, so there is no padding and the read-back at the end
    // can be compared byte for byte.
    const QByteArray image = sample_image(4000, 1);
    const QString firmware = pack(image, "app");
    const VelkRun run = velk({"--json", "flash", firmware});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const QJsonObject result = run.json();
    EXPECT_TRUE(result.value("ok").toBool()) << run.describe();
    EXPECT_EQ(result.value("subcommand").toString(), "flash");
    EXPECT_TRUE(result.value("digest_matched").toBool());
    EXPECT_EQ(result.value("device").toString(), "Velk Tank");
    // The default of true makes a missing key fail the check. Plain toBool() would turn an absent
    // field into the expected false.
    EXPECT_FALSE(result.value("stayed_in_bootloader").toBool(true));
    EXPECT_EQ(result.value("blocks").toInt(), 250);
    EXPECT_EQ(result.value("md5").toString(),
              QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex());

    // Progress: JSON lines on stderr, the window's stages in order.
    QStringList stages;
    QStringList stage_names;
    // Starts below 0 so that a first report of 0 percent passes the check for rising values.
    int last_write = -1;
    const auto progress_lines = run.stderr_json_lines();
    for (const QJsonObject& line : progress_lines) {
        ASSERT_EQ(line.value("event").toString(), "progress");
        const QString stage = line.value("stage").toString();
        // Only a change of stage is recorded, so repeated lines collapse into one entry, while a
        // return to an earlier stage would add a second entry and fail the comparison below.
        if (stages.isEmpty() || stages.back() != stage) {
            stages << stage;
            stage_names << line.value("stage_name").toString();
        }
        if (stage == "Write firmware...") {
            EXPECT_GE(line.value("percent").toInt(), last_write);
            last_write = line.value("percent").toInt();
        }
    }
    EXPECT_EQ(stages, (QStringList{"Activate Bootloader...", "Erase memory...", "Write firmware...",
                                   "Check firmware...", "Start application..."}));
    EXPECT_EQ(stage_names, (QStringList{"bootloader", "erase", "write", "verify", "app"}));
    // 100% of the return only once the device answers in its application:
    // the last line, and the only one at 100 in that stage.
    ASSERT_FALSE(progress_lines.empty());
    EXPECT_EQ(progress_lines.back().value("stage_name").toString(), "app");
    EXPECT_EQ(progress_lines.back().value("percent").toInt(), 100);
    EXPECT_EQ(std::count_if(progress_lines.begin(), progress_lines.end(),
                            [](const QJsonObject& line) {
                                return line.value("stage_name").toString() == "app" &&
                                       line.value("percent").toInt() == 100;
                            }),
              1);
    // Also fails if no write line was seen at all, as last_write would still be -1.
    EXPECT_GT(last_write, 90);

    // On the wire: reset into the bootloader, erase, every block, digest,
    // reset, and the bootloader sent on to the application.
    EXPECT_EQ(count(211), 250);
    EXPECT_EQ(count(212), 1);
    // One reset takes the application into the bootloader, the other follows the digest.
    EXPECT_EQ(count(5), 2);
    const int erase = index_of(210);
    ASSERT_GE(erase, 0);
    // index_of gives -1 for a command that was not sent, which would pass here. The count of 5
    // above rules that out.
    EXPECT_LT(index_of(5), erase);
    // The search begins at the digest request, so a 201 sent before it would not satisfy the
    // check.
    EXPECT_GT(index_of(201, index_of(212)), 0);

    // The application answers again, and the flash holds the image.
    EXPECT_EQ(device_name(), "Velk Tank");
    const QString back = path("back.bin");
    // The read goes through the running application and covers the whole image, so it checks the
    // flash contents independently of the digest.
    ASSERT_EQ(velk({"read-flash", "0", "4000", "-o", back}).exit_code, 0);
    EXPECT_EQ(read_file(back), image);
}

TEST_F(CliFlashTest, FromTheBootloaderWithoutDetourThroughTheApplication) {
    // The simulator begins in its bootloader and has "unit" as the application to start, which is
    // why the name expected at the end is Velk Unit.
    start_sim("bootloader", {"--app", "unit"});
    const QString firmware = pack(sample_image(1024, 2), "boot");
    const VelkRun run = velk({"flash", firmware});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // Plain lines on a non-terminal stderr, with speed (and the time left
    // while more than a second is left); the finished write says 100%.
    EXPECT_TRUE(run.err.contains(QRegularExpression(
        "^Write firmware\\.\\.\\. +\\d+%  [\\d.]+ (B|KiB|MiB)/s(  \\d+:\\d\\d left)?$",
        QRegularExpression::MultilineOption)))
        << run.describe();
    EXPECT_TRUE(run.err.contains(
        QRegularExpression("^Write firmware\\.\\.\\. 100%", QRegularExpression::MultilineOption)))
        << run.describe();
    EXPECT_TRUE(run.err.contains(
        QRegularExpression("^Check firmware\\.\\.\\. 100%", QRegularExpression::MultilineOption)))
        << run.describe();
    EXPECT_TRUE(run.out.contains("device: Velk Unit")) << run.describe();
    const int confirm = index_of(200);
    ASSERT_GE(confirm, 0);
    // A missing erase gives -1 and fails here as well, since confirm is known to be 0 or more.
    EXPECT_LT(confirm, index_of(210));
    // The first 201 of the whole trace has to be the first one after the digest. An earlier one
    // would make the two positions differ.
    EXPECT_EQ(index_of(201), index_of(201, index_of(212))) << "no go-to-app before the upload";
    EXPECT_EQ(count(5), 1) << "one reset after the check, none before";
    // Shows that the go-to-application was sent and worked, which the comparison of positions
    // above does not: it also holds when both are -1.
    EXPECT_EQ(device_name(), "Velk Unit");
}

// stderr is a pipe here: progress comes every 10 percent (or every 2 s of a
// slow upload), not at every percent.
TEST_F(CliFlashTest, ProgressOnAPipeIsThrottled) {
    start_sim("bootloader");
    // 16 KiB are 1024 blocks, so a line at every percent would give about a hundred lines and
    // clearly break the limit below.
    const QString firmware = pack(sample_image(16 * 1024, 3), "pipe");
    QElapsedTimer timer;
    timer.start();
    const VelkRun run = velk({"flash", firmware, "--stay-in-bootloader"});
    // Whole 2 second spans of the entire run, process start and erase included, so the allowance
    // is wide rather than exact. A run of 5 s gives 2 spans and allows 10 + 1 + 2 = 13 lines.
    const auto two_second_spans = timer.elapsed() / 2000;
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    QList<int> percents;
    static const QRegularExpression write_line("^Write firmware\\.\\.\\. +(\\d+)%",
                                               QRegularExpression::MultilineOption);
    // The loop header has no step of its own because it.next() moves the iterator on.
    for (auto it = write_line.globalMatch(run.err); it.hasNext();) {
        percents << it.next().captured(1).toInt();
    }
    ASSERT_FALSE(percents.isEmpty()) << run.describe();
    EXPECT_LE(percents.size(), 10 + 1 + two_second_spans) << run.describe();
    // Throttling must not swallow the end of the write: the last line has to show 90 percent or
    // more.
    EXPECT_GT(percents.back(), 89) << run.describe();
}

TEST_F(CliFlashTest, StayInBootloader) {
    start_sim("tank");
    const QString firmware = pack(sample_image(512, 3), "stay");
    const VelkRun run = velk({"--json", "flash", firmware, "--stay-in-bootloader"});
    // The name in the result comes from the bootloader, as the upload ends there.
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.json().value("device").toString(), "Velk Bootloader");
    EXPECT_TRUE(run.json().value("stayed_in_bootloader").toBool());
    EXPECT_EQ(count(5), 1) << "only the reset into the bootloader";
    // No go-to-application anywhere in the trace. This and the count above are read before
    // device_name() adds its requests.
    EXPECT_EQ(index_of(201), -1);
    EXPECT_EQ(device_name(), "Velk Bootloader");
}

TEST_F(CliFlashTest, VerifiedImageWhoseApplicationNeverStartsIsNoSuccess) {
    start_sim("bootloader", {"--no-valid-app"});
    // Calls run_velk directly to shorten the timeout to 3 seconds, since this run is expected to
    // use up its attempts to return.
    const VelkRun run = run_velk(
        {"--json", "--port", link_, "--timeout", "3", "flash", pack(sample_image(256, 7), "dead")});
    // Exit code 1, not 4: the digest matched, and only the start of the application failed.
    ASSERT_EQ(run.exit_code, 1) << run.describe();
    // Sent on twice within the timeout (the waits end once the port has
    // gone), the bootloader that comes back both times is told for what it
    // is, not as a device that did not return in time.
    EXPECT_EQ(run.json().value("error_kind").toString(), "wrong_device") << run.describe();
    EXPECT_TRUE(run.json().value("error").toString().contains("application does not start"))
        << run.describe();
    EXPECT_EQ(run.json().value("stage_name").toString(), "app") << run.describe();
    // The digest is asked for once. The second attempt repeats the return, not the check of the
    // image.
    EXPECT_EQ(count(212), 1);
    EXPECT_EQ(count(201), 2) << "the return was tried twice";
}

// A unit that answers its name but cuts every echo reply short is
// connected and lost again at once, over and over: the upload ends as a lost
// link once the timeout has passed, with nothing erased, never waits for ever.
TEST_F(CliFlashTest, AUnitWhoseLinkKeepsFailingEndsTheUploadAtTheTimeout) {
    start_sim("tank", {"--truncate", "0"});
    // The tool gets 2 seconds and the test waits up to 30, so an upload that never ends shows as
    // an unfinished run and not as a hanging test.
    const VelkRun run = run_velk(
        {"--json", "--port", link_, "--timeout", "2", "flash", pack(sample_image(256, 4), "lost")},
        std::chrono::seconds(30));
    // Fatal, because the exit code and output of a run that was cut off say nothing.
    ASSERT_TRUE(run.finished) << run.describe();
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.json().value("error_kind").toString(), "link_lost") << run.describe();
    EXPECT_TRUE(run.json().value("error").toString().contains("its link kept failing"))
        << run.describe();
    EXPECT_EQ(count(210), 0) << "nothing erased";
}

TEST_F(CliFlashTest, DigestMismatchExitsFourAndLeavesTheBootloader) {
    // A flash cell that does not take its value: the image is written, but
    // the device's digest differs.
    start_sim("bootloader", {"--corrupt-write", "5"});
    const QByteArray image = sample_image(2048, 5);
    const VelkRun run = velk({"--json", "flash", pack(image, "second")});
    ASSERT_EQ(run.exit_code, 4) << run.describe();
    const QJsonObject result = run.json();
    // Defaults to true, so that an object without "ok" fails.
    EXPECT_FALSE(result.value("ok").toBool(true));
    EXPECT_EQ(result.value("exit_code").toInt(), 4);
    // The described text first, then both digests: the file's and the one
    // the device computed, which the record holds too.
    const QString error = result.value("error").toString();
    EXPECT_TRUE(error.startsWith("Firmware checksum mismatch! The device computed "))
        << error.toStdString();
    const QString file_md5 =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex());
    EXPECT_TRUE(error.contains("the file's header says " + file_md5)) << error.toStdString();
    // Split at spaces, words 0 to 5 are "Firmware checksum mismatch! The device computed", so word
    // 6 is the digest with one punctuation mark behind it, which chopped(1) takes off. A change of
    // the message's wording has to be followed here.
    const QString device_md5 = error.section(' ', 6, 6).chopped(1);
    EXPECT_EQ(device_md5.size(), 32) << error.toStdString();
    EXPECT_NE(device_md5, file_md5);
    EXPECT_EQ(result.value("error_kind").toString(), "digest_mismatch");
    EXPECT_EQ(count(212), 1);
    EXPECT_EQ(count(5), 0) << "no return to the application after a mismatch";
    // The device is left where a new upload can begin.
    EXPECT_EQ(device_name(), "Velk Bootloader");
}

// Ctrl+C in the middle of the write: the upload is stopped through the
// worker, one line says where and in what state the device is, exit 130.
TEST_F(CliFlashTest, InterruptDuringTheWriteSaysWhereAndExits130) {
    // The latency on command 211 stretches the write of 4096 blocks (65536 / 16), so that the
    // signal arrives while blocks are still being sent.
    start_sim("bootloader", {"--latency", "211=3"});
    const QString file = pack(sample_image(64 * 1024, 9), "slow");
    // Started by hand because the test needs the process id while the tool is running, and
    // run_velk returns only with the finished result.
    QProcess velk;
    velk.start(QStringLiteral(VELK_CLI_PATH),
               {"--port", link_, "--timeout", "5", "flash", file, "--stay-in-bootloader"});
    ASSERT_TRUE(velk.waitForStarted());
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // Waits for the first write line, but gives up after 30 seconds or when the process ends, so a
    // tool that fails early leads to the assertion below and not to an endless loop.
    while (!err.contains("Write firmware") && timer.elapsed() < 30000 &&
           velk.state() == QProcess::Running) {
        // No event loop runs here; this call is what moves data from the pipes into the buffers of
        // QProcess. Its result is not needed, as the text gathered so far is checked on each
        // round.
        velk.waitForReadyRead(100);
        err += velk.readAllStandardError();
    }
    ASSERT_TRUE(err.contains("Write firmware")) << err.toStdString();
    ::kill(static_cast<pid_t>(velk.processId()), SIGINT);
    ASSERT_TRUE(velk.waitForFinished(30000));
    // Collects what was written between the signal and the exit, the error line among it.
    err += velk.readAllStandardError();
    // A process killed by the signal itself would be reported as CrashExit. NormalExit with code
    // 130 means the tool caught the signal and ended by its own path.
    EXPECT_EQ(velk.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velk.exitCode(), 130) << err.toStdString();
    const QString text = QString::fromUtf8(err);
    EXPECT_EQ(text.count("velk: error: "), 1) << err.toStdString();
    // The position depends on timing, so any six hex digits will do, while the total is fixed: 64
    // KiB is 0x010000.
    EXPECT_TRUE(text.contains(QRegularExpression(
        "velk: error: interrupted during the write at 0x[0-9a-f]{6} of 0x010000 bytes")))
        << err.toStdString();
    EXPECT_TRUE(text.contains("run `velk flash` again")) << err.toStdString();
    EXPECT_EQ(device_name(), "Velk Bootloader");

    // With --json the failure object names the stage it stopped in.
    QProcess json;
    // The second upload runs against the same simulator, which the first one left in its
    // bootloader.
    json.start(QStringLiteral(VELK_CLI_PATH), {"--json", "--port", link_, "--timeout", "5", "flash",
                                               file, "--stay-in-bootloader"});
    ASSERT_TRUE(json.waitForStarted());
    QByteArray progress;
    timer.restart();
    // Matches the raw text, so it relies on compact JSON without a space after the colon.
    while (!progress.contains("\"stage_name\":\"write\"") && timer.elapsed() < 30000 &&
           json.state() == QProcess::Running) {
        json.waitForReadyRead(100);
        progress += json.readAllStandardError();
    }
    ::kill(static_cast<pid_t>(json.processId()), SIGINT);
    ASSERT_TRUE(json.waitForFinished(30000));
    EXPECT_EQ(json.exitCode(), 130);
    // The whole of stdout has to be one JSON document. Anything extra makes the parse fail and
    // gives an empty object, and the checks below fail with it.
    const QJsonObject failure = QJsonDocument::fromJson(json.readAllStandardOutput()).object();
    EXPECT_EQ(failure.value("error_kind").toString(), "stopped");
    EXPECT_EQ(failure.value("stage_name").toString(), "write");
}

// A refused block is told once, by the tool; the worker's and the link's
// own lines about it appear only when asked for with -v.
TEST_F(CliFlashTest, FailureIsToldOnceAndLogLinesOnlyWithVerbose) {
    start_sim("bootloader", {"--error-reply", "211=3"});
    const QString file = pack(sample_image(512, 4), "refused");
    const VelkRun quiet = velk({"flash", file});
    ASSERT_EQ(quiet.exit_code, 1) << quiet.describe();
    EXPECT_EQ(quiet.err.count("velk: error: "), 1) << quiet.describe();
    // Counts the letters "code" anywhere on stderr, so any new message containing them would fail
    // this as well.
    EXPECT_EQ(quiet.err.count("code"), 1) << "the code is said once:\n" << quiet.describe();
    for (const char* log_text : {"Received error: ", "Firmware upload failed"}) {
        EXPECT_FALSE(quiet.err.contains(log_text)) << quiet.describe();
    }
    // The same file and fault again, now with -v. The error line still has to appear exactly once
    // beside the log lines.
    const VelkRun verbose = velk({"-v", "flash", file});
    ASSERT_EQ(verbose.exit_code, 1) << verbose.describe();
    EXPECT_EQ(verbose.err.count("velk: error: "), 1) << verbose.describe();
    EXPECT_TRUE(verbose.err.contains("Received error: 3")) << verbose.describe();
}

// A failed upload says where it stopped, why, the device's state and the
// next step; its JSON object names the subcommand and the stage.
TEST_F(CliFlashTest, FailureNamesStagePositionStateAndNextStep) {
    // The faults are simulator arguments. The texts are separate pieces of one error message, so
    // the wording between them is left open.
    struct Case {
        const char* name;
        QStringList faults;
        const char* stage;
        const char* kind;
        QStringList texts;
    };
    const std::vector<Case> cases = {
        {"refused block",
         {"--error-reply", "211=3"},
         "write",
         "device_refused",
         {"Received error from device, code: 3 — write failed at 0x000000 (0%): the device "
          "refused the block. The device",
          "in its bootloader", "run `velk flash` again"}},
        {"silent block",
         {"--silent-first", "211=100"},
         "write",
         "no_reply",
         {"write failed at 0x000000 (0%): the device did not answer", "run `velk flash` again"}},
        {"refused digest",
         {"--error-reply", "212=7"},
         "verify",
         "device_refused",
         {"Received error from device, code: 7 — verify failed: the device refused command 212 "
          "(digest)",
          "run `velk flash` again"}},
    };
    // Packed once for all cases, as a second call with the same name would meet an output that
    // exists.
    const QString file = pack(sample_image(1024, 8), "stages");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the simulator of the case before, so each case starts with its own fault only.
        start_sim("bootloader", c.faults);
        const VelkRun run = velk({"--json", "flash", file});
        // Ends the whole test, not just this case, since the fields of an unexpected result are of
        // no use.
        ASSERT_EQ(run.exit_code, 1) << run.describe();
        const QJsonObject failure = run.json();
        EXPECT_EQ(failure.value("subcommand").toString(), "flash") << run.describe();
        EXPECT_EQ(failure.value("stage_name").toString(), c.stage) << run.describe();
        EXPECT_EQ(failure.value("error_kind").toString(), c.kind) << run.describe();
        for (const QString& text : c.texts) {
            EXPECT_TRUE(failure.value("error").toString().contains(text))
                << text.toStdString() << "\n"
                << run.describe();
        }
    }
}

// An image larger than the device's flash (the emulator's holds 128 KiB):
// the block at 0x020000 is refused, and the message says so.
TEST_F(CliFlashTest, ImageLargerThanTheFlashIsRefusedAtItsEnd) {
    start_sim("bootloader");
    // 0x30000 is 196608 bytes and the refused address 0x020000 is 131072, two thirds of it, shown
    // as 66% because the fraction is cut off. 8192 blocks have been accepted by then.
    const VelkRun run = velk({"flash", pack(sample_image(0x30000, 2), "huge")});
    ASSERT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_TRUE(
        run.err.contains("velk: error: Received error from device, code: 3 — write failed at "
                         "0x020000 (66%): the device refused the block — is the image larger "
                         "than this device's flash?"))
        << run.describe();
}

// With --json nothing but JSON reaches stdout or stderr, log lines and
// frames included; progress carries stable stage names.
TEST_F(CliFlashTest, JsonModeWritesNothingButJson) {
    start_sim("tank", {"--error-reply", "211=3"});
    // This --trace belongs to the tool and makes it report frames; the simulator's option of the
    // same name writes the trace file. The refused block makes sure that there is a failure to
    // log.
    const VelkRun run =
        velk({"--json", "-vv", "--trace", "flash", pack(sample_image(256, 1), "j")});
    ASSERT_EQ(run.exit_code, 1) << run.describe();
    const QStringList err_lines = run.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(err_lines.isEmpty());
    std::set<QString> events;
    for (const QString& line : err_lines) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        ASSERT_TRUE(doc.isObject()) << "not JSON on stderr: " << line.toStdString();
        const QString event = doc.object().value("event").toString();
        events.insert(event);
        if (event == "progress") {
            EXPECT_TRUE(QStringList({"bootloader", "erase", "write", "verify", "app"})
                            .contains(doc.object().value("stage_name").toString()))
                << line.toStdString();
        }
    }
    // Equality works both ways: each of the three kinds must occur, so a silent stderr does not
    // pass, and a line of another kind, or without "event", adds an entry that breaks the match.
    EXPECT_EQ(events, (std::set<QString>{"frame", "log", "progress"})) << run.describe();
    ASSERT_EQ(run.json_lines().size(), 1U) << run.describe();
    EXPECT_EQ(run.json().value("stage_name").toString(), "write");
}

TEST_F(CliFlashTest, BadFilesExitFiveAndNothingIsSent) {
    start_sim("tank");
    QByteArray wrong_digest = read_file(pack(sample_image(256, 6), "good"));
    // The header is 4 bytes of size and 16 of MD5, so byte 4 is the first of the digest. XOR with
    // 0xFF changes it whatever its value is.
    wrong_digest[4] = static_cast<char>(wrong_digest[4] ^ 0xFF);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* reason;
    };
    for (const Case& c : {
             // The header takes 20 bytes and leaves 24 for the image, which is not a multiple of
             // 16. The next case, with 12 bytes, ends inside the header.
             Case{"unaligned.velkf", QByteArray(20 + 24, '\x01'), "16"},
             Case{"short.velkf", QByteArray(12, '\x01'), "header"},
             Case{"wrong-digest.velkf", wrong_digest, "does not match"},
         }) {
        SCOPED_TRACE(c.name);
        const VelkRun run = velk({"--json", "flash", write_file(c.name, c.bytes)});
        ASSERT_EQ(run.exit_code, 5) << run.describe();
        EXPECT_EQ(run.json().value("exit_code").toInt(), 5);
        EXPECT_TRUE(run.json().value("error").toString().contains(c.reason)) << run.describe();
    }
    // A raw image given to flash: the message says how to make a firmware
    // file of it.
    const QString raw = write_file("app.bin", sample_image(256, 6));
    const VelkRun raw_run = velk({"flash", raw});
    EXPECT_EQ(raw_run.exit_code, 5) << raw_run.describe();
    EXPECT_TRUE(raw_run.err.contains("not a .velkf firmware file")) << raw_run.describe();
    // The suggested command can be used as it stands: it keeps the given path and puts the output
    // beside it, with .bin replaced by .velkf.
    EXPECT_TRUE(raw_run.err.contains("`velk pack " + raw + " -o " + path("app.velkf") + "`"))
        << raw_run.describe();
    const VelkRun missing = velk({"flash", path("missing.velkf")});
    EXPECT_EQ(missing.exit_code, 5) << missing.describe();
    // Holds for all runs above together. The files are checked before anything is sent, so a bad
    // file costs the device not even a question for its name.
    EXPECT_TRUE(read_file(trace_).isEmpty()) << "nothing reached the device:\n"
                                             << read_file(trace_).toStdString();
}

TEST(CliFlashWithoutDevice, NoDeviceExitsThree) {
    QTemporaryDir dir;
    // A valid firmware file made by hand: the size 16 as four bytes, lowest first, then the MD5 of
    // the image and the image itself, 36 bytes in all. It has to be valid, as a bad file would
    // give exit code 5 instead of 3.
    const QByteArray file = QByteArray::fromHex("10000000") +
                            QCryptographicHash::hash(QByteArray(16, 'x'), QCryptographicHash::Md5) +
                            QByteArray(16, 'x');
    QFile out(dir.filePath("ok.velkf"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    // Closed explicitly because `out` stays in scope during the run, and the tool could otherwise
    // find the bytes still unwritten.
    out.close();
    const VelkRun run = run_velk(
        {"--json", "--port", dir.filePath("absent"), "--timeout", "0.5", "flash", out.fileName()});
    ASSERT_EQ(run.exit_code, 3) << run.describe();
    EXPECT_EQ(run.json().value("exit_code").toInt(), 3);
}

// Pack and inspect work on files alone, so these tests have neither a simulator nor a port, just a
// temporary directory of their own.
class PackInspect : public ::testing::Test {
protected:
    QString write_file(const QString& name, const QByteArray& bytes) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
    // An image of `size` bytes packed by `velk pack` into good.velkf; the
    // file's bytes, for a test to bend.
    QByteArray packed_good(int size, int seed) {
        // Always uses the names image.bin and good.velkf. Packing without --force refuses an
        // output that exists, so a test can call this only once.
        const QString bin = write_file("image.bin", sample_image(size, seed));
        const QString good = dir_.filePath("good.velkf");
        EXPECT_EQ(run_velk({"pack", bin, "-o", good}).exit_code, 0);
        QFile file(good);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    QTemporaryDir dir_;
};

TEST_F(PackInspect, RoundTrip) {
    // The sizes cover a nearly empty block, an exactly full one, a partly filled last one and an
    // image past 64 KiB, whose addresses no longer fit in 16 bits.
    for (const int size : {1, 16, 1000, 65536 + 5}) {
        SCOPED_TRACE(size);
        const QByteArray image = sample_image(size, size);
        const QString bin = write_file("image.bin", image);
        // The size is part of the name so that no round meets the output of the one before, which
        // pack would refuse to replace.
        const QString firmware = dir_.filePath(QStringLiteral("image-%1.velkf").arg(size));
        const VelkRun packed = run_velk({"--json", "pack", bin, "-o", firmware});
        ASSERT_EQ(packed.exit_code, 0) << packed.describe();
        const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
        EXPECT_EQ(packed.json().value("md5").toString(), md5);

        const VelkRun inspected = run_velk({"--json", "inspect", firmware});
        ASSERT_EQ(inspected.exit_code, 0) << inspected.describe();
        const QJsonObject report = inspected.json();
        // Rounds up to whole blocks: 1 and 16 bytes give 1 block, 1000 give 63 and 65541 give
        // 4097.
        const int blocks = (size + 15) / 16;
        EXPECT_TRUE(report.value("ok").toBool());
        EXPECT_TRUE(report.value("valid").toBool());
        EXPECT_EQ(report.value("verdict").toString(), "ok");
        EXPECT_EQ(report.value("firmware_size").toInt(), size);
        EXPECT_EQ(report.value("md5").toString(), md5);
        // Both digests cover the image at its true size, without the padding. If the fill bytes
        // were included, the sizes 1, 1000 and 65541 would fail here.
        EXPECT_EQ(report.value("image_md5").toString(), md5);
        EXPECT_EQ(report.value("blocks").toInt(), blocks);
        EXPECT_EQ(report.value("image_bytes").toInt(), blocks * 16);
        EXPECT_EQ(report.value("file_bytes").toInt(), 20 + blocks * 16);
        EXPECT_EQ(report.value("last_address").toInt(), blocks * 16 - 1) << "what the device sees";

        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(bytes.mid(20, size), image);
        // From the end of the image to the end of its last block: 15 bytes for size 1, 8 for 1000,
        // 11 for 65541 and none for 16.
        EXPECT_EQ(bytes.mid(20 + size), QByteArray(blocks * 16 - size, '\xFF'))
            << "padded as erased flash";
    }
}

TEST_F(PackInspect, InspectReportsWhatIsWrong) {
    QByteArray bytes = packed_good(100, 9);
    ASSERT_FALSE(bytes.isEmpty());
    const QString good = dir_.filePath("good.velkf");
    // Byte 10 lies within the digest at bytes 4 to 19, so the size field stays readable and still
    // says 100.
    bytes[10] = static_cast<char>(bytes[10] ^ 0x55);
    const QString corrupt = write_file("corrupt.velkf", bytes);
    // 100 bytes pack to 7 blocks and a file of 132 bytes. Without the last 3, the image part has
    // 109, which is not a multiple of 16.
    const QString unaligned = write_file("unaligned.velkf", bytes.left(bytes.size() - 3));

    const VelkRun bad_digest = run_velk({"--json", "inspect", corrupt});
    EXPECT_EQ(bad_digest.exit_code, 5) << bad_digest.describe();
    EXPECT_FALSE(bad_digest.json().value("ok").toBool(true));
    EXPECT_FALSE(bad_digest.json().value("valid").toBool(true));
    EXPECT_TRUE(bad_digest.json().value("verdict").toString().contains("does not match"));
    EXPECT_EQ(bad_digest.json().value("firmware_size").toInt(), 100) << "the fields are shown";

    const VelkRun short_file = run_velk({"inspect", unaligned});
    EXPECT_EQ(short_file.exit_code, 5) << short_file.describe();
    EXPECT_TRUE(short_file.out.contains("verdict:")) << short_file.describe();

    const VelkRun text = run_velk({"inspect", good});
    EXPECT_EQ(text.exit_code, 0) << text.describe();
    // The 7 blocks cover 112 bytes, addresses 0 to 111, and 111 is 0x6f. The size field keeps the
    // 100 bytes of the image before padding.
    EXPECT_TRUE(text.out.contains(
        QRegularExpression("^device writes: +7 blocks, flash 0x000000\\.\\.0x00006f$",
                           QRegularExpression::MultilineOption)))
        << text.describe();
    EXPECT_TRUE(text.out.contains(
        QRegularExpression("^size field: +100 bytes$", QRegularExpression::MultilineOption)))
        << text.describe();
}

// With --json, a file that fails the check is a failure as every failing
// command gives one (its error and kind, held to the schema by run_velk),
// whether its fields could be read or not.
TEST_F(PackInspect, AFileThatFailsTheCheckCarriesItsErrorInJson) {
    QByteArray corrupt = packed_good(100, 3);
    ASSERT_FALSE(corrupt.isEmpty());
    // Byte 25 is byte 5 of the image, behind the 20 byte header. Size and stored digest stay
    // intact, so the fields can be shown although the check fails.
    corrupt[25] = static_cast<char>(corrupt[25] ^ 0x01);
    struct Case {
        const char* name;
        QString path;
        bool fields_read;  // the header could be read, so its fields are shown
    };
    // The garbage text has 27 bytes, more than a header needs, and is still expected to give no
    // fields: length alone does not make a header readable.
    const Case cases[] = {
        {"header cut short", write_file("cut.velkf", corrupt.left(11)), false},
        {"garbage", write_file("garbage.velkf", QByteArray("not a firmware file at all\n")), false},
        {"image changed", write_file("changed.velkf", corrupt), true},
        {"missing", dir_.filePath("missing.velkf"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VelkRun run = run_velk({"--json", "inspect", c.path});
        EXPECT_EQ(run.exit_code, 5) << run.describe();
        const QJsonObject report = run.json();
        EXPECT_FALSE(report.value("ok").toBool(true)) << run.describe();
        EXPECT_EQ(report.value("error_kind").toString(), "bad_file") << run.describe();
        EXPECT_EQ(report.value("exit_code").toInt(), 5) << run.describe();
        EXPECT_TRUE(report.value("error").toString().contains(c.path)) << run.describe();
        EXPECT_EQ(report.value("subcommand").toString(), "inspect");
        EXPECT_FALSE(report.value("valid").toBool(true));
        // Fields that could not be read are left out of the object, not given as empty values, so
        // the test is for the key's presence.
        EXPECT_EQ(report.contains("md5"), c.fields_read) << run.describe();
    }
}

// A file that already is a firmware file is not packed a second time by
// mistake; --force packs it, with a warning on a line of its own (a JSON
// object with --json).
TEST_F(PackInspect, AnEmptyImageIsRefusedInTheUsersTerms) {
    const QString empty = write_file("empty.bin", {});
    const QString output = dir_.filePath("x.velkf");
    const VelkRun refused = run_velk({"pack", empty, "-o", output});
    EXPECT_EQ(refused.exit_code, 5) << refused.describe();
    EXPECT_TRUE(refused.err.startsWith("velk: error: ")) << refused.describe();
    EXPECT_TRUE(refused.err.contains(empty + ": the image is empty")) << refused.describe();
    // The library's function names are no words of the tool's.
    EXPECT_FALSE(refused.err.contains("pack_firmware")) << refused.describe();
    // A refused pack leaves no output file behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(output));
}

TEST_F(PackInspect, PackOfAFirmwareFileNeedsForce) {
    const QString bin = write_file("image.bin", sample_image(64, 3));
    const QString once = dir_.filePath("once.velkf");
    ASSERT_EQ(run_velk({"pack", bin, "-o", once}).exit_code, 0);
    const QString twice = dir_.filePath("twice.velkf");
    const VelkRun refused = run_velk({"pack", once, "-o", twice});
    // Nothing exists at the output path yet, so this refusal is about the input. Exit code 2 marks
    // a use of the command that was turned down, where 5 stands for a bad file.
    EXPECT_EQ(refused.exit_code, 2) << refused.describe();
    EXPECT_TRUE(refused.err.contains("already is a firmware file")) << refused.describe();
    EXPECT_TRUE(refused.err.contains("--force")) << refused.describe();
    EXPECT_FALSE(QFile::exists(twice));

    const VelkRun forced = run_velk({"--json", "pack", once, "-o", twice, "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.describe();
    // With --force the whole firmware file, header included, is taken as a plain image: 20 + 64 =
    // 84 bytes. Here image_bytes is the size before padding, whereas inspect reports whole blocks
    // under that name.
    EXPECT_EQ(forced.json().value("image_bytes").toInt(), 20 + 64);
    const auto events = forced.stderr_json_lines();
    ASSERT_EQ(events.size(), 1U) << forced.describe();
    EXPECT_EQ(events.front().value("event").toString(), "warning");
    EXPECT_TRUE(events.front().value("message").toString().contains("already is a firmware"));
    // One newline on all of stderr: the warning is a single line and nothing follows it.
    EXPECT_EQ(forced.err.count('\n'), 1) << forced.describe();

    // By now the output exists as well, so --force is needed for both reasons.
    const VelkRun text = run_velk({"pack", once, "-o", twice, "--force"});
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    EXPECT_TRUE(text.err.startsWith("velk: warning: ")) << text.describe();
}

// An output that exists is replaced only with --force; one that is the
// image itself never, since the image would be lost.
TEST_F(PackInspect, PackKeepsExistingFilesAndNeverItsOwnInput) {
    const QByteArray raw = sample_image(64, 4);
    const QString bin = write_file("app.bin", raw);
    const QString out = dir_.filePath("app.velkf");
    ASSERT_EQ(run_velk({"pack", bin, "-o", out}).exit_code, 0);
    const VelkRun again = run_velk({"--json", "pack", bin, "-o", out});
    EXPECT_EQ(again.exit_code, 2) << again.describe();
    EXPECT_TRUE(again.json().value("error").toString().contains("already exists: pass --force"))
        << again.describe();
    // The same command as the refused one, so the existing output was the only obstacle.
    EXPECT_EQ(run_velk({"pack", bin, "-o", out, "--force"}).exit_code, 0);

    // Runs without and with --force, as the option that permits replacing a file must not permit
    // replacing the input.
    for (const QStringList& extra : {QStringList{}, QStringList{"--force"}}) {
        SCOPED_TRACE(extra.join(' ').toStdString());
        const VelkRun self = run_velk(QStringList{"--json", "pack", bin, "-o", bin} + extra);
        EXPECT_EQ(self.exit_code, 2) << self.describe();
        EXPECT_TRUE(self.json().value("error").toString().contains("is the image itself"))
            << self.describe();
        // Reads the image back, since an exit code of 2 alone would not show that the file was
        // left untouched.
        QFile image(bin);
        ASSERT_TRUE(image.open(QIODevice::ReadOnly));
        EXPECT_EQ(image.readAll(), raw) << "the image was overwritten";
    }
}

TEST_F(PackInspect, PackRefusesWhatCannotBeAFirmware) {
    const QString empty = write_file("empty.bin", {});
    // Uses the same output name as the run after it. That works because the refused pack creates
    // no file.
    EXPECT_EQ(run_velk({"pack", empty, "-o", dir_.filePath("x.velkf")}).exit_code, 5);
    EXPECT_EQ(
        run_velk({"pack", dir_.filePath("none.bin"), "-o", dir_.filePath("x.velkf")}).exit_code, 5);
    const QString bin = write_file("image.bin", sample_image(32, 0));
    // The input is good here and the output cannot be written, as its directory does not exist and
    // pack does not create it. That too ends with code 5.
    EXPECT_EQ(run_velk({"pack", bin, "-o", dir_.filePath("no/dir/x.velkf")}).exit_code, 5);
}

}  // namespace

int main(int argc, char** argv) {
    // Made before any test runs and kept until the last has ended, so the Qt classes used by the
    // tests have an application object. It refers to argc and argv, which outlive it in main.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
