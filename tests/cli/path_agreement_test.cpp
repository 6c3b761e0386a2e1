// One device, one upload, whichever way the tool is asked: `velk flash`,
// `velk flash --all` with the one device, and the station must agree on the
// exit code, the record line (outcome, kind, stage, address) and what the
// JSON output says, for a clean upload, a unit already up to date and the
// faults that end an upload in each stage. With --json, standard error holds
// JSON lines alone on every path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "support/emulated_device.h"
#include "support/json_contract.h"
#include "support/upload_cases.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

using Path = velk::testing::UploadPath;
using velk::testing::json_lines_of;
using velk::testing::upload_path_name;

using Case = velk::testing::UploadCase;

// The JSON contract of standard error: every line one object.
void expect_json_lines_only(const QString& err, const std::string& where) {
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8()).isObject())
            << where << ": not a JSON line on stderr: " << line.toStdString();
    }
}

class PathAgreement : public ::testing::TestWithParam<std::tuple<Case, Path>> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString file(const QString& name) const { return dir_.filePath(name); }

    QString write_firmware() {
        QByteArray image(2048, '\0');
        for (int i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
        }
        const QString raw = file("app.bin");
        QFile out(raw);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(image);
        out.close();
        const QString firmware = file("app.velkf");
        const VelkRun packed = run_velk({"pack", raw, "-o", firmware});
        EXPECT_EQ(packed.exit_code, 0) << packed.describe();
        return firmware;
    }

    velk::testing::PathOutcome run_path(Path path, const QString& firmware, const QString& record,
                                        bool skip, std::optional<int> write_window) {
        QStringList upload{firmware, "--record", record};
        if (skip) {
            upload << "--skip-if-current";
        }
        if (write_window) {
            upload << "--window" << QString::number(*write_window);
        }
        return velk::testing::run_upload_path(path, {"--port", link_, "--timeout", "5"}, upload);
    }

    QTemporaryDir dir_;
    QString link_ = dir_.filePath("agree");
};

TEST_P(PathAgreement, EveryPathTellsTheSameOutcome) {
    const auto& [c, path] = GetParam();
    QStringList sim_args = velk::testing::quick_sim_args(QStringLiteral("tank"), link_);
    sim_args << c.sim_args;
    SimProcess sim(sim_args, link_);
    ASSERT_TRUE(sim.wait_present(10s)) << sim.output().toStdString();
    const QString firmware = write_firmware();
    if (c.already_current) {
        const VelkRun first = run_velk({"--port", link_, "--timeout", "5", "flash", firmware});
        ASSERT_EQ(first.exit_code, 0) << first.describe();
    }
    const QString record = file("record.jsonl");
    const velk::testing::PathOutcome got =
        run_path(path, firmware, record, c.already_current, c.write_window);
    const std::string where = upload_path_name(path) + " " + c.name + "\n--- stdout\n" +
                              got.out.toStdString() + "--- stderr\n" + got.err.toStdString();

    EXPECT_EQ(got.exit_code, c.exit_code) << where;
    expect_json_lines_only(got.err, where);
    if (path == Path::Station) {
        // run_velk() holds the other paths' output to the schemas.
        velk::testing::expect_schema(velk::testing::Schema::Result, got.out, "velk station");
        velk::testing::expect_schema(velk::testing::Schema::Events, got.err, "velk station");
    }
    for (const QJsonObject& line : json_lines_of(got.out)) {
        EXPECT_FALSE(line.isEmpty()) << where;
        EXPECT_FALSE(line.contains("command") && !line.value("command").isDouble())
            << "`command` is only ever a device command code\n"
            << where;
    }

    // The unit's own JSON object.
    ASSERT_FALSE(got.unit.isEmpty()) << where;
    EXPECT_EQ(got.unit.value("error_kind").toString().toStdString(), c.error_kind) << where;
    if (!c.stage_name.empty()) {
        EXPECT_EQ(got.unit.value("stage_name").toString().toStdString(), c.stage_name) << where;
    }
    if (c.exit_code == 0) {
        EXPECT_EQ(got.unit.value("already_current").toBool(), c.already_current) << where;
        EXPECT_EQ(got.unit.value("outcome").toString().toStdString(), c.outcome) << where;
    }

    // Exactly one record line for the one attempt, the same on every path.
    QFile lines(record);
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly)) << where;
    const QString record_text = QString::fromUtf8(lines.readAll());
    velk::testing::expect_schema(velk::testing::Schema::Record, record_text,
                                 "the record of " + upload_path_name(path) + " " + c.name);
    const auto records = json_lines_of(record_text);
    ASSERT_EQ(records.size(), 1U) << where;
    const QJsonObject& line = records.front();
    EXPECT_EQ(line.value("outcome").toString().toStdString(), c.outcome) << where;
    EXPECT_EQ(line.value("error_kind").toString().toStdString(), c.error_kind) << where;
    EXPECT_EQ(line.value("stage_name").toString().toStdString(), c.stage_name) << where;
    EXPECT_EQ(line.contains("address"), c.has_address) << where;
    EXPECT_TRUE(line.value("file").toObject().value("path").toString().startsWith('/'))
        << "the record names the file by its absolute path\n"
        << where;
    EXPECT_TRUE(line.value("tool").toString().startsWith("velk ")) << where;
    EXPECT_FALSE(line.value("uid").toString().isEmpty()) << where;
    if (c.exit_code != 0) {
        // The record's words are the console's: where, why and what next.
        EXPECT_EQ(line.value("error").toString(), got.unit.value("error").toString()) << where;
    }
    if (c.outcome == "mismatch") {
        EXPECT_EQ(line.value("device_md5").toString().size(), 32) << where;
    }
    // Which window the write began with, and whether it fell back: the record
    // and the unit's JSON object say the same.
    if (c.used_window >= 0) {
        for (const QJsonObject* told : {&line, &got.unit}) {
            EXPECT_EQ(told->value("write_window").toInt(-1), c.used_window) << where;
            EXPECT_EQ(told->value("fell_back").toBool(!c.fell_back), c.fell_back) << where;
        }
    }
}

// Each case of the shared table on each path it can be asked on.
std::vector<std::tuple<Case, Path>> path_cases() {
    std::vector<std::tuple<Case, Path>> all;
    for (const Path path : {Path::Flash, Path::FlashAll, Path::Station}) {
        for (Case& c :
             velk::testing::upload_cases(QString::fromStdString(upload_path_name(path)))) {
            all.emplace_back(std::move(c), path);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Uploads, PathAgreement, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    upload_path_name(std::get<1>(info.param));
                         });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
