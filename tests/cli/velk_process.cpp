/*
 * Starts the command-line tool and the device simulator as child processes and turns what they
 * print into values a test can compare. A command that ends by itself goes through run_velk, which
 * waits, collects both streams and checks them against the JSON schemas when --json is given.
 * run_upload_path builds on it for the two flash forms, but drives the station itself, reading
 * until a verdict appears and then interrupting it. An exit code of -1 stands throughout for a
 * process that did not start or did not exit normally. SimProcess keeps the simulator alive for as
 * long as the object exists.
 */
#include "velk_process.h"

#include "support/json_contract.h"
#include "support/sim_lines.h"

#include <QElapsedTimer>
#include <QProcess>

#include <signal.h>

namespace velk::testing {

namespace {

std::vector<QJsonObject> parse_lines(const QString& text) {
    std::vector<QJsonObject> objects;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        // A bad line keeps its place as an empty object, so positions and counts still match the
        // text: three lines with a broken second one give three objects.
        objects.push_back(doc.isObject() ? doc.object() : QJsonObject{});
    }
    return objects;
}

}  // namespace

std::vector<QJsonObject> json_lines_of(const QString& text) {
    return parse_lines(text);
}

std::string upload_path_name(UploadPath path) {
    switch (path) {
        case UploadPath::Flash:
            return "flash";
        case UploadPath::FlashAll:
            return "flash_all";
        case UploadPath::Station:
            return "station";
    }
    return "?";
}

PathOutcome run_upload_path(UploadPath path, const QStringList& global, const QStringList& upload) {
    QStringList args = global;
    // Being in the argument list, this also turns on the schema checks in run_velk. A full list
    // reads, for example: --port L --timeout 5 --json flash --all FILE --record R.
    args << "--json";
    switch (path) {
        case UploadPath::Flash:
            args << "flash";
            break;
        case UploadPath::FlashAll:
            args << "flash"
                 << "--all";
            break;
        case UploadPath::Station:
            args << "station";
            break;
    }
    args << upload;
    PathOutcome outcome;
    if (path != UploadPath::Station) {
        const VelkRun run = run_velk(args);
        outcome.exit_code = run.exit_code;
        outcome.out = run.out;
        outcome.err = run.err;
        const auto lines = run.json_lines();
        if (!lines.empty()) {
            outcome.unit = lines.front();
        }
        return outcome;
    }
    // The station runs until Ctrl+C: once the unit's verdict is out.
    QProcess station;
    station.start(QStringLiteral(VELK_CLI_PATH), args);
    if (!station.waitForStarted(10000)) {
        return outcome;
    }
    QElapsedTimer timer;
    timer.start();
    // The text searched for is compact JSON, with no space after the colon. The loop also ends
    // after 60 seconds or when the process exits, and the short waits inside let both be checked
    // again while the station is silent.
    while (!outcome.out.contains("\"result\":\"unit\"") && timer.elapsed() < 60000 &&
           station.state() == QProcess::Running) {
        station.waitForReadyRead(200);
        outcome.out += QString::fromUtf8(station.readAllStandardOutput());
        outcome.err += QString::fromUtf8(station.readAllStandardError());
    }
    // A station that refused its files has ended by itself.
    if (station.state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(station.processId()), SIGINT);
        if (!station.waitForFinished(30000)) {
            ::kill(static_cast<pid_t>(station.processId()), SIGKILL);
            // Collects the killed process before the QProcess is destroyed. The outcome then keeps
            // exit code -1 and an empty unit, with the text read so far for the failure message.
            station.waitForFinished(5000);
            return outcome;
        }
    }
    // Picks up what was written between the last read in the loop and the exit.
    outcome.out += QString::fromUtf8(station.readAllStandardOutput());
    outcome.err += QString::fromUtf8(station.readAllStandardError());
    outcome.exit_code = station.exitStatus() == QProcess::NormalExit ? station.exitCode() : -1;
    // The last matching line wins. An unreadable line is an empty object whose missing "ok" is
    // undefined, not false, so it is not taken for a failure.
    for (const QJsonObject& line : parse_lines(outcome.out)) {
        if (line.value("result").toString() == "unit" ||
            (!line.contains("result") && line.value("ok") == false)) {
            outcome.unit = line;
        }
    }
    return outcome;
}

std::vector<QJsonObject> VelkRun::json_lines() const {
    return parse_lines(out);
}

QJsonObject VelkRun::json() const {
    const auto lines = json_lines();
    // No line, or more than one, gives an empty object, so a test that expects a single result
    // fails rather than reading the wrong one.
    return lines.size() == 1 ? lines.front() : QJsonObject{};
}

std::vector<QJsonObject> VelkRun::stderr_json_lines() const {
    std::vector<QJsonObject> objects;
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
        // Unlike on standard output, lines that are not JSON objects are dropped here, so an index
        // counts objects and not lines.
        if (doc.isObject()) {
            objects.push_back(doc.object());
        }
    }
    return objects;
}

std::string VelkRun::describe() const {
    // Both streams go into one arg() call, which fills %3 and %4 in a single pass. With separate
    // calls, a "%4" inside the program's own output would be replaced too.
    return QStringLiteral("exit %1%2\n--- stdout\n%3--- stderr\n%4")
        .arg(exit_code)
        .arg(finished ? QString() : QStringLiteral(" (did not finish)"))
        .arg(out, err)
        .toStdString();
}

VelkRun run_velk(const QStringList& args, std::chrono::milliseconds deadline,
                 const QString& working_directory) {
    QProcess process;
    if (!working_directory.isEmpty()) {
        process.setWorkingDirectory(working_directory);
    }
    process.start(QStringLiteral(VELK_CLI_PATH), args);
    VelkRun run;
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    run.finished = process.waitForFinished(static_cast<int>(deadline.count()));
    if (!run.finished) {
        process.kill();
        // Waits for the kill to take effect, so that exitStatus() below reports a crash and the
        // exit code becomes -1.
        process.waitForFinished(5000);
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    if (args.contains(QStringLiteral("--json"))) {
        const std::string where = "velk " + args.join(QLatin1Char(' ')).toStdString();
        expect_schema(Schema::Result, run.out, where);
        expect_schema(Schema::Events, run.err, where);
    }
    return run;
}

SimProcess::SimProcess(const QStringList& args, const QString& link_path)
    : process_(std::make_unique<QProcess>()), link_path_(link_path) {
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(QStringLiteral(VELK_SIM_PATH), args);
    // A failed start is not reported here; wait_present then finds the process not running and
    // returns false.
    process_->waitForStarted(10000);
}

SimProcess::~SimProcess() {
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();  // SIGTERM to this PID
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

bool SimProcess::wait_present(std::chrono::milliseconds deadline) {
    const std::string link = link_path_.toStdString();
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // The whole text is scanned again each time, because a line may arrive in pieces. The scan
        // comes before the deadline check, so a line already printed counts even with no time
        // left.
        for (const SimLine& line : sim_lines_of(output().toStdString())) {
            if (line.present && line.link == link) {
                return true;
            }
        }
        const qint64 left = deadline.count() - timer.elapsed();
        if (left <= 0 || process_->state() == QProcess::NotRunning) {
            return false;
        }
        process_->waitForReadyRead(static_cast<int>(left));
    }
}

QString SimProcess::output() const {
    // readAll() empties the process's buffer, so the text is gathered in output_ and each call
    // returns everything from the start.
    output_ += QString::fromUtf8(process_->readAll());
    return output_;
}

}  // namespace velk::testing
