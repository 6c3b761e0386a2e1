// One process-wide logger. Records are the message text alone, one per line,
// so log files read like the messages the code names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace velk {

// The shared logger. Until setup_logging() runs it writes to stderr at info.
std::shared_ptr<spdlog::logger> logger();

struct LogOptions {
    bool console = true;                  // stderr sink
    std::optional<std::string> log_file;  // appended, never truncated
    spdlog::level::level_enum level = spdlog::level::debug;
};

// Replaces the logger's sinks. Returns false (and keeps the console sink)
// when the log file cannot be opened, so a read-only working directory does
// not stop a program.
bool setup_logging(const LogOptions& options);

// Qt's own messages (a serial port's warning, say) go to the shared logger
// at the matching level, "Qt: " before the text, instead of to stderr as
// bare text: a script's JSON stays JSON, and the log's level decides.
void route_qt_messages_to_log();

}  // namespace velk
