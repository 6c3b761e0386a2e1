// Several devices through the real `velk`: the probed list, a choice by UID,
// `flash --all` and the station, against velk_sim serving several units.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <set>

#include "connect/frame.h"
#include "support/emulated_device.h"
#include "support/pty_peer.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

// Byte i is i * 11 + seed, kept to 8 bits: seed 3 gives 3, 14, 25, and at i = 23 the sum 256 wraps
// to 0. Seeds that differ modulo 256 give images that differ in every byte.
QByteArray sample_image(int size, int seed) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i) {
        image[i] = static_cast<char>((i * 11 + seed) & 0xFF);
    }
    return image;
}

// A file that cannot be opened gives an empty list, so callers check the size before they index. A
// line that does not parse still counts, as an empty object, and then fails the checks on its
// values.
std::vector<QJsonObject> json_file_lines(const QString& path) {
    QFile file(path);
    std::vector<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A file that ends in a newline splits into one extra, empty piece, which must not count
        // as a record.
        if (!line.isEmpty()) {
            lines.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    return lines;
}

// Each test gets its own directory, link names and simulator, so nothing carries over between
// tests. A test may run further simulators beside sim_, as long as each has a link number of its
// own.
class CliFleetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // velk_sim serving `count` units on LINK-1 ... LINK-count.
    void start_units(int count, const QStringList& extra = {}) {
        // The new process is constructed before the assignment drops the old one, so a test that
        // starts units twice must reset sim_ first. Of the links, SimProcess is given the
        // highest-numbered one.
        sim_ = std::make_unique<SimProcess>(
            velk::testing::quick_sim_args(QStringLiteral("tank"), link_) +
                QStringList{"--count", QString::number(count)} + extra,
            unit_link(count));
        ASSERT_TRUE(sim_->wait_present(10s)) << sim_->output().toStdString();
    }

    QString unit_link(int number) const { return link_ + "-" + QString::number(number); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // --port for each unit link, 1 ... count.
    QStringList ports(int count) const {
        // ports(2) gives --port LINK-1 --port LINK-2. A link need not exist yet: the station test
        // names a third one before its unit is started.
        QStringList args;
        for (int number = 1; number <= count; ++number) {
            args << "--port" << unit_link(number);
        }
        return args;
    }

    // Packs the image with `velk pack` itself, so the tests flash what the tool produces. The
    // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    QString write_firmware(const QString& name, int seed, int size = 4096) {
        const QString image = path(name + ".bin");
        QFile out(image);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(sample_image(size, seed));
        // Closing flushes the buffered bytes; `velk pack` reads the file from another process and
        // must find it whole.
        out.close();
        const QString file = path(name + ".velkf");
        const VelkRun packed = run_velk({"pack", image, "-o", file});
        EXPECT_EQ(packed.exit_code, 0) << packed.describe();
        return file;
    }

    // The order of these members matters: link_ is built from dir_, and sim_, declared last, is
    // destroyed first, while the directory that holds its links still exists.
    QTemporaryDir dir_;
    QString link_ = dir_.filePath("v");
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(CliFleetTest, ListProbesEachPortAndCountsOnlyVelkDevices) {
    start_units(2);
    // A board of another maker on the vendor's default IDs.
    velk::testing::PtyPeer other;
    // The peer answers command 1 with a foreign name and leaves every other command unanswered, so
    // it is a live port that still must not pass for a Velk device.
    other.serve([](velk::testing::PtyPeer& peer, const velk::Frame& frame) {
        if (frame.command == 1) {
            peer.reply(1, velk::as_bytes(std::string_view("Acme Sensor")));
        }
    });
    const QString other_port = QString::fromStdString(other.slave_path());
    // The foreign port is given last, and the checks below rely on the list keeping that order:
    // entries 0 and 1 are the units, entry 2 is the other board.
    const VelkRun listed = run_velk(ports(2) + QStringList{"--port", other_port, "--json", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.describe();
    const QJsonArray entries = listed.json().value("ports").toArray();
    ASSERT_EQ(entries.size(), 3);
    std::set<QString> uids;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject entry = entries[i].toObject();
        EXPECT_EQ(entry.value("state").toString(), "velk");
        EXPECT_EQ(entry.value("name").toString(), "Velk Tank");
        EXPECT_EQ(entry.value("software_version").toString(), "1.2.3");
        EXPECT_TRUE(entry.value("velk").toBool());
        uids.insert(entry.value("uid").toString());
    }
    // Equal UIDs would collapse into one element, so a size of 2 shows that the units are told
    // apart.
    EXPECT_EQ(uids.size(), 2U);
    const QJsonObject not_ours = entries[2].toObject();
    EXPECT_EQ(not_ours.value("state").toString(), "not a Velk device");
    EXPECT_FALSE(not_ours.value("velk").toBool());

    // --no-probe opens nothing: the other board is asked nothing.
    const std::size_t asked = other.requests().size();
    const VelkRun plain = run_velk({"--port", other_port, "--json", "list", "--no-probe"});
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    // The key must be absent, not merely empty: without a probe there is no state to report.
    EXPECT_FALSE(plain.json().value("ports").toArray()[0].toObject().contains("state"));
    EXPECT_EQ(other.requests().size(), asked);

    // Two units and the other board: ambiguous between the two units only,
    // and --uid picks one.
    const VelkRun ambiguous =
        run_velk(ports(2) + QStringList{"--port", other_port, "--timeout", "1", "info"});
    EXPECT_EQ(ambiguous.exit_code, 2) << ambiguous.describe();
    EXPECT_TRUE(ambiguous.err.contains("2 devices are attached")) << ambiguous.describe();
    EXPECT_FALSE(ambiguous.err.contains(other_port)) << ambiguous.describe();
    // The tool says how to name one, in its own flags.
    EXPECT_TRUE(ambiguous.err.contains("--uid UID")) << ambiguous.describe();
    // This UID was listed for the second port, so the run that chooses it must report unit_link(2)
    // as well as the same UID.
    const QString second = entries[1].toObject().value("uid").toString();
    const VelkRun chosen =
        run_velk(ports(2) + QStringList{"--port", other_port, "--uid", second, "--json", "info"});
    ASSERT_EQ(chosen.exit_code, 0) << chosen.describe();
    EXPECT_EQ(chosen.json().value("uid").toString(), second);
    EXPECT_EQ(chosen.json().value("port").toString(), unit_link(2));

    const VelkRun bad_uid = run_velk({"--uid", "xyz", "info"});
    EXPECT_EQ(bad_uid.exit_code, 2) << bad_uid.describe();
}

TEST_F(CliFleetTest, FlashAllLandsEachImageOnItsUnitAndRecordsEach) {
    // The pair trades port names at every restart: only the UID tells them.
    start_units(2, {"--swap-links"});
    const QString firmware = write_firmware("app", 3);
    const QString record = path("record.jsonl");
    const VelkRun run =
        run_velk(ports(2) + QStringList{"flash", "--all", firmware, "--record", record});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.err.count("PASS"), 2) << run.describe();
    const auto lines = json_file_lines(record);
    ASSERT_EQ(lines.size(), 2U);
    std::set<QString> uids;
    // The order of the records is left open. Two different UIDs show that each unit was recorded,
    // not one of them twice.
    for (const auto& line : lines) {
        EXPECT_EQ(line.value("outcome").toString(), "verified");
        EXPECT_EQ(line.value("after").toObject().value("name").toString(), "Velk Tank");
        uids.insert(line.value("uid").toString());
    }
    EXPECT_EQ(uids.size(), 2U);

    // Now current: skipped, verified, nothing written, recorded so.
    const VelkRun again = run_velk(ports(2) + QStringList{"--json", "flash", "--all", firmware,
                                                          "--skip-if-current", "--record", record});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    const auto results = again.json_lines();
    ASSERT_EQ(results.size(), 2U) << again.describe();
    for (const auto& result : results) {
        EXPECT_EQ(result.value("verdict").toString(), "SKIP");
        EXPECT_TRUE(result.value("already_current").toBool());
    }
    // The second run appends to the same record: two lines from the first run and two from this
    // one make four, so the skipped ones are at 2 and 3.
    const auto all = json_file_lines(record);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all[2].value("outcome").toString(), "skipped");
    EXPECT_EQ(all[3].value("outcome").toString(), "skipped");
}

