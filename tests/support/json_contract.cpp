/*
 * Documents handed to expect_schema are kept in one list for the process, guarded by a mutex, each
 * as a tab-separated line of schema name, origin and JSON text. schema_report takes that list,
 * writes it to a Python checker's standard input and turns the exit status and output into a
 * report string. A global gtest environment, registered during static initialisation, calls it at
 * teardown, so documents still in the list by then are checked too.
 */
#include "support/json_contract.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <mutex>
#include <vector>

namespace velk::testing {

namespace {

struct Collected {
    std::mutex mutex;
    std::vector<QByteArray> lines;
};

Collected& collected() {
    static Collected instance;
    return instance;
}

const char* schema_name(Schema schema) {
    switch (schema) {
        case Schema::Result:
            return "result";
        case Schema::Events:
            return "events";
        case Schema::Record:
            return "record";
    }
    return "?";
}

// One line of the checker's input: a tab or a line break in `where` would
// end its field.
QByteArray field(const std::string& text) {
    QByteArray bytes = QByteArray::fromStdString(text);
    bytes.replace('\t', ' ');
    bytes.replace('\n', ' ');
    return bytes;
}

class SchemaCheck : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string report = schema_report();
        if (!report.empty()) {
            ADD_FAILURE() << report;
        }
    }
};

// gtest takes ownership of the environment and deletes it. The pointer is there so that its
// initialiser registers the check before main runs the tests.
[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SchemaCheck);

}  // namespace

void expect_schema(Schema schema, const QString& text, const std::string& where) {
    const std::lock_guard lock(collected().mutex);
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        collected().lines.push_back(QByteArray(schema_name(schema)) + '\t' + field(where) + '\t' +
                                    line.toUtf8());
    }
}

std::string schema_report() {
    std::vector<QByteArray> lines;
    {
        // Swapping empties the shared list, so a later call reports on new documents only, and the
        // lock is free again while the checker runs.
        const std::lock_guard lock(collected().mutex);
        lines.swap(collected().lines);
    }
    if (lines.empty()) {
        return {};
    }
    QProcess checker;
    // Python's own errors on stderr, such as a missing module, thus end up in the report as well.
    checker.setProcessChannelMode(QProcess::MergedChannels);
    checker.start(QStringLiteral(VELK_PYTHON3),
                  {QStringLiteral(VELK_SCHEMA_CHECK), QStringLiteral(VELK_SCHEMA_DIR)});
    if (!checker.waitForStarted(10000)) {
        return "the schema check could not start " VELK_PYTHON3 ": " +
               checker.errorString().toStdString();
    }
    for (const QByteArray& line : lines) {
        checker.write(line + '\n');
    }
    checker.closeWriteChannel();
    if (!checker.waitForFinished(120000)) {
        checker.kill();
        checker.waitForFinished(5000);
        return "the schema check did not finish";
    }
    const std::string output = checker.readAll().toStdString();
    // The exit code means something only after a normal exit, so a crashed checker counts as a
    // failure.
    if (checker.exitStatus() == QProcess::NormalExit && checker.exitCode() == 0) {
        return {};
    }
    return "JSON output that breaks the published schemas (" VELK_SCHEMA_DIR
           "; a key added or renamed on purpose goes into docs/schemas/make_schemas.py, "
           "which writes them):\n" +
           output;
}

}  // namespace velk::testing
