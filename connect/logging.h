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

}  // namespace velk
