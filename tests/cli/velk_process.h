// Runs the real `velk` and `velk_sim` programs as child processes. Paths come
// from the build (generator expressions), so the tests exercise exactly the
// binaries that are shipped.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velk::testing {

struct VelkRun {
    int exit_code = -1;
    bool finished = false;
    QString out;
    QString err;

    // Each non-empty stdout line as a JSON object (invalid lines give an
    // empty object, which the caller's checks then catch).
    std::vector<QJsonObject> json_lines() const;
    QJsonObject json() const;  // the single result object
    std::vector<QJsonObject> stderr_json_lines() const;
    std::string describe() const;  // for failure messages
};

// Each line of `text` as a JSON object (an empty one for a line that is not).
std::vector<QJsonObject> json_lines_of(const QString& text);

// The three ways one upload can be asked of `velk`.
enum class UploadPath { Flash, FlashAll, Station };
std::string upload_path_name(UploadPath path);

struct PathOutcome {
    int exit_code = -1;
    // The upload's own object: flash's result or failure, the station's unit
    // result or the failure that stopped it before any unit.
    QJsonObject unit;
    QString out;
    QString err;
};

// `velk GLOBAL... <path's words> UPLOAD...` with --json; the station runs
// until the unit's verdict is out and is then ended with Ctrl+C (by PID).
PathOutcome run_upload_path(UploadPath path, const QStringList& global, const QStringList& upload);

// `working_directory` empty: the test's own.
VelkRun run_velk(const QStringList& args,
                 std::chrono::milliseconds deadline = std::chrono::seconds(90),
                 const QString& working_directory = {});

// velk_sim in a process of its own, ended by PID (SIGTERM, then SIGKILL)
// when the object goes; it removes its link on the way out.
class SimProcess {
public:
    SimProcess(const QStringList& args, const QString& link_path);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits until velk_sim says the device is up on the link (its "port"
    // line naming it): present, and the link leads to it.
    bool wait_present(std::chrono::milliseconds deadline);
    qint64 pid() const { return process_->processId(); }
    // Everything it has written, standard error with standard output.
    QString output() const;

private:
    std::unique_ptr<QProcess> process_;
    QString link_path_;
    mutable QString output_;  // what has been read of it so far
};

}  // namespace velk::testing
