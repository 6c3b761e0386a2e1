// `velk flash --all` and `velk station`: several units at once, each shown
// on its own line, each ending in its own verdict; the run's exit code is the
// most serious of theirs.
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/numbers.h"
#include "cli/timing.h"
#include "cli/version.h"
#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "connect/output.h"
#include "service/fleet.h"
#include "service/station.h"
#include "service/timing.h"
#include "service/unit_record.h"
#include "service/wording.h"

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;
using display_timing::LINE_INTERVAL;
using display_timing::POLL;
using timing::FLEET_SCAN_INTERVAL;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A device that reported no version shows as "-", so the text lines and JSON fields built from
// this are never blank for that reason.
std::string versions_of(const ProbedDevice& device) {
    return device.software_version ? dotted(*device.software_version) : std::string("-");
}

// The units' progress on standard error: on a terminal one line per running
// unit, redrawn in place; on a pipe whole lines prefixed with the UID, now
// and then; with --json one object per event. Verdicts go to standard
// output (a result each), so a script reads them alone.
class UnitBoard {
public:
    // With --json `terminal_` is false even on a real terminal. `clear` and `redraw` then write
    // nothing, which keeps cursor codes out of the stream of JSON objects.
    UnitBoard(Reporter& out, bool terminal) : out_(out), terminal_(terminal && !out.json()) {}

    // Creates the unit's line, so it has to run before the unit's first `progress` call; otherwise
    // that call would make a line with an empty label. Both commands keep to this, `flash --all`
    // by calling it just before `fleet.start`.
    void started(const ProbedDevice& device, const FirmwareFile& file) {
        const std::lock_guard lock(mutex_);
        Line& line = lines_[device.uid];
        line.label = fmt::format("{}  {:<16} {}", uid_hex(device.uid), device.name,
                                 device.port.port_obj.path);
        line.text = "starting";
        if (out_.json()) {
            event(QJsonObject{{QStringLiteral("event"), QStringLiteral("start")},
                              {QStringLiteral("uid"), q(uid_hex(device.uid))},
                              {QStringLiteral("port"), q(device.port.port_obj.path)},
                              {QStringLiteral("name"), q(device.name)},
                              {QStringLiteral("software_version"), q(versions_of(device))},
                              {QStringLiteral("file"), q(file.path)}});
        } else if (!terminal_) {
            write(fmt::format("{}: start {} on {} ({} {}) with {}\n", uid_hex(device.uid),
                              device.name, device.port.port_obj.path, device.name,
                              versions_of(device), file.path));
        }
        redraw();
    }

    // Called for each report of each running unit; `mutex_` keeps the units' updates apart. The
    // three output modes part ways here: JSON emits each report as an event, a terminal redraws at
    // each report, and a pipe gets only the lines that are due.
    void progress(const UnitJob& job, const UploadProgress& progress) {
        const std::lock_guard lock(mutex_);
        Line& line = lines_[job.device.uid];
        const auto now = Clock::now();
        const int percent = progress.percent;
        const QString text = upload_stage_text(progress.stage);
        if (out_.json()) {
            event(QJsonObject{
                {QStringLiteral("event"), QStringLiteral("progress")},
                {QStringLiteral("uid"), q(uid_hex(job.device.uid))},
                {QStringLiteral("stage"), text},
                {QStringLiteral("stage_name"), q(std::string(upload_stage_name(progress.stage)))},
                {QStringLiteral("percent"), percent}});
            return;
        }
        const bool writing = progress.stage == UploadStage::Write;
        // The clock starts at the first report of the write stage, so time spent in earlier stages
        // doesn't lower the rate. 65536 bytes two seconds later show as 32.0 KiB/s. The first
        // report itself has no elapsed time and shows no rate.
        if (writing && !line.write_start) {
            line.write_start = now;
        }
        std::string rate;
        if (writing && line.write_start && progress.bytes_written > 0) {
            const double seconds = std::chrono::duration<double>(now - *line.write_start).count();
            if (seconds > 0) {
                const auto bytes = static_cast<double>(progress.bytes_written);
                rate = fmt::format("  {:.1f} KiB/s", bytes / seconds / 1024.0);
            }
        }
        line.text = fmt::format("{:<20} {:>3}%{}", text.toStdString(), percent, rate);
        if (terminal_) {
            redraw();
            return;
        }
        // Whole lines on a pipe: a new stage, each tenth, or after a while.
        const bool due = progress.stage != line.stage || percent / 10 != line.tenth ||
                         now - line.printed >= LINE_INTERVAL;
        line.stage = progress.stage;
        line.tenth = percent / 10;
        if (due) {
            // Only a printed line restarts the interval. If skipped reports moved it too, a slow
            // stage with frequent reports would never become due by time.
            line.printed = now;
            write(fmt::format("{}: {}\n", uid_hex(job.device.uid), line.text));
        }
    }

