/*
 * Carries out one station run at a time on a thread of its own and reports it to the GUI thread.
 * start() hands a copy of the set-up to run(), which checks the choices, loads the files, opens
 * the record and then scans the ports until it is told to finish or the record breaks. The
 * engine's callbacks copy what they report into Qt values and queue them through post(), so the
 * phase and the upload count are left to the GUI thread. In the other direction, stop() and the
 * destructor set two flags under _mutex and wake run() through _wake.
 */
#include "app/station_runner.h"

#include <QMetaObject>

#include <chrono>
#include <exception>
#include <utility>

#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "connect/logging.h"
#include "connect/output.h"
#include "connect/release.h"
#include "service/timing.h"
#include "service/unit_record.h"
#include "service/wording.h"

namespace velk {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// All files of a set-up go through this one call, so they are held to the same release policy. A
// refusal comes as an exception, which run() turns into start_failed.
std::shared_ptr<const FirmwareFile> load(const QString& path) {
    return load_released_firmware(path.toStdString(), {}, default_release_policy({}, false));
}

// Copied into Qt values on the calling thread, so a signal queued for later does not refer to the
// engine's device. A device without a version gets an empty string, which the tile then leaves
// out.
StationUnit unit_of(const ProbedDevice& device) {
    return StationUnit{device.uid, q(device.port.port_obj.path), q(device.name),
                       device.software_version ? q(dotted(*device.software_version)) : QString()};
}

// Passed and up-to-date units keep an empty reason and next step, which clears those lines on the
// tile.
UnitEnd end_of(const UnitOutcome& outcome, Verdict verdict) {
    const UploadReport& report = outcome.report;
    UnitEnd end;
    end.unit = unit_of(outcome.job.device);
    end.device = q(report.device);
    end.software_version = q(report.software_version);
    end.seconds = report.seconds;
    switch (verdict) {
        case Verdict::Passed:
            end.verdict = UnitVerdict::Passed;
            break;
        case Verdict::AlreadyCurrent:
            end.verdict = UnitVerdict::UpToDate;
            break;
        case Verdict::Failed:
        case Verdict::Refused: {
            end.verdict = verdict == Verdict::Refused ? UnitVerdict::Refused : UnitVerdict::Failed;
            const StationFailureWords words = station_failure_words(report);
            end.reason = q(words.reason);
            end.next_step = q(words.next_step);
            end.unplugged = report.failure && report.failure->kind == FailureKind::LinkLost;
            end.stage = report.stage;
            // The percent stays 0 in the other stages, and for an image size of 0, of which no
            // share can be given.
            if (report.stage == UploadStage::Write && report.image_bytes > 0) {
                end.percent = progress_percent(report.bytes_written, report.image_bytes);
            }
            break;
        }
    }
    return end;
}

}  // namespace

StationRunner::StationRunner(AdapterKind serial_class, PortLister candidates, std::string tool,
                             QObject* parent)
    : QObject(parent),
      _serial_class(serial_class),
      _candidates(std::move(candidates)),
      _tool(std::move(tool)) {}

