// The one table of uploads that every front end is asked to agree on
// (tests/support/upload_cases.json): the CLI's paths and the window read it
// here, Python's tests read the same file.
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::testing {

struct UploadCase {
    std::string name;
    QStringList sim_args;  // beyond the quick Tank
    // Flashed once beforehand, then asked with skip-if-current.
    bool already_current = false;
    // A file whose header does not describe its image: refused before any
    // device is touched.
    bool bad_file = false;
    int exit_code = 0;
    std::string outcome;  // the record's: "verified", "skipped", "mismatch", "failed"
    std::string error_kind;
    std::string stage_name;    // where a failure ended
    bool has_address = false;  // a failure in the write names its block
    std::string window;        // the window's box: "verified", "mismatch", "failed"
    QStringList fronts;        // where the case can be asked
    // Block writes in flight each front end asks for; no value: nothing is
    // asked, and each front end takes its own default.
    std::optional<int> write_window = 1;
    // The window the write began with, as the record, the JSON and the typed
    // result say; -1: not checked. The firmware window's own default is one.
    int used_window = -1;
    bool fell_back = false;
};

inline std::ostream& operator<<(std::ostream& os, const UploadCase& c) {
    return os << c.name;
}

// The cases that `front` ("flash", "flash_all", "station", "python",
// "window") can be asked; a table that cannot be read is a test set-up
// fault, thrown.
inline std::vector<UploadCase> upload_cases(const QString& front) {
    QFile file(QStringLiteral(VELK_UPLOAD_CASES));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the table of uploads " +
                                 file.fileName().toStdString());
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    std::vector<UploadCase> cases;
    for (const QJsonValue& entry : document.object().value("cases").toArray()) {
        const QJsonObject row = entry.toObject();
        UploadCase c;
        c.name = row.value("name").toString().toStdString();
        for (const QJsonValue& arg : row.value("sim_args").toArray()) {
            c.sim_args << arg.toString();
        }
        c.already_current = row.value("already_current").toBool();
        c.bad_file = row.value("bad_file").toBool();
        c.exit_code = row.value("exit_code").toInt(-1);
        c.outcome = row.value("outcome").toString().toStdString();
        c.error_kind = row.value("error_kind").toString().toStdString();
        c.stage_name = row.value("stage_name").toString().toStdString();
        c.has_address = row.value("has_address").toBool();
        c.window = row.value("window").toString().toStdString();
        if (row.value("write_window").toString() == QStringLiteral("default")) {
            c.write_window.reset();
        } else {
            c.write_window = row.value("write_window").toInt(1);
        }
        c.used_window = row.value("used_window").toInt(-1);
        c.fell_back = row.value("fell_back").toBool();
        for (const QJsonValue& name : row.value("fronts").toArray()) {
            c.fronts << name.toString();
        }
        if (c.fronts.contains(front)) {
            cases.push_back(std::move(c));
        }
    }
    if (cases.empty()) {
        throw std::runtime_error("no upload in the table for " + front.toStdString());
    }
    return cases;
}

}  // namespace velk::testing
