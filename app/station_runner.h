// The station window's link to the station engine: the same `Station` that
// `velk station` drives, run on a thread of its own, its events turned into
// Qt signals delivered on the GUI thread. Nothing here touches a port or a
// file on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/station.h"

namespace velk {

// What the operator chose in the set-up.
struct StationSetup {
    QString file;  // for every unit (or for those no name below matches)
    std::map<std::string, QString, std::less<>> file_by_name;  // by application name
    QString bootloader_file;  // with files by name: units that arrive in their bootloader
    QString record_path;
    bool skip_if_current = false;
    bool repeat = false;
};

// A unit as the station found it when its attempt began.
struct StationUnit {
    Bytes uid;
    QString port;
    QString name;
    QString software_version;  // "1.2.3", or empty when it did not tell
};

// How a unit's plug-in was answered.
enum class UnitVerdict {
    Passed,         // written and verified
    UpToDate,       // verified without a write: it held the file already
    Failed,         // the attempt failed (or was stopped)
    AlreadyPassed,  // passed earlier in this run, and left alone
    LeftAlone,      // no file is chosen for it
    Refused,        // the release policy refused it: nothing was erased
};

struct UnitEnd {
    StationUnit unit;
    UnitVerdict verdict = UnitVerdict::Failed;
    // Failed: where and why, and what to do with the unit; left alone: why.
    QString reason;
    QString next_step;
    QString device;            // passed, up to date: the name it answered with at the end
    QString software_version;  // passed, up to date: its version at the end
    double seconds = 0;
    // Failed: the unit went away under the upload (its port was lost), and
    // how far the upload had come then.
    bool unplugged = false;
    std::optional<UploadStage> stage;
    int percent = 0;  // of the write, in the write stage
};

// The tally of a run, by the name the units answered with.
using TallyByName = std::map<std::string, Tally>;

class StationRunner : public QObject {
    Q_OBJECT
public:
    enum class Phase {
        Idle,       // not started, or ended
        Starting,   // reading the files and opening the record
        Running,    // watching the ports
        Finishing,  // Stop clicked: no new unit; the running ones finish
        Stopping,   // Stop clicked again: the running ones stop between blocks
    };

    // `candidates`: the ports units may appear on (every Velk port, or the
    // ones named on the command line); `tool` names the program on every
    // record line ("velk_app 0.1.0").
    StationRunner(AdapterKind serial_class, PortLister candidates, std::string tool,
                  QObject* parent = nullptr);
    // Stops what still runs (between blocks) and waits for it.
    ~StationRunner() override;
    StationRunner(const StationRunner&) = delete;
    StationRunner& operator=(const StationRunner&) = delete;

    // Starts a run; ignored unless idle. `started` or `start_failed` follows.
    void start(const StationSetup& setup);
    // First call: no new unit is started and the running uploads finish.
    // Second call: the running uploads stop between two blocks.
    void stop();
    Phase phase() const { return _phase; }
    // Uploads under way now, as last reported.
    int uploads_running() const { return _uploads_running; }

Q_SIGNALS:
    void started(const QString& record_path);
    // Nothing was flashed: a file was refused or the record cannot be written.
    void start_failed(const QString& reason);
    void phase_changed(velk::StationRunner::Phase phase);
    void unit_started(const velk::StationUnit& unit);
    // Only when the stage or the whole percent changes.
    void unit_progress(const velk::Bytes& uid, const velk::UploadProgress& progress);
    // The record line is on disk before this is sent.
    void unit_ended(const velk::UnitEnd& end);
    void unit_gone(const velk::Bytes& uid);
    void tally_changed(const velk::TallyByName& tally);
    // The record could not be written: no more units are started.
    void record_failed(const QString& error);
    // The run has ended: no upload runs any more.
    void finished(const velk::TallyByName& tally);

private:
    void run(StationSetup setup);
    // Runs `call` on the GUI thread, unless this object is gone by then.
    template <typename Call>
    void post(Call&& call);
    void set_phase(Phase phase);

    const AdapterKind _serial_class;
    const PortLister _candidates;
    const std::string _tool;

    Phase _phase = Phase::Idle;  // the GUI thread's view
    int _uploads_running = 0;

    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _finish_requested = false;
    bool _stop_requested = false;
    // The last stage and percent sent per unit, so a whole percent is sent
    // once. A lock of its own: the units' threads take it, never the run's.
    std::mutex _progress_mutex;
    std::map<Bytes, std::pair<UploadStage, int>> _last_progress;
};

}  // namespace velk
