// Records what the shared logger writes while it is alive, so tests can
// assert exact message texts and levels.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "connect/logging.h"

namespace velk::testing {

// Captures log output by adding a sink of its own to the shared spdlog logger and setting the
// level to debug for as long as a LogCapture lives. The logger hands each message to the sink,
// which stores level and text under its mutex; the query methods work on copies of that list.
// Construct it before the code under test logs, and create and destroy it while no other thread is
// logging, since spdlog does not guard its list of sinks.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()), old_level_(logger()->level()) {
        logger()->sinks().push_back(sink_);
        logger()->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        // Removes just this capture's sink, found by pointer, so the logger's other sinks stay.
        auto& sinks = logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger()->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }

    // Texts of the records at `level`, in order.
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& record : records()) {
            if (record.level == level) {
                out.push_back(record.text);
            }
        }
        return out;
    }

    // The whole text must be equal; a part of it does not match.
    bool contains(spdlog::level::level_enum level, std::string_view text) const {
        const auto all = texts(level);
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Records at `level` whose first line is `first_line` (the rest carries
    // an error's details).
    std::vector<std::string> with_first_line(spdlog::level::level_enum level,
                                             std::string_view first_line) const {
        std::vector<std::string> out;
        for (const auto& text : texts(level)) {
            // Without a newline find gives npos, and substr then takes the whole text as the first
            // line.
            if (std::string_view(text).substr(0, text.find('\n')) == first_line) {
                out.push_back(text);
            }
        }
        return out;
    }

    // Texts of all records, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : records()) {
            out.push_back(record.text);
        }
        return out;
    }

    // Records of any level with exactly this text.
    int count(std::string_view text) const {
        const auto all = records();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const LogRecord& r) { return r.text == text; }));
    }

    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogRecord> records() {
            // The same mutex that base_sink holds while it calls sink_it_, so a copy is never
            // taken in the middle of an append.
            std::lock_guard lock(this->mutex_);
            return records_;
        }
        void clear() {
            std::lock_guard lock(this->mutex_);
            records_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Runs with the mutex already held, so it must not lock again. The payload is only a
            // view, hence the copied string.
            records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogRecord> records_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace velk::testing