TEST_F(CliFleetTest, FlashAllReportsAnUnpluggedUnitFailedWhileTheOtherPasses) {
    // The units run in separate simulators so that the unplug option reaches only the one on link
    // 2.
    start_units(1);
    SimProcess doomed(velk::testing::quick_sim_args(QStringLiteral("tank"), unit_link(2)) +
                          QStringList{"--unplug-after-writes", "30"},
                      unit_link(2));
    ASSERT_TRUE(doomed.wait_present(10s));
    const QString firmware = write_firmware("app", 5);
    const VelkRun run = run_velk(ports(2) + QStringList{"--json", "flash", "--all", firmware});
    // One failed unit makes the whole run exit with 1, even though the other passed.
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    const auto results = run.json_lines();
    ASSERT_EQ(results.size(), 2U) << run.describe();
    // Results are looked up by port, since the order in which units finish is not fixed. A port
    // with no result yields an empty object, whose verdict matches neither PASS nor FAIL.
    std::map<QString, QJsonObject> by_port;
    for (const auto& result : results) {
        by_port[result.value("port").toString()] = result;
    }
    EXPECT_EQ(by_port[unit_link(1)].value("verdict").toString(), "PASS") << run.describe();
    EXPECT_EQ(by_port[unit_link(2)].value("verdict").toString(), "FAIL") << run.describe();
    EXPECT_FALSE(by_port[unit_link(2)].value("error_kind").toString().isEmpty());
}

