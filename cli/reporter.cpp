/*
 * Turns results, failures, log records, frames and progress readings into terminal text or one
 * compact JSON object per line. Results go to stdout, as do failures in JSON mode; the rest goes
 * to stderr. Progress takes one of three paths: JSON events, lines thinned out by LineThrottle, or
 * a bar that TerminalProgress composes and draw_bar redraws in place. While bar_open_ is set the
 * cursor stands on an unfinished bar line, which other stderr lines and results must end first.
 * That flag and the stderr writes are guarded by stderr_lock().
 */
#include "cli/reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QtGlobal>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "cli/frame_trace.h"
#include "cli/timing.h"
#include "connect/frame.h"
#include "connect/logging.h"

namespace velk::cli {

// One lock for the whole process, created on first use. It is not recursive: code that holds it
// must not call write_stderr_line, end_progress or tick, which take it themselves.
std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

// The total serves only the percentage form of update; the upload form brings its own image size.
ProgressMeter::ProgressMeter(std::size_t total_bytes) : total_bytes_(total_bytes) {}

ProgressReading ProgressMeter::update(const QString& stage, std::string_view stage_name,
                                      int percent, Clock::time_point now) {
    ProgressReading reading{stage, std::string(stage_name), percent, std::nullopt, std::nullopt};
    const auto total = static_cast<double>(total_bytes_);
    // The bytes done are estimated from the percentage: 25% of 200000 gives 50000. With a total of
    // 0 the estimate stays 0 and no rate is given.
    time(reading, total * percent / 100.0, total, now);
    return reading;
}

ProgressReading ProgressMeter::update(const UploadProgress& progress, Clock::time_point now) {
    ProgressReading reading{upload_stage_text(progress.stage),
                            std::string(upload_stage_name(progress.stage)), progress.percent,
                            std::nullopt, std::nullopt};
    // Only the write stage moves image bytes, so only it is timed. The clock therefore starts at
    // the first write reading, and the stages before it do not pull the rate down.
    if (progress.stage == UploadStage::Write) {
        time(reading, static_cast<double>(progress.bytes_written),
             static_cast<double>(progress.image_bytes), now);
    }
    return reading;
}

// Fills in the average rate since the first timed reading, and the time left at that rate. With
// 50000 of 200000 bytes done after 5 seconds, the rate is 10000 bytes per second and 15 seconds
// are left. The start is not reset here, so a meter measures one transfer.
void ProgressMeter::time(ProgressReading& reading, double done, double total,
                         Clock::time_point now) {
    if (!start_) {
        start_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - *start_).count();
    // The first timed reading has no elapsed time, and nothing done would mean a rate of 0 to
    // divide by. Both optionals then stay empty.
    if (seconds > 0 && done > 0) {
        const double rate = done / seconds;
        reading.bytes_per_second = rate;
        reading.seconds_left = (total - done) / rate;
    }
}

namespace {

std::string format_rate(double bytes_per_second) {
    if (bytes_per_second >= 1024.0 * 1024.0) {
        return fmt::format("{:.1f} MiB/s", bytes_per_second / (1024.0 * 1024.0));
    }
    if (bytes_per_second >= 1024.0) {
        return fmt::format("{:.1f} KiB/s", bytes_per_second / 1024.0);
    }
    return fmt::format("{:.0f} B/s", bytes_per_second);
}

// Rounds up to whole seconds: 61.2 gives "1:02". Minutes are not split into hours, so 3600 gives
// "60:00".
std::string format_duration(double seconds) {
    const auto total = static_cast<long long>(std::ceil(seconds));
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

}  // namespace

// Cuts a line to a number of characters rather than bytes; 0 or less means no limit. The cut falls
// just before a character's first byte, so a multi-byte one is never split: "aéb" at 2 columns
// keeps the three bytes of "aé".
std::string fit_to_width(const std::string& line, int columns) {
    if (columns <= 0) {
        return line;
    }
    int seen = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            if (seen == columns) {
                return line.substr(0, i);
            }
            ++seen;
        }
    }
    return line;
}

std::optional<int> stderr_columns() {
    winsize size{};
    // The call fails when stderr is not a terminal, and a terminal may report 0 columns when it
    // does not know its size. Neither gives a usable width.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return static_cast<int>(size.ws_col);
}

