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

    // Waits until the link exists (the device is present).
    bool wait_present(std::chrono::milliseconds deadline) const;
    qint64 pid() const { return process_->processId(); }
    QString output() const;

private:
    std::unique_ptr<QProcess> process_;
    QString link_path_;
};

}  // namespace velk::testing