TEST_F(CliFleetTest, StationFlashesUnitsOnceAndOneArrivingLaterThenSummarises) {
    start_units(2);
    const QString firmware = write_firmware("app", 7);
    const QString record = path("record.jsonl");
    QProcess station;
    station.start(QStringLiteral(VELK_CLI_PATH),
                  ports(3) + QStringList{"station", firmware, "--record", record});
    ASSERT_TRUE(station.waitForStarted(10000));
    QString err;
    // The count is a running total, because err keeps everything read so far: after two verdicts,
    // waiting for one more unit means asking for 3.
    const auto wait_for_verdicts = [&](int count) {
        QElapsedTimer timer;
        timer.start();
        while (err.count("PASS") < count && timer.elapsed() < 60000) {
            // No event loop runs in these tests, so this call is what lets QProcess take in
            // output; the short wait also lets the time limit be checked.
            station.waitForReadyRead(200);
            err += QString::fromUtf8(station.readAllStandardError());
        }
        return err.count("PASS") >= count;
    };
    ASSERT_TRUE(wait_for_verdicts(2)) << err.toStdString();
    // A third unit plugged in while the station runs.
    SimProcess late(velk::testing::quick_sim_args(QStringLiteral("unit"), unit_link(3)),
                    unit_link(3));
    ASSERT_TRUE(late.wait_present(10s));
    ASSERT_TRUE(wait_for_verdicts(3)) << err.toStdString();
    ::kill(static_cast<pid_t>(station.processId()), SIGINT);
    ASSERT_TRUE(station.waitForFinished(30000));
    // Picks up what was written between the last wait and the exit, so that the exact count below
    // sees all of the output.
    err += QString::fromUtf8(station.readAllStandardError());
    const QString out = QString::fromUtf8(station.readAllStandardOutput());
    EXPECT_EQ(station.exitCode(), 0) << err.toStdString() << out.toStdString();
    // Units that stayed were not flashed again.
    EXPECT_EQ(err.count("PASS"), 3) << err.toStdString();
    EXPECT_TRUE(out.contains("Velk Tank        passed 2")) << out.toStdString();
    EXPECT_TRUE(out.contains("Velk Unit        passed 1")) << out.toStdString();
    EXPECT_EQ(json_file_lines(record).size(), 3U);
}