std::string format_progress(const ProgressReading& reading) {
    // The percentage is padded to three places so that the text after it does not shift as it
    // grows. A full reading ends like " 25%  9.8 KiB/s  0:15 left".
    std::string text = fmt::format("{} {:3}%", reading.stage.toStdString(), reading.percent);
    if (reading.bytes_per_second) {
        text += "  " + format_rate(*reading.bytes_per_second);
    }
    // Under a second the count says nothing a person could act on, and its
    // "0:01" would only linger while the last blocks go out.
    if (reading.seconds_left && *reading.seconds_left >= 1.0) {
        text += "  " + format_duration(*reading.seconds_left) + " left";
    }
    return text;
}

std::string progress_bar(int percent, int width) {
    // Clamped because a percentage outside 0 to 100 would make one of the two run lengths
    // negative, which becomes a huge size once cast.
    const int clamped = std::clamp(percent, 0, 100);
    // Rounds down, so the bar is full only at 100: with 30 cells, 45% fills 13 and 99% fills 29.
    const int filled = clamped * width / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '-') + "] ";
}

namespace {

using display_timing::SPINNER_STEP;
constexpr std::array<char, 4> SPINNER{'|', '/', '-', '\\'};
constexpr int BAR_WIDTH = 30;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void TerminalProgress::update(const ProgressReading& reading, Clock::time_point now) {
    // Restarted only when the stage changes, so the spinner's elapsed time covers the whole stage
    // and not just the time since the last reading.
    if (!reading_ || reading_->stage != reading.stage) {
        stage_start_ = now;
    }
    reading_ = reading;
    reading_time_ = now;
}

std::string TerminalProgress::line(Clock::time_point now) const {
    if (!reading_) {
        return {};
    }
    // A stage with neither a percentage nor a rate has nothing to fill a bar with, so it gets a
    // spinner and its running time instead.
    const bool counted = reading_->percent > 0 || reading_->bytes_per_second.has_value();
    if (!counted) {
        // Whole steps since the stage began pick the spinner character, so its speed depends on
        // the clock and not on how often the line is drawn.
        const auto steps = (now - stage_start_) / SPINNER_STEP;
        const char spinner = SPINNER.at(static_cast<std::size_t>(steps) % SPINNER.size());
        return fmt::format("{} {}  {}", spinner, reading_->stage.toStdString(),
                           format_duration(seconds_between(stage_start_, now)));
    }
    // Works on a copy, so repeated draws count down from the stored reading instead of from each
    // other. If 20 seconds were left 3 seconds ago, 17 are shown; the value stops at 0.
    ProgressReading shown = *reading_;
    if (shown.seconds_left) {
        shown.seconds_left =
            std::max(0.0, *shown.seconds_left - seconds_between(reading_time_, now));
    }
    return progress_bar(shown.percent, BAR_WIDTH) + format_progress(shown);
}

bool LineThrottle::admit(const ProgressReading& reading, Clock::time_point now) {
    // Passes a new stage, a rise of PERCENT_STEP, the first arrival at 100, or a changed
    // percentage once INTERVAL has gone by. An unchanged percentage is not repeated merely because
    // time has passed.
    const bool admitted = !stage_ || *stage_ != reading.stage ||
                          reading.percent >= percent_ + PERCENT_STEP ||
                          (reading.percent >= 100 && percent_ < 100) ||
                          (reading.percent != percent_ && now - last_ >= INTERVAL);
    // Remembers only what was let through, so small steps add up against the last printed line
    // until they are large enough.
    if (admitted) {
        stage_ = reading.stage;
        percent_ = reading.percent;
        last_ = now;
    }
    return admitted;
}

Reporter::Reporter(bool json, ProgressStyle style) : json_(json), style_(style) {}

void Reporter::write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Reporter::write_stderr_line(const std::string& text) {
    const std::lock_guard lock(stderr_lock());
    std::string out;
    // Ends the bar's line and leaves the bar as last drawn; the next draw then starts on a line of
    // its own. Text and line ends go out in a single write.
    if (bar_open_) {
        bar_open_ = false;
        out = "\n";
    }
    out += text;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void Reporter::write_stderr_json(const QJsonObject& object) {
    write_stderr_line(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

// A result that carries a failure: the failure's keys replace any of the same name in the object,
// and ok is false. In text mode only the given text is printed, on stdout.
void Reporter::refusal(QJsonObject object, const Failure& failure, const std::string& text) {
    const QJsonObject keys = failure_keys(failure);
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        object.insert(it.key(), it.value());
    }
    result(std::move(object), text, false);
}

void Reporter::result(QJsonObject object, const std::string& text, bool ok) {
    // The bar must be closed first, or a result printed to the same terminal would continue on its
    // line.
    end_progress();
    if (json_) {
        object.insert(QStringLiteral("ok"), ok);
        // A subcommand set by the caller wins, such as "release create"; the reporter's own name
        // only fills the gap.
        if (!command_.empty() && !object.contains(QStringLiteral("subcommand"))) {
            object.insert(QStringLiteral("subcommand"), QString::fromStdString(command_));
        }
        write_stdout(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    } else if (!text.empty()) {
        write_stdout(text.back() == '\n' ? text : text + "\n");
    }
}

QJsonObject Reporter::failure_keys(const Failure& failure) {
    QJsonObject object{
        {QStringLiteral("exit_code"), to_int(exit_code_for(failure.kind))},
        {QStringLiteral("error"), QString::fromStdString(failure.message)},
        {QStringLiteral("error_kind"),
         QString::fromLatin1(failure_kind_name(failure.kind).data(),
                             static_cast<int>(failure_kind_name(failure.kind).size()))}};
    // The device's error and the command code are added only when the failure has them, so an
    // absent key differs from a zero.
    if (failure.device_error) {
        object.insert(QStringLiteral("device_error"), static_cast<qint64>(*failure.device_error));
    }
    if (failure.command) {
        object.insert(QStringLiteral("command"), *failure.command);
    }
    return object;
}

// In JSON mode a failure goes to stdout like a result, so a reader of that stream gets an object
// either way. As text it goes to stderr, and the stage is left out.
void Reporter::failure(const Failure& failure, const std::optional<std::string>& stage) {
    end_progress();
    if (json_) {
        QJsonObject object = failure_keys(failure);
        object.insert(QStringLiteral("ok"), false);
        if (!command_.empty()) {
            object.insert(QStringLiteral("subcommand"), QString::fromStdString(command_));
        }
        if (stage) {
            object.insert(QStringLiteral("stage_name"), QString::fromStdString(*stage));
        }
        write_stdout(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    } else {
        write_stderr_line("velk: error: " + failure.message);
    }
}

void Reporter::note(const std::string& text) {
    // Dropped in JSON mode, unlike a warning, which becomes an event there.
    if (!json_) {
        write_stderr_line(text);
    }
}

void Reporter::warning(const std::string& text) {
    if (json_) {
        write_stderr_json({{QStringLiteral("event"), QStringLiteral("warning")},
                           {QStringLiteral("message"), QString::fromStdString(text)}});
    } else {
        write_stderr_line("velk: warning: " + text);
    }
}

void Reporter::log_line(spdlog::level::level_enum level, const std::string& text) {
    if (json_) {
        const auto name = spdlog::level::to_string_view(level);
        write_stderr_json({{QStringLiteral("event"), QStringLiteral("log")},
                           {QStringLiteral("level"),
                            QString::fromLatin1(name.data(), static_cast<int>(name.size()))},
                           {QStringLiteral("message"), QString::fromStdString(text)}});
    } else {
        write_stderr_line(text);
    }
}

void Reporter::frame(bool outgoing, int command, ByteView payload) {
    // Taken once, before the branch, so both forms stamp the frame with its arrival here and not
    // with the time of formatting.
    const auto now = std::chrono::system_clock::now();
    if (json_) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        // The time is in seconds since the epoch with a fraction: 1700000000123456 microseconds
        // give 1700000000.123456. The hex has no separators, unlike the text form.
        write_stderr_json(
            {{QStringLiteral("event"), QStringLiteral("frame")},
             {QStringLiteral("time"), static_cast<double>(micros) / 1e6},
             {QStringLiteral("direction"), outgoing ? QStringLiteral("out") : QStringLiteral("in")},
             {QStringLiteral("command"), command},
             {QStringLiteral("frame"),
              QString::fromStdString(to_hex(build_frame(command, payload)))}});
    } else {
        write_stderr_line(format_frame_line(now, outgoing, command, payload));
    }
}

void Reporter::progress(const ProgressReading& reading) {
    // JSON readings are not throttled: each one becomes an event. Rates are rounded to whole bytes
    // and the time left to tenths, so 15.04 gives 15.0.
    if (json_) {
        QJsonObject object{
            {QStringLiteral("event"), QStringLiteral("progress")},
            {QStringLiteral("stage"), reading.stage},
            {QStringLiteral("stage_name"), QString::fromStdString(reading.stage_name)},
            {QStringLiteral("percent"), reading.percent}};
        if (reading.bytes_per_second) {
            object.insert(QStringLiteral("bytes_per_second"),
                          std::round(*reading.bytes_per_second));
        }
        if (reading.seconds_left) {
            object.insert(QStringLiteral("seconds_left"),
                          std::round(*reading.seconds_left * 10.0) / 10.0);
        }
        write_stderr_json(object);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A stage the upload has gone on from is finished, whatever its last
    // reading said (the write's percentages count the file's header, the
    // check has none): it is left shown at 100%, not where it was last told.
    const auto finished =
        [&](const std::optional<ProgressReading>& last) -> std::optional<ProgressReading> {
        // There is nothing to close without an earlier reading, within the same stage, or when the
        // stage was already shown complete.
        if (!last || last->stage == reading.stage || last->percent >= 100) {
            return std::nullopt;
        }
        ProgressReading done = *last;
        done.percent = 100;
        // A finished stage has no time left, but its rate stays and is shown as the final figure.
        done.seconds_left.reset();
        return done;
    };
    if (style_ == ProgressStyle::Lines) {
        // The closing line passes the throttle as well: it is printed if the stage last appeared
        // below 100%.
        if (const auto done = finished(last_line_reading_); done && throttle_.admit(*done, now)) {
            write_stderr_line(format_progress(*done));
        }
        // Stored even when the throttle holds the line back, so the next stage change closes the
        // latest stage told and not just the latest printed.
        last_line_reading_ = reading;
        if (throttle_.admit(reading, now)) {
            write_stderr_line(format_progress(reading));
        }
        return;
    }
    // Taken only after the line style has returned, because write_stderr_line takes the same lock.
    const std::lock_guard lock(stderr_lock());
    if (const auto done = finished(terminal_.reading())) {
        // Draws the old stage at 100% and moves down, so the completed bar stays on screen above
        // the new one.
        terminal_.update(*done, now);
        draw_bar(now);
        std::fputc('\n', stderr);
    }
    terminal_.update(reading, now);
    draw_bar(now);
}

// Redraws between readings, so the spinner turns and the time left counts down while the device is
// silent.
void Reporter::tick() {
    if (json_ || style_ != ProgressStyle::Bar) {
        return;
    }
    const std::lock_guard lock(stderr_lock());
    // A bar that a result or another line has closed is not brought back here; only the next
    // reading opens it again.
    if (bar_open_ && terminal_.active()) {
        draw_bar(std::chrono::steady_clock::now());
    }
}

// The caller must hold stderr_lock(), since this changes bar_open_ and writes without taking it.
void Reporter::draw_bar(std::chrono::steady_clock::time_point now) {
    // Redraw one line; clear to its end so a shorter text leaves no tail. A
    // line as wide as the terminal would wrap, and the carriage return would
    // then redraw only its last row.
    const int columns = stderr_columns().value_or(0);
    const std::string text =
        "\r" + fit_to_width(terminal_.line(now), columns > 1 ? columns - 1 : 0) + "\x1b[K";
    bar_open_ = true;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Does nothing when no bar is open, so result and failure call it in every mode.
void Reporter::end_progress() {
    const std::lock_guard lock(stderr_lock());
    if (bar_open_) {
        // Drawn once more first: a "^C" the terminal echoed after the bar
        // would otherwise stay on its line.
        draw_bar(std::chrono::steady_clock::now());
        bar_open_ = false;
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

namespace {

// The logger's records as the reporter's lines. spdlog serialises calls.
class ReporterSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Keeps a reference, so the reporter has to outlive the logger's use of this sink.
    explicit ReporterSink(Reporter& reporter) : reporter_(reporter) {}

protected:
    // Hands over the bare message without spdlog's pattern, copied by length. log_line takes
    // stderr_lock(), so logging while holding that lock would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        reporter_.log_line(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    // Nothing is held back here: write_stderr_line flushes after each line.
    void flush_() override {}

private:
    Reporter& reporter_;
};

}  // namespace

void route_log(Reporter& reporter, int verbosity) {
    LogOptions log;
    log.console = false;
    // Without -v the log says nothing: a failure is told once, by the
    // reporter, not also by the layers it passed through.
    log.level = verbosity >= 2   ? spdlog::level::debug
                : verbosity == 1 ? spdlog::level::info
                                 : spdlog::level::off;
    setup_logging(log);
    // Added after setup_logging, so it joins the logger as that call leaves it. From here on log
    // records share the bar handling and the JSON form of other stderr output.
    logger()->sinks().push_back(std::make_shared<ReporterSink>(reporter));
    // Qt's own messages (a serial port's warning, say) join the library's
    // log: never bare text among JSON lines, nothing at all without -v.
    route_qt_messages_to_log();
}

}  // namespace velk::cli
