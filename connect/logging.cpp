/*
 * Keeps one spdlog logger for the process and changes its sinks, pattern and level in place, so a
 * pointer obtained earlier from logger() still works after setup_logging(). Qt's messages reach
 * the same logger through a handler that fetches it for each message.
 */
#include "connect/logging.h"

#include <QString>
#include <QtGlobal>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velk {

namespace {

std::shared_ptr<spdlog::logger> make_default() {
    auto log =
        std::make_shared<spdlog::logger>("velk", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    log->set_pattern("%v");
    log->set_level(spdlog::level::info);
    // Records from debug up are flushed as they are written, so they do not wait in a buffer if
    // the program dies.
    log->flush_on(spdlog::level::debug);
    return log;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
    // Built on the first call; the language makes this initialization happen once even when
    // threads race for it.
    static const std::shared_ptr<spdlog::logger> instance = make_default();
    return instance;
}

bool setup_logging(const LogOptions& options) {
    auto log = logger();
    std::vector<spdlog::sink_ptr> sinks;
    if (options.console) {
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    std::string file_error;
    if (options.log_file) {
        try {
            sinks.push_back(
                std::make_shared<spdlog::sinks::basic_file_sink_mt>(*options.log_file, false));
        } catch (const spdlog::spdlog_ex& error) {
            // Kept until the new sinks are installed, so the warning goes out through them. With
            // the console off, stderr stands in to carry it.
            file_error = error.what();
            if (!options.console) {
                sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            }
        }
    }
    log->sinks() = std::move(sinks);
    log->set_pattern("%v");
    log->set_level(options.level);
    log->flush_on(spdlog::level::debug);
    if (!file_error.empty()) {
        log->warn("Cannot open log file {}: {}", *options.log_file, file_error);
        return false;
    }
    return true;
}

void route_qt_messages_to_log() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        spdlog::level::level_enum level = spdlog::level::debug;
        switch (type) {
            case QtDebugMsg:
                break;
            case QtInfoMsg:
                level = spdlog::level::info;
                break;
            case QtWarningMsg:
                level = spdlog::level::warn;
                break;
            // Logging is all that happens here for a fatal message; Qt itself aborts once the
            // handler returns.
            case QtCriticalMsg:
            case QtFatalMsg:
                level = spdlog::level::err;
                break;
        }
        // The text is passed as an argument, so braces in it are not read as format fields.
        logger()->log(level, "Qt: {}", text.toStdString());
    });
}

}  // namespace velk