// Both flags are set together, so run() leaves its scan loop and interrupts the uploads without
// the two steps stop() takes. The join has to come before the members go, because run() and the
// callbacks use them through this object.
StationRunner::~StationRunner() {
    {
        const std::lock_guard lock(_mutex);
        _finish_requested = true;
        _stop_requested = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

// Calls posted by one thread arrive in the order it posted them, so run()'s `started` comes before
// its `finished`.
template <typename Call>
void StationRunner::post(Call&& call) {
    // Queued to this object: dropped by Qt if the object is gone first.
    QMetaObject::invokeMethod(this, std::forward<Call>(call), Qt::QueuedConnection);
}

// The member changes before the signal goes out, so a slot that asks phase() gets the new one.
void StationRunner::set_phase(Phase phase) {
    if (_phase == phase) {
        return;
    }
    _phase = phase;
    Q_EMIT phase_changed(phase);
}

void StationRunner::start(const StationSetup& setup) {
    if (_phase != Phase::Idle) {
        return;
    }
    // Assigning to a thread that is still joinable would end the program. The Idle phase is posted
    // at the end of run(), so little is left to wait for.
    if (_thread.joinable()) {
        _thread.join();  // a run that has ended: its thread is leaving
    }
    {
        // A flag left over from the last stop would keep the new run from entering its scan loop.
        const std::lock_guard lock(_mutex);
        _finish_requested = false;
        _stop_requested = false;
    }
    {
        const std::lock_guard lock(_progress_mutex);
        _last_progress.clear();
    }
    _uploads_running = 0;
    set_phase(Phase::Starting);
    _thread = std::thread([this, setup] { run(setup); });
}

// The phase picks the step: Running goes to Finishing, a second call goes on to Stopping, and a
// third changes nothing. Starting counts as Running, so a stop while the files load is kept in the
// flag and no scan is made.
void StationRunner::stop() {
    {
        const std::lock_guard lock(_mutex);
        if (_phase == Phase::Running || _phase == Phase::Starting) {
            _finish_requested = true;
        } else if (_phase == Phase::Finishing) {
            _stop_requested = true;
        } else {
            return;
        }
    }
    _wake.notify_all();
    set_phase(_phase == Phase::Finishing ? Phase::Stopping : Phase::Finishing);
}

void StationRunner::run(StationSetup setup) {
    // Idle is set before start_failed is sent, so a slot can already start again or refresh its
    // buttons.
    const auto refuse = [this](const QString& reason) {
        logger()->warn("Station not started: {}", reason.toStdString());
        post([this, reason] {
            set_phase(Phase::Idle);
            Q_EMIT start_failed(reason);
        });
    };
    if (const auto problem = choice_problem(!setup.file.isEmpty(), !setup.file_by_name.empty(),
                                            !setup.bootloader_file.isEmpty())) {
        refuse(*problem == ChoiceProblem::NoFile
                   ? QStringLiteral("no firmware file is chosen; nothing was "
                                    "flashed")
               : *problem == ChoiceProblem::EveryUnitAndByName
                   ? QStringLiteral("one file for every unit and files by application name "
                                    "were chosen; nothing was flashed")
                   : QStringLiteral("the file for units in their bootloader goes with files by "
                                    "application name; nothing was flashed"));
        return;
    }
    StationOptions options;
    options.repeat = setup.repeat;
    options.skip_if_current = setup.skip_if_current;
    // The path being loaded, for errors whose own text does not name the file.
    QString reading;
    try {
        // Each file is read and checked once here; what was checked is what
        // every unit gets.
        if (!setup.file.isEmpty()) {
            reading = setup.file;
            options.firmware.any = load(setup.file);
        }
        for (const auto& [name, path] : setup.file_by_name) {
            reading = path;
            options.firmware.by_name[name] = load(path);
        }
        if (!setup.bootloader_file.isEmpty()) {
            reading = setup.bootloader_file;
            options.firmware.bootloader = load(setup.bootloader_file);
        }
    } catch (const FirmwareFileError& error) {
        // Its words name the file already.
        refuse(QStringLiteral("%1; nothing was flashed").arg(q(error.what())));
        return;
    } catch (const std::exception& error) {
        refuse(QStringLiteral("%1: %2; nothing was flashed").arg(reading, q(error.what())));
        return;
    }
    // Opened after the files have loaded, so a refused file ends the run before the record is
    // touched. Declared before the engine, which holds a plain pointer to it.
    std::unique_ptr<RecordFile> record;
    try {
        record = std::make_unique<RecordFile>(setup.record_path.toStdString(), _tool);
    } catch (const RecordError& error) {
        refuse(QStringLiteral("%1; nothing was flashed").arg(q(error.what())));
        return;
    }

    // The engine is built from the callbacks, and the callbacks need the engine's tally, so they
    // reach it through this pointer. It and send_tally are captured by reference and must stay
    // declared before the engine, to outlive it.
    Station* station = nullptr;  // set below, before the first event can come
    const auto send_tally = [this, &station] {
        post([this, tally = station->tally()] { Q_EMIT tally_changed(tally); });
    };
    Station::Events events;
    events.started = [this](const ProbedDevice& device, const FirmwareFile&) {
        {
            const std::lock_guard lock(_progress_mutex);
            // Without this, a unit tried again whose first report equals its last one would have
            // that report held back.
            _last_progress.erase(device.uid);
        }
        post([this, unit = unit_of(device)] {
            ++_uploads_running;
            Q_EMIT unit_started(unit);
        });
    };
    events.progress = [this](const UnitJob& job, const UploadProgress& progress) {
        {
            const std::lock_guard lock(_progress_mutex);
            const std::pair<UploadStage, int> now{progress.stage, progress.percent};
            auto [last, fresh] = _last_progress.try_emplace(job.device.uid, now);
            // Write at 42 percent is sent once: a second Write at 42 returns here, while Verify at
            // 42 goes out because the stage differs. The first report of an attempt is fresh and
            // passes.
            if (!fresh && last->second == now) {
                return;
            }
            last->second = now;
        }
        post([this, uid = job.device.uid, progress] { Q_EMIT unit_progress(uid, progress); });
    };
    events.finished = [this, &send_tally](const UnitOutcome& outcome, Verdict verdict) {
        send_tally();
        post([this, end = end_of(outcome, verdict)] {
            --_uploads_running;
            Q_EMIT unit_ended(end);
        });
    };
    events.left_alone = [this, &send_tally](const ProbedDevice& device, const std::string& why) {
        send_tally();
        UnitEnd end;
        end.unit = unit_of(device);
        end.verdict = UnitVerdict::LeftAlone;
        end.reason = q(why);
        end.next_step = QStringLiteral("Put it aside: this station has no firmware for it.");
        post([this, end] { Q_EMIT unit_ended(end); });
    };
    events.already_passed = [this](const ProbedDevice& device) {
        UnitEnd end;
        end.unit = unit_of(device);
        end.verdict = UnitVerdict::AlreadyPassed;
        end.reason = QStringLiteral("already passed in this run");
        end.next_step = QStringLiteral(
            "Put it with the passed units. \"Flash a unit again when it is plugged in again\" "
            "flashes it anyway.");
        post([this, end] { Q_EMIT unit_ended(end); });
    };
    events.gone = [this](const Bytes& uid) { post([this, uid] { Q_EMIT unit_gone(uid); }); };
    events.record_failed = [this](const std::string& error) {
        logger()->error("Station record: {}", error);
        post([this, error = q(error)] {
            Q_EMIT record_failed(QStringLiteral("%1; no more units are started").arg(error));
        });
    };

    Station engine(options, _serial_class, _candidates, record.get(), events);
    station = &engine;
    logger()->info("Station started; record {}", record->path());
    post([this, path = q(record->path())] {
        // A stop() during the loading has already moved the phase to Finishing, and it must not go
        // back to Running.
        if (_phase == Phase::Starting) {
            set_phase(Phase::Running);
        }
        Q_EMIT started(path);
    });

    std::unique_lock lock(_mutex);
    while (!_finish_requested && !engine.record_broken()) {
        // Released for the scan, so stop() does not wait for the ports. A stop that comes
        // meanwhile is seen by the wait below, which tests the flag before it sleeps.
        lock.unlock();
        engine.scan();
        lock.lock();
        _wake.wait_for(lock, timing::FLEET_SCAN_INTERVAL, [this] { return _finish_requested; });
    }
    bool interrupted = false;
    while (engine.running() > 0) {
        // `interrupted` sends the interrupt once. It also keeps the wait below from returning at
        // once on every pass, since _stop_requested stays true until the next start().
        if (_stop_requested && !interrupted) {
            interrupted = true;
            lock.unlock();
            engine.interrupt();
            lock.lock();
        }
        // While the last uploads finish: looked at each tick.
        _wake.wait_for(lock, timing::TICK, [&] { return _stop_requested && !interrupted; });
    }
    lock.unlock();
    engine.wait();
    logger()->info("Station stopped");
    post([this, tally = engine.tally()] {
        set_phase(Phase::Idle);
        Q_EMIT finished(tally);
    });
}

}  // namespace velk