    // A line that stays: a verdict, a unit left alone, a note. With --json
    // the unit's result object on stdout says it instead.
    void print(const Bytes& uid, const std::string& text) {
        // The unit's line is dropped before the board is cleared. That is fine because `clear`
        // goes by `drawn_`, the rows on the screen, and not by the size of `lines_`. The redraw
        // afterwards puts the remaining units below the lasting text.
        const std::lock_guard lock(mutex_);
        // Erasing also resets the unit's stage, tenth and write start, so a unit with the same UID
        // that is started again begins with a fresh line and a fresh rate.
        lines_.erase(uid);
        if (out_.json()) {
            return;
        }
        clear();
        write(text + "\n");
        redraw();
    }

    // Like `print`, but tied to no unit, so the running lines stay on the board. With --json the
    // text is dropped altogether and no event replaces it.
    void note(const std::string& text) {
        if (out_.json()) {
            return;
        }
        const std::lock_guard lock(mutex_);
        clear();
        write(text + "\n");
        redraw();
    }

    // The board's own lines go; what is printed afterwards starts clean.
    void finish() {
        // Call this once the workers are done: a later `progress` would add a line again. The
        // screen is cleared while `drawn_` still holds the number of rows; emptying `lines_` then
        // leaves nothing for a later redraw to bring back.
        const std::lock_guard lock(mutex_);
        clear();
        lines_.clear();
    }

private:
    // What the board remembers of one unit between reports. `label` is set at the start, `text`
    // changes with each report, and `stage`, `tenth` and `printed` serve only to decide when a
    // line is due on a pipe.
    struct Line {
        std::string label;
        std::string text;
        std::optional<UploadStage> stage;
        // No percentage from 0 up gives a tenth of -1, and `stage` starts empty, so a unit's first
        // report on a pipe is printed at once.
        int tenth = -1;
        Clock::time_point printed{};
        std::optional<Clock::time_point> write_start;
    };

