// Captures the messages of the shared logger for exact-text assertions.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/logging.h"

namespace velk::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& line) {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Attaches a capture sink for the lifetime of the object; debug level.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        auto log = logger();
        previous_level_ = log->level();
        log->sinks().push_back(sink_);
        log->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto log = logger();
        auto& sinks = log->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        log->set_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return sink_->lines(); }
    int count(const std::string& line) { return sink_->count(line); }

private:
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace velk::testing
