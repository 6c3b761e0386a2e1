// Signed releases, whichever way the tool is asked: `velk flash`, `velk
// flash --all` with the one device and the station agree on the exit code,
// the unit's JSON and the record line for every case of the shared table,
// and a refused case sends the unit no erase and leaves it in its
// application.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <filesystem>
#include <string>
#include <vector>

#include "support/emulated_device.h"
#include "support/release_cases.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::ReleaseCase;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

using Path = velk::testing::UploadPath;
using velk::testing::json_lines_of;
using velk::testing::upload_path_name;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Requests of `command` in a velk_sim trace ("<time> req <command> ...").
int requests_in_trace(const QString& trace, int command) {
    QFile file(trace);
    // An unreadable trace gives -1, which cannot be mistaken for a count of zero, so a missing
    // trace fails a case that expects no erase instead of passing it.
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    int count = 0;
    // The spaces on both sides make the number match as a whole word: a search for 210 does not
    // count a request 2100.
    const QString needle = QStringLiteral(" req %1 ").arg(command);
    for (const QByteArray& line : file.readAll().split('\n')) {
        count += QString::fromUtf8(line).contains(needle) ? 1 : 0;
    }
    return count;
}

// One test for each pair of case and upload path. GoogleTest builds a new fixture for each of
// them, so the record and the trace start with nothing from another pair and their contents can be
// counted exactly.
class ReleaseAgreement : public ::testing::TestWithParam<std::tuple<ReleaseCase, Path>> {
protected:
    void SetUp() override {
        // The machine's own trusted folders must not decide the cases: the
        // user's is this test's, and the system's must be empty.
        ASSERT_FALSE(std::filesystem::exists(velk::SYSTEM_TRUSTED_KEYS_DIR))
            << "this machine trusts release keys system-wide; the cases need it not to";
        saved_config_ = qgetenv("XDG_CONFIG_HOME");
        // Child processes inherit this environment, so it has to be set before the first one
        // starts. The tool then looks for the user's configuration under dir_.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_ / "config"));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_config_); }

    // Stays the first member: keys_ and link_ are initialised from it in declaration order, and it
    // is destroyed after them.
    velk::testing::TempDir dir_;
    velk::testing::ReleaseKeys keys_{dir_};
    QString link_ = q(dir_ / "unit");
    QByteArray saved_config_;
};

TEST_P(ReleaseAgreement, EveryPathGivesTheSameVerdict) {
    const auto& [c, path] = GetParam();
    const std::string firmware = velk::testing::make_release_case(dir_, c, keys_);
    const QString trace = q(dir_ / "trace.txt");
    QStringList sim_args = velk::testing::quick_sim_args(QStringLiteral("tank"), link_);
    sim_args << "--trace" << trace << c.sim_args;
    SimProcess sim(sim_args, link_);
    ASSERT_TRUE(sim.wait_present(10s)) << sim.output().toStdString();

    const QString record = q(dir_ / "record.jsonl");
    QStringList upload{q(firmware), "--record", record};
    if (c.trust) {
        upload << "--trust" << q(keys_.trusted_pub);
    }
    if (c.allow_downgrade) {
        upload << "--allow-downgrade";
    }
    // The port and the timeout go before the command word, the file and its options after it. The
    // same two lists therefore serve all three paths, and only the words between them differ.
    const velk::testing::PathOutcome got =
        velk::testing::run_upload_path(path, {"--port", link_, "--timeout", "5"}, upload);
    const std::string where = upload_path_name(path) + " " + c.name + "\n--- stdout\n" +
                              got.out.toStdString() + "--- stderr\n" + got.err.toStdString();

    EXPECT_EQ(got.exit_code, c.exit_code) << where;
    // A missing error_kind reads as an empty string, so a case that expects no error is compared
    // in the same way as a failing one.
    EXPECT_EQ(got.unit.value("error_kind").toString().toStdString(), c.error_kind) << where;
    EXPECT_EQ(requests_in_trace(trace, 210), c.erases) << "erase requests\n" << where;

    QFile file(record);
    // A record file that was never created counts as no lines. That is right for a case that
    // expects no record and fails the size check below for one that does.
    const auto records = file.open(QIODevice::ReadOnly)
                             ? json_lines_of(QString::fromUtf8(file.readAll()))
                             : std::vector<QJsonObject>{};
    // Has to be fatal, since front() below is undefined on an empty list. Asking for exactly one
    // line also catches a path that records the same upload twice.
    ASSERT_EQ(records.size(), c.record ? 1U : 0U) << where;
    if (c.record) {
        const QJsonObject& line = records.front();
        EXPECT_EQ(line.value("outcome").toString().toStdString(), c.outcome) << where;
        EXPECT_EQ(line.value("error_kind").toString().toStdString(), c.error_kind) << where;
        // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
        EXPECT_EQ(line.value("file").toObject().value("sha256").toString().size(), 64) << where;
        const QJsonObject release = line.value("release").toObject();
        if (c.trust) {
            EXPECT_EQ(release.value("state").toString(), "trusted") << where;
            EXPECT_EQ(release.value("title").toString().toStdString(), c.manifest.title) << where;
            EXPECT_EQ(release.value("signer_key_id").toString().toStdString(),
                      velk::key_id_hex(keys_.trusted.key_id))
                << where;
            EXPECT_EQ(release.value("signer_name").toString(), "line-key") << where;
        } else {
            EXPECT_EQ(release.value("state").toString(), "no_release") << where;
            EXPECT_FALSE(line.contains("release_checks")) << where;
        }
        if (!c.refused_check.empty()) {
            // Without this flag a record with no refused entry would pass, because the checks
            // inside the loop would not run. If several entries are refused, each must carry the
            // expected name and a value for both the unit and the release.
            bool named = false;
            for (const QJsonValue& check : line.value("release_checks").toArray()) {
                const QJsonObject entry = check.toObject();
                if (entry.value("status").toString() == "refused") {
                    EXPECT_EQ(entry.value("check").toString().toStdString(), c.refused_check)
                        << where;
                    EXPECT_FALSE(entry.value("unit").toString().isEmpty()) << where;
                    EXPECT_FALSE(entry.value("release").toString().isEmpty()) << where;
                    named = true;
                }
            }
            EXPECT_TRUE(named) << "the refusing check is in the record\n" << where;
            EXPECT_NE(line.value("error").toString().indexOf(q(c.refused_check + " check")), -1)
                << where;
        }
        if (c.erases > 0) {
            // A missing stage reads as an undefined value, which is not a double, so all four
            // stages must be there as numbers.
            const QJsonObject stages = line.value("stage_seconds").toObject();
            for (const char* stage : {"bootloader", "erase", "write", "verify"}) {
                EXPECT_TRUE(stages.value(stage).isDouble()) << stage << "\n" << where;
            }
        }
    }
    if (c.exit_code == 6) {
        // Left as it was found: in its application, answering.
        const VelkRun info = run_velk({"--port", link_, "--timeout", "5", "--json", "info"});
        // The simulator is still running here. json() is empty unless info printed exactly one
        // line, so a unit that gives no answer fails on the name.
        EXPECT_EQ(info.json().value("name").toString(), "Velk Tank") << info.describe() << where;
    }
}

std::vector<std::tuple<ReleaseCase, Path>> all_cases() {
    std::vector<std::tuple<ReleaseCase, Path>> all;
    for (const Path path : {Path::Flash, Path::FlashAll, Path::Station}) {
        // The list is asked for again for each path because the loop moves the cases out of it.
        // Ten cases would give 30 tests.
        for (ReleaseCase& c : velk::testing::release_cases()) {
            all.emplace_back(std::move(c), path);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseAgreement, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. The path's name keeps the three runs of one case
                             // apart, and a case's own name must keep to the same characters.
                             return std::get<0>(info.param).name + "_" +
                                    upload_path_name(std::get<1>(info.param));
                         });

}  // namespace

int main(int argc, char** argv) {
    // Lives on the stack of main, so it outlasts every test. No event loop is run: the process
    // helpers use Qt's blocking wait calls instead.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