    // The compact form holds no line breaks, so each event is exactly one line and a reader can
    // parse standard error line by line.
    void event(const QJsonObject& object) {
        write(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    }

    // Callers already hold `mutex_`, so the order is `mutex_` first, then the lock on standard
    // error. Code that holds the standard error lock must not call into the board, or two threads
    // could wait for each other. The flush lets a reader on a pipe see the line right away.
    void write(const std::string& text) {
        const std::lock_guard lock(stderr_lock());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    // Moves up over the drawn lines and clears them (terminal only). From the
    // line's start: the terminal may have echoed a "^C" below the board, and
    // moving up keeps the column.
    void clear() {
        // On a pipe nothing can be taken back, so there are no rows to move over.
        if (!terminal_) {
            drawn_ = 0;
            return;
        }
        // With three rows drawn this sends a return to column one, three lines up, and an erase to
        // the end of the screen. Zero needs its own case because terminals take a move up by 0 as
        // a move by 1, which would wipe a line that isn't the board's.
        write(drawn_ == 0 ? std::string("\r\x1b[K") : fmt::format("\r\x1b[{}A\x1b[J", drawn_));
        drawn_ = 0;
    }

    // Draws the whole board anew from `lines_`, with `mutex_` held by the caller. Changing one row
    // in place would need its position, which shifts as units come and go.
    void redraw() {
        if (!terminal_) {
            return;
        }
        clear();
        // Read at each redraw: the window may have been resized.
        const int columns = stderr_columns().value_or(0);
        std::string text;
        for (const auto& [uid, line] : lines_) {
            // Each row is cut to the window's width because a wrapped row would fill two screen
            // rows while `drawn_` counts one, and the next `clear` would then stop short and leave
            // remains behind.
            text += "\x1b[2K" +
                    fit_to_width(fmt::format("{}  {}", line.label, line.text), columns) + "\n";
        }
        write(text);
        // Must equal the number of newlines just written, one for each unit, since `clear` moves
        // up by exactly this many rows.
        drawn_ = static_cast<int>(lines_.size());
    }

    Reporter& out_;
    const bool terminal_;
    std::mutex mutex_;
    // Keyed and ordered by UID, so a unit keeps its place relative to the others on each redraw,
    // whatever order the reports arrive in.
    std::map<Bytes, Line> lines_;
    int drawn_ = 0;
};

// Waits for the running uploads to end. From the first Ctrl+C on, says once
// how many are finishing; from the second, stops them (`stop`, once).
void finish_on_interrupt(UnitBoard& board, const std::function<std::size_t()>& running,
                         const std::function<void()>& stop) {
    bool told = false;
    bool stopping = false;
    while (running() > 0) {
        // Read once for each pass so that both checks see the same count. Two quick presses
        // between passes still give the note first and then the stop, in the same pass.
        const int presses = InterruptGuard::count();
        if (presses > 0 && !told) {
            told = true;
            const std::size_t count = running();
            board.note(fmt::format("finishing {} running upload{}; Ctrl+C again stops them", count,
                                   count == 1 ? "" : "s"));
        }
        if (presses > 1 && !stopping) {
            stopping = true;
            stop();
        }
        // After `stop` the loop keeps waiting: stopping only asks the workers to end, and the
        // function returns when `running` reaches zero.
        std::this_thread::sleep_for(POLL);
    }
}

// Only where the release policy refused a unit: most lines never trust a key.
std::string refused_count(const Tally& tally) {
    return tally.refused > 0 ? fmt::format("  refused {}", tally.refused) : std::string();
}

// The word goes into the text line and also into the JSON `verdict` field, so changing one changes
// what scripts read. The return after the switch covers a value outside the enum and counts it as
// a failure.
std::string verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Passed:
            return "PASS";
        case Verdict::AlreadyCurrent:
            return "SKIP";
        case Verdict::Failed:
            return "FAIL";
        case Verdict::Refused:
            return "REFUSED";
    }
    return "FAIL";
}

