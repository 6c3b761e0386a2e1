// Everything the tool prints. Results go to standard output, as text or as
// one JSON object per result (--json); progress, notes and failures go to
// standard error, so that a script can read stdout alone.
#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "cli/exit_codes.h"
#include "cli/timing.h"
#include "connect/connect.h"
#include "service/upload_stage.h"

namespace velk::cli {

// Standard error is written from the worker's thread (frame trace) and the
// main thread (progress): whole lines are written under this lock.
std::mutex& stderr_lock();

struct ProgressReading {
    QString stage;           // the described text, "Write firmware..."
    std::string stage_name;  // stable: "bootloader", "erase", "write", "verify", "app"
    int percent = 0;
    std::optional<double> bytes_per_second;  // while the image is written
    std::optional<double> seconds_left;
};

// Turns progress reports into speed and time left.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    // `total_bytes`: what a one-stage transfer moves in all.
    explicit ProgressMeter(std::size_t total_bytes = 0);
    // A one-stage transfer (a sound, a flash read): every reading is timed,
    // its bytes taken from the percentage of the total.
    ProgressReading update(const QString& stage, std::string_view stage_name, int percent,
                           Clock::time_point now);
    // An upload: its write is timed, by the bytes the device has taken.
    ProgressReading update(const UploadProgress& progress, Clock::time_point now);

private:
    void time(ProgressReading& reading, double done, double total, Clock::time_point now);

    std::size_t total_bytes_;
    std::optional<Clock::time_point> start_;
};

// "Write firmware...  45%  52.1 KiB/s  0:03 left"
std::string format_progress(const ProgressReading& reading);
// The line cut to `columns` characters (UTF-8 aware), so that a terminal
// never wraps it: a wrapped line would throw off the redraw that moves the
// cursor up over the lines it drew.
std::string fit_to_width(const std::string& line, int columns);
// The width of the terminal on standard error; no value on a pipe or where
// the terminal does not say.
std::optional<int> stderr_columns();

// "[#########-----------] " for a terminal of the given width.
std::string progress_bar(int percent, int width);

// What a terminal shows for the progress, as a pure function of the latest
// reading and the clock, so it is tested without timers. A stage that
// reports no percentages (bootloader, erase, verify) shows a spinner and its
// elapsed time; one that does shows the bar, and its time left counts down
// between readings.
class TerminalProgress {
public:
    using Clock = std::chrono::steady_clock;
    void update(const ProgressReading& reading, Clock::time_point now);
    // The line to draw at `now` (no carriage return, no clearing).
    std::string line(Clock::time_point now) const;
    bool active() const { return reading_.has_value(); }
    const std::optional<ProgressReading>& reading() const { return reading_; }

private:
    std::optional<ProgressReading> reading_;
    Clock::time_point reading_time_;
    Clock::time_point stage_start_;
};

// Which readings a pipe gets: a new stage, every 10 percent, the end, and
// otherwise at most one line every 2 s, so a log holds a dozen lines per
// upload, not a hundred.
class LineThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int PERCENT_STEP = 10;
    static constexpr std::chrono::seconds INTERVAL = display_timing::LINE_INTERVAL;
    bool admit(const ProgressReading& reading, Clock::time_point now);

private:
    std::optional<QString> stage_;
    int percent_ = 0;
    Clock::time_point last_;
};

class Reporter {
public:
    enum class ProgressStyle { Bar, Lines };
    Reporter(bool json, ProgressStyle style);

    bool json() const { return json_; }

    // One result: `object` in JSON mode (with "ok" added), `text` otherwise.
    // A unit's verdict among several has ok false where the unit failed.
    void result(QJsonObject object, const std::string& text, bool ok = true);
    // A result that is itself a refusal (inspect of a bad file): `object`
    // with ok false and the failure's keys, as failure() writes them, so a
    // script reads every failing command alike; `text` on stdout otherwise.
    void refusal(QJsonObject object, const Failure& failure, const std::string& text);
    // A failure: JSON mode writes {"ok": false, "exit_code", "error",
    // "error_kind"[, "device_error", "command"]} to stdout; text mode writes
    // "velk: error: ..." to stderr.
    // The object also names the subcommand and, for an upload, the stage
    // (its stable name) where it ended.
    void failure(const Failure& failure, const std::optional<std::string>& stage = std::nullopt);
    // The subcommand being run, for failure objects ("param get").
    void set_command(std::string name) { command_ = std::move(name); }
    // A step worth telling a person (text mode only, stderr).
    void note(const std::string& text);
    // Something a person or a script should know that does not stop the
    // command: "velk: warning: ..." on a line of its own, or a JSON object.
    void warning(const std::string& text);
    // A line of the library's log (with -v/-vv): as it is, or as JSON.
    void log_line(spdlog::level::level_enum level, const std::string& text);
    // A frame on the link (--trace): the hex line, or as JSON.
    void frame(bool outgoing, int command, ByteView payload);
    void progress(const ProgressReading& reading);
    // Redraws a terminal's progress line (spinner, elapsed time, time left)
    // between readings; nothing otherwise.
    void tick();
    // Ends a progress bar's line.
    void end_progress();

private:
    // "exit_code", "error", "error_kind"[, "device_error", "command"].
    static QJsonObject failure_keys(const Failure& failure);
    void write_stdout(const std::string& text);
    // Whole lines; a bar being redrawn is ended first, so nothing is glued
    // to it. Called from the worker's thread as well (log, trace).
    void write_stderr_line(const std::string& text);
    void write_stderr_json(const QJsonObject& object);
    // Under stderr_lock().
    void draw_bar(std::chrono::steady_clock::time_point now);

    bool json_;
    ProgressStyle style_;
    std::string command_;
    TerminalProgress terminal_;  // ProgressStyle::Bar
    LineThrottle throttle_;      // ProgressStyle::Lines
    // The last reading a pipe was given, printed or not.
    std::optional<ProgressReading> last_line_reading_;
    bool bar_open_ = false;  // guarded by stderr_lock()
};

// Sends the shared logger's records through `reporter`, at the level the
// verbosity asks for (0: none, 1: info, 2: debug).
void route_log(Reporter& reporter, int verbosity);

}  // namespace velk::cli