// Ctrl+C during `flash --all` means what it means at the station: the first
// lets the running uploads finish (said once), the second stops them
// between blocks, each unit saying where it stopped.
TEST_F(CliFleetTest, FlashAllFirstCtrlCLetsUploadsFinishTheSecondStopsThem) {
    struct Case {
        int presses;
        int exit_code;
        const char* verdict;
    };
    // One press ends in success. Two end in 130, the shell convention of 128 plus the number of
    // SIGINT, 2.
    for (const Case& c : {Case{1, 0, "PASS"}, Case{2, 130, "FAIL"}}) {
        SCOPED_TRACE(c.presses);
        // The old simulator must be gone before the next one starts, since both use the same link
        // names.
        sim_.reset();
        // The added delays keep both uploads running long enough for the signals to arrive in the
        // middle of them.
        start_units(2, {"--latency", "211=2", "--erase-ms", "50"});
        const QString firmware =
            write_firmware(QString("slow%1").arg(c.presses), c.presses, 8 * 1024);
        QProcess velk;
        velk.start(QStringLiteral(VELK_CLI_PATH),
                   ports(2) + QStringList{"flash", "--all", firmware});
        ASSERT_TRUE(velk.waitForStarted(10000));
        QString err;
        const auto wait_for = [&](const QString& text) {
            QElapsedTimer timer;
            timer.start();
            // Also stops when the process ends, so an early exit fails at once instead of using up
            // the time limit.
            while (!err.contains(text) && velk.state() == QProcess::Running &&
                   timer.elapsed() < 30000) {
                velk.waitForReadyRead(100);
                err += QString::fromUtf8(velk.readAllStandardError());
            }
            return err.contains(text);
        };
        ASSERT_TRUE(wait_for("Write firmware")) << err.toStdString();
        ::kill(static_cast<pid_t>(velk.processId()), SIGINT);
        // Waiting for the reply to the first press keeps the two apart: a SIGINT sent while
        // another is still pending can merge with it and count as one.
        ASSERT_TRUE(wait_for("finishing 2 running uploads; Ctrl+C again stops them"))
            << err.toStdString();
        if (c.presses == 2) {
            ::kill(static_cast<pid_t>(velk.processId()), SIGINT);
        }
        ASSERT_TRUE(velk.waitForFinished(60000));
        err += QString::fromUtf8(velk.readAllStandardError());
        EXPECT_EQ(velk.exitCode(), c.exit_code) << err.toStdString();
        // The verdict is matched with the two spaces after it, so the same word in other text is
        // not counted.
        EXPECT_EQ(err.count(QString("%1  ").arg(c.verdict)), 2) << err.toStdString();
        EXPECT_EQ(err.count("finishing 2 running uploads"), 1) << err.toStdString();
        if (c.presses == 2) {
            // Each where it was: one may still have been erasing.
            EXPECT_EQ(err.count(": interrupted "), 2) << err.toStdString();
        }
    }
}

// An option that picks one device cannot be honoured by a run over every
// unit: refused before anything is flashed, never ignored.
TEST_F(CliFleetTest, RunsOverEveryUnitRefuseAChoiceOfOneDevice) {
    const QString trace = path("sim.trace");
    start_units(1, {"--trace", trace});
    const QString firmware = write_firmware("app", 11);
    // (--serial with --port is refused by the parser already.)
    const std::vector<QStringList> lines = {
        ports(1) + QStringList{"--uid", "010203040506070809101112", "flash", "--all", firmware},
        {"--serial", "SN1", "flash", "--all", firmware},
        ports(1) + QStringList{"--uid", "010203040506070809101112", "station", firmware},
    };
    for (const QStringList& line : lines) {
        const VelkRun run = run_velk(line);
        EXPECT_EQ(run.exit_code, 2) << run.describe();
        EXPECT_TRUE(run.err.contains("picks one device")) << run.describe();
    }
    // The unit was not even asked who it is.
    QFile frames(trace);
    // A trace that was never created and one that is blank both mean that no frame arrived; the
    // open is tried first, so a missing file is never read.
    EXPECT_TRUE(!frames.open(QIODevice::ReadOnly) || frames.readAll().trimmed().isEmpty());
}

// A --firmware name that is no application's would match no unit: refused
// with the names there are, not accepted to leave every unit alone.
TEST_F(CliFleetTest, StationRefusesAFirmwareNameThatNoApplicationHas) {
    // No simulator is started: the name has to be refused without any device. It differs from
    // "Velk Tank" only in case, so names are compared case-sensitively.
    const QString firmware = write_firmware("app", 13);
    const VelkRun run =
        run_velk({"--port", unit_link(1), "station", "--firmware", "velk tank=" + firmware});
    EXPECT_EQ(run.exit_code, 2) << run.describe();
    EXPECT_TRUE(run.err.contains("\"velk tank\" is no application's name")) << run.describe();
    EXPECT_TRUE(run.err.contains("\"Velk Tank\", \"Velk Unit\"")) << run.describe();
}

TEST_F(CliFleetTest, StationRefusesARecordItCannotWriteBeforeFlashingAnything) {
    start_units(1);
    const QString firmware = write_firmware("app", 9);
    const VelkRun run = run_velk(
        ports(1) + QStringList{"station", firmware, "--record", path("missing/record.jsonl")});
    // The directory "missing" is never created, so the record cannot be opened. The exit code is
    // 5, apart from the 2 that the refused command lines above give.
    EXPECT_EQ(run.exit_code, 5) << run.describe();
    EXPECT_TRUE(run.err.contains("record")) << run.describe();
    EXPECT_TRUE(run.err.contains("nothing was flashed")) << run.describe();
}

}  // namespace

// The Qt application object is created before any test runs and outlives them all, but its event
// loop is never started; the tests use QProcess's blocking waits instead.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