// One unit's verdict: a line that stays on stderr's board, and a result on
// stdout.
void report_verdict(Reporter& out, UnitBoard& board, const UnitOutcome& outcome, Verdict verdict) {
    const UploadReport& report = outcome.report;
    const ProbedDevice& device = outcome.job.device;
    std::string detail;
    switch (verdict) {
        case Verdict::Passed:
            detail = fmt::format("{} {} written and verified in {:.1f} s", report.device,
                                 report.software_version, report.seconds);
            break;
        case Verdict::AlreadyCurrent:
            detail = fmt::format("already up to date ({} {}, verified)", report.device,
                                 report.software_version);
            break;
        case Verdict::Failed:
        case Verdict::Refused:
            // Needs `report.failure` to be set for a failed or refused unit that wasn't
            // interrupted, since it is dereferenced here. An interrupted unit gets the message
            // that says where it stopped instead.
            detail = report.interrupted ? interrupted_at(report).message
                                        : describe_upload_failure(report, *report.failure);
            break;
    }
    const std::string line =
        fmt::format("{}  {}  {}  {}: {}", verdict_word(verdict), uid_hex(device.uid),
                    device.port.port_obj.path, device.name, detail);
    board.print(device.uid, line);
    QJsonObject object{{QStringLiteral("result"), QStringLiteral("unit")},
                       {QStringLiteral("uid"), q(uid_hex(device.uid))},
                       {QStringLiteral("port"), q(device.port.port_obj.path)},
                       {QStringLiteral("name_before"), q(device.name)},
                       {QStringLiteral("software_version_before"), q(versions_of(device))},
                       {QStringLiteral("device"), q(report.device)},
                       {QStringLiteral("software_version"), q(report.software_version)},
                       {QStringLiteral("file"), q(outcome.job.firmware->path)},
                       {QStringLiteral("seconds"), report.seconds},
                       {QStringLiteral("verdict"), q(verdict_word(verdict))},
                       {QStringLiteral("outcome"), q(outcome_name(report))},
                       {QStringLiteral("already_current"), report.already_current}};
    insert_write_window(object, report.write_window, report.write_fell_back);
    // The error keys appear only with a failure, and `device_error` and `stage_name` only when the
    // report has them. `error` repeats the detail of the text line, so both modes give the same
    // wording.
    if (report.failure) {
        object.insert(QStringLiteral("error"), q(detail));
        object.insert(QStringLiteral("error_kind"),
                      q(std::string(failure_kind_name(report.failure->kind))));
        if (report.failure->device_error) {
            object.insert(QStringLiteral("device_error"),
                          static_cast<qint64>(*report.failure->device_error));
        }
        if (report.stage) {
            object.insert(QStringLiteral("stage_name"),
                          q(std::string(upload_stage_name(*report.stage))));
        }
    }
    // In text mode the verdict line on stderr is the report; stdout gets it
    // for scripts only in JSON mode.
    if (out.json()) {
        out.result(object, "", verdict == Verdict::Passed || verdict == Verdict::AlreadyCurrent);
    }
}

std::shared_ptr<const FirmwareFile> load(const std::string& path, const ReleasePolicy& policy) {
    return load_released_firmware(path, {}, policy);
}

// Standard error is asked, not standard output, because the board is drawn there. Sending the
// results to a file therefore leaves the live board on the terminal.
bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

// --uid and --serial pick one device; a run over every unit cannot honour
// them, and ignoring them would flash units the user meant to leave alone.
void refuse_one_device_choice(const Context& ctx, const std::string& what) {
    for (const auto& [option, value] :
         {std::pair{"--uid", ctx.global.uid}, std::pair{"--serial", ctx.global.serial}}) {
        if (!value.empty()) {
            throw CliError(FailureKind::Usage,
                           fmt::format("{} picks one device, and {} serves every Velk device "
                                       "attached; name the units' ports with --port instead",
                                       option, what));
        }
    }
}

}  // namespace

// No path means no record, and the null pointer carries that on to `append_record`. The commands
// open the record before they start an upload, which is what makes "nothing was flashed" true in
// the message.
std::unique_ptr<RecordFile> open_record(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    try {
        return std::make_unique<RecordFile>(path, std::string("velk ") + version_text());
    } catch (const RecordError& error) {
        throw CliError(FailureKind::BadFile, std::string(error.what()) + "; nothing was flashed");
    }
}

// Turns a failed append into a warning and an exit code instead of an exception. The upload is
// over by then and its verdict still has to be reported, so the caller adds the code to the others
// and goes on.
ExitCode append_record(Reporter& out, RecordFile* record, const UnitOutcome& outcome) {
    if (record == nullptr) {
        return ExitCode::Success;
    }
    try {
        record->append(record_of(outcome));
        return ExitCode::Success;
    } catch (const RecordError& error) {
        out.warning(error.what());
        return ExitCode::BadFile;
    }
}

// Works in two phases: find the units once, then flash them all at the same time with the same
// file. A device plugged in after the search isn't picked up; that is the station's job.
ExitCode cmd_flash_all(Context& ctx, const FlashOptions& options) {
    refuse_one_device_choice(ctx, "flash --all");
    const auto firmware =
        load_checked_firmware(options.file, release_policy(options.release), options.release_file);
    auto record = open_record(options.record);
    const LinkOptions link = ctx.link_options();
    const PortLister candidates = candidate_ports(link.choice);

    // Every Velk device present at the start: waits up to --timeout for the
    // first to appear, then takes all that answer.
    const auto deadline = Clock::now() + link.choice.timeout;
    std::vector<ProbedDevice> units;
    bool told = false;
    while (true) {
        std::vector<PortInfo> velk_ports;
        for (const auto& port : candidates()) {
            if (is_velk_port(port)) {
                velk_ports.push_back(port);
            }
        }
        // Only ports that look like Velk ports are probed. A device that turns out not to be one
        // is passed over silently, while one with some other problem is named in a warning, so the
        // user knows why it was not flashed.
        for (auto& device : probe_devices(velk_ports, link.choice.serial_class)) {
            if (device.state == ProbeState::Velk) {
                units.push_back(std::move(device));
            } else if (device.state != ProbeState::NotVelk) {
                ctx.out().warning(
                    fmt::format("{} is left alone: {}", device.port.port_obj.path, device.problem));
            }
        }
        // The deadline is checked after the probe, so even a timeout of 0 gives one full look at
        // the ports. The first pass that finds a unit ends the search with all that answered in
        // that pass.
        if (!units.empty() || Clock::now() >= deadline) {
            break;
        }
        if (!told) {
            told = true;
            link.choice.on_wait(
                fmt::format("waiting up to {} s for a Velk device...",
                            std::chrono::duration<double>(link.choice.timeout).count()));
        }
        std::this_thread::sleep_for(FLEET_SCAN_INTERVAL);
    }
    if (units.empty()) {
        throw CliError(FailureKind::NoDevice,
                       fmt::format("no Velk device answered within {} s",
                                   std::chrono::duration<double>(link.choice.timeout).count()));
    }

    UnitBoard board(ctx.out(), stderr_is_terminal());
    board.note(fmt::format("flashing {} device{} with {}", units.size(),
                           units.size() == 1 ? "" : "s", options.file));
    std::mutex mutex;
    std::vector<ExitCode> codes;
    Fleet::Hooks hooks;
    hooks.progress = [&board](const UnitJob& job, const UploadProgress& progress) {
        board.progress(job, progress);
    };
    // Runs once for each unit that ends. An append that succeeds, or no record at all, adds
    // Success to `codes`; a failed upload adds its own code as well.
    hooks.finished = [&](const UnitOutcome& outcome) {
        const Verdict verdict = verdict_of(outcome.report);
        {
            // One lock covers `codes` and the append, so record lines of units that finish
            // together are written one after the other. It is let go before `report_verdict`,
            // which goes through the board and its own lock.
            const std::lock_guard lock(mutex);
            codes.push_back(append_record(ctx.out(), record.get(), outcome));
            if (outcome.report.failure) {
                codes.push_back(exit_code_for(outcome.report.failure->kind));
            }
        }
        report_verdict(ctx.out(), board, outcome, verdict);
    };

    const InterruptGuard interrupt;
    {
        // The fleet lives in its own block so that it is gone before the board is finished and
        // `codes` is read. The hooks refer to `board`, `codes`, `mutex` and `record`, so all of
        // these are declared outside and outlive it.
        Fleet fleet(link.choice.serial_class, candidates, link.choice.timeout, hooks);
        for (const auto& device : units) {
            board.started(device, *firmware);
            // The units share one loaded file through the shared pointer, so what was checked at
            // the start is what each of them gets, even if the file on disk changes meanwhile.
            fleet.start(UnitJob{device, firmware, options.stay_in_bootloader,
                                options.skip_if_current, options.window});
        }
        // As at the station: the first Ctrl+C lets the running uploads
        // finish (a unit stopped halfway is a unit to flash again), the
        // second stops them between blocks.
        finish_on_interrupt(
            board, [&fleet] { return fleet.running(); }, [&fleet] { fleet.interrupt(); });
        fleet.wait();
    }
    board.finish();
    // Read without the lock, which is sound because `fleet.wait` has returned and the hooks no
    // longer run.
    return most_serious(codes);
}

// Checks the arguments and loads every file before the first scan, so a mistake ends the run
// before any unit is touched. After that it scans for new units until Ctrl+C or a broken record,
// lets the running uploads end, and sums up.
ExitCode cmd_station(Context& ctx, const StationArgs& args) {
    refuse_one_device_choice(ctx, "the station");
    if (const auto problem = choice_problem(!args.file.empty(), !args.firmware.empty(),
                                            !args.bootloader_file.empty())) {
        const char* why = "";
        switch (*problem) {
            case ChoiceProblem::NoFile:
                why = "give the firmware: FILE for every unit, or --firmware NAME=FILE";
                break;
            case ChoiceProblem::BootloaderFileWithoutNames:
                why =
                    "--bootloader-file goes with --firmware: with one FILE for every unit, a unit "
                    "in its bootloader gets that FILE";
                break;
            case ChoiceProblem::EveryUnitAndByName:
                why =
                    "give FILE for every unit or --firmware NAME=FILE by name, not both: which "
                    "file a named unit gets would be a guess";
                break;
        }
        throw CliError(FailureKind::Usage, why);
    }
    StationOptions options;
    const ReleasePolicy policy = release_policy(args.release);
    if (!args.file.empty()) {
        options.firmware.any = load(args.file, policy);
    }
    for (const auto& item : args.firmware) {
        const auto named = parse_named_file(item);
        if (!named) {
            throw CliError(FailureKind::Usage,
                           fmt::format("--firmware takes NAME=FILE (\"Velk Tank=tank.velkf\"), "
                                       "got '{}'",
                                       item));
        }
        const std::string& name = named->name;
        // A name that matches no application would match no unit: every
        // unit would be left alone.
        if (std::find(DEVICES_ESSENTIAL_LIST.begin(), DEVICES_ESSENTIAL_LIST.end(), name) ==
            DEVICES_ESSENTIAL_LIST.end()) {
            std::string known;
            for (const std::string_view application : DEVICES_ESSENTIAL_LIST) {
                known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", application);
            }
            throw CliError(FailureKind::Usage,
                           fmt::format("--firmware: \"{}\" is no application's name; the names "
                                       "are {}",
                                       name, known));
        }
        // Giving the same name twice keeps the later file, since the assignment replaces the
        // entry.
        options.firmware.by_name[name] = load(named->file, policy);
    }
    if (!args.bootloader_file.empty()) {
        options.firmware.bootloader = load(args.bootloader_file, policy);
    }
    options.repeat = args.repeat;
    options.skip_if_current = args.skip_if_current;
    options.write_window = args.window;
    const LinkOptions link = ctx.link_options();
    options.search_limit = link.choice.timeout;
    // Opened after the files have loaded, so a bad firmware file ends the command before the
    // record is touched. The station gets only a bare pointer; ownership stays here, and `record`
    // must outlive it.
    auto record = open_record(args.record);

    UnitBoard board(ctx.out(), stderr_is_terminal());
    Station::Events events;
    events.started = [&board](const ProbedDevice& device, const FirmwareFile& file) {
        board.started(device, file);
    };
    events.progress = [&board](const UnitJob& job, const UploadProgress& progress) {
        board.progress(job, progress);
    };
    // A plug-in answered without an upload: a line that stays, and with
    // --json a unit result.
    const auto answer_without_upload = [&](const ProbedDevice& device, const char* verdict,
                                           const char* outcome, const std::string& why, bool ok) {
        board.print(device.uid, fmt::format("{}  {}  {}  {}: {}", verdict, uid_hex(device.uid),
                                            device.port.port_obj.path, device.name, why));
        if (ctx.out().json()) {
            ctx.out().result(QJsonObject{{QStringLiteral("result"), QStringLiteral("unit")},
                                         {QStringLiteral("uid"), q(uid_hex(device.uid))},
                                         {QStringLiteral("port"), q(device.port.port_obj.path)},
                                         {QStringLiteral("name_before"), q(device.name)},
                                         {QStringLiteral("verdict"), QString::fromLatin1(verdict)},
                                         {QStringLiteral("outcome"), QString::fromLatin1(outcome)},
                                         {QStringLiteral("reason"), q(why)}},
                             "", ok);
        }
    };
    events.left_alone = [&](const ProbedDevice& device, const std::string& why) {
        answer_without_upload(device, "LEFT", "left", why, false);
    };
    events.already_passed = [&](const ProbedDevice& device) {
        answer_without_upload(device, "DONE", "already_passed",
                              "already passed in this run; --repeat flashes it again", true);
    };
    // The station hands over the verdict and takes the record itself, so unlike the hook in `flash
    // --all` nothing is appended or collected here.
    events.finished = [&](const UnitOutcome& outcome, Verdict verdict) {
        report_verdict(ctx.out(), board, outcome, verdict);
    };
    events.record_failed = [&](const std::string& error) {
        ctx.out().warning(error + "; no more units are started");
    };

    // Declared before the station so that Ctrl+C is still being counted while the station is shut
    // down.
    const InterruptGuard interrupt;
    Station station(options, link.choice.serial_class, candidate_ports(link.choice), record.get(),
                    events);
    board.note(ctx.out().json() ? "" : "station ready: plug in units; Ctrl+C ends");
    while (InterruptGuard::count() == 0 && !station.record_broken()) {
        station.scan();
        // The pause between scans is cut into POLL steps so that Ctrl+C ends it within about one
        // step instead of a whole scan interval. A broken record is noticed at the next turn of
        // the outer loop.
        for (auto waited = std::chrono::milliseconds{0};
             waited < FLEET_SCAN_INTERVAL && InterruptGuard::count() == 0; waited += POLL) {
            std::this_thread::sleep_for(POLL);
        }
    }
    // The Ctrl+C that ended the scanning still counts, so the note about finishing uploads comes
    // at once and the next press stops them. If a broken record ended the loop, the wait is silent
    // until someone presses.
    finish_on_interrupt(
        board, [&station] { return station.running(); }, [&station] { station.interrupt(); });
    // The workers have to be done before the tallies, the failures and the record state are read
    // below, or the summary could miss the last units.
    station.wait();
    board.finish();

    QJsonArray kinds;
    std::string text = "summary:\n";
    Tally all;
    // Each name gets a row in the text and an object in the JSON, and is added to `all`, so the
    // totals agree with the rows by construction.
    for (const auto& [name, tally] : station.tally()) {
        kinds.append(QJsonObject{{QStringLiteral("name"), q(name)},
                                 {QStringLiteral("passed"), tally.passed},
                                 {QStringLiteral("failed"), tally.failed},
                                 {QStringLiteral("skipped"), tally.skipped},
                                 {QStringLiteral("left"), tally.left},
                                 {QStringLiteral("refused"), tally.refused}});
        text += fmt::format("  {:<16} passed {}  failed {}  skipped {}  left {}{}\n", name,
                            tally.passed, tally.failed, tally.skipped, tally.left,
                            refused_count(tally));
        all += tally;
    }
    text += fmt::format("  {:<16} passed {}  failed {}  skipped {}  left {}{}\n", "all", all.passed,
                        all.failed, all.skipped, all.left, refused_count(all));
    std::vector<ExitCode> codes;
    for (const FailureKind kind : station.failures()) {
        codes.push_back(exit_code_for(kind));
    }
    // A record that could not be written fails the run even if each unit passed, because the
    // station stopped early on account of it.
    if (station.record_broken()) {
        codes.push_back(ExitCode::BadFile);
    }
    const ExitCode code = most_serious(codes);
    // The summary's success flag comes from the same code the command returns, so a script can go
    // by either one.
    ctx.out().result(QJsonObject{{QStringLiteral("result"), QStringLiteral("summary")},
                                 {QStringLiteral("summary"), kinds},
                                 {QStringLiteral("passed"), all.passed},
                                 {QStringLiteral("failed"), all.failed},
                                 {QStringLiteral("skipped"), all.skipped},
                                 {QStringLiteral("left"), all.left},
                                 {QStringLiteral("refused"), all.refused}},
                     text, code == ExitCode::Success);
    return code;
}

}  // namespace velk::cli
