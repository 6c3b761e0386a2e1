#include "python/log_bridge.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "connect/failure.h"
#include "connect/logging.h"

namespace py = pybind11;

namespace velk::python {

namespace {

// Python's numbers for spdlog's levels; trace below DEBUG, as logging
// allows any number.
constexpr int PY_TRACE = 5;
constexpr int PY_DEBUG = 10;
constexpr int PY_INFO = 20;
constexpr int PY_WARNING = 30;
constexpr int PY_ERROR = 40;
constexpr int PY_CRITICAL = 50;
// Above every level a record has: the logger lets nothing through.
constexpr int PY_OFF = PY_CRITICAL + 10;

// Records nobody delivers (a script that stopped calling the module while
// a device thread still logs) must not grow without bound.
constexpr std::size_t MAX_QUEUED = 10000;

int python_level(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return PY_TRACE;
        case spdlog::level::debug:
            return PY_DEBUG;
        case spdlog::level::info:
            return PY_INFO;
        case spdlog::level::warn:
            return PY_WARNING;
        case spdlog::level::err:
            return PY_ERROR;
        case spdlog::level::critical:
            return PY_CRITICAL;
        default:
            return PY_OFF;
    }
}

struct LevelName {
    std::string_view name;
    spdlog::level::level_enum level;
};

// Python's names for the levels, as set_log_level() takes them.
constexpr std::array<LevelName, 7> LEVEL_NAMES{{{"trace", spdlog::level::trace},
                                                {"debug", spdlog::level::debug},
                                                {"info", spdlog::level::info},
                                                {"warning", spdlog::level::warn},
                                                {"error", spdlog::level::err},
                                                {"critical", spdlog::level::critical},
                                                {"off", spdlog::level::off}}};

struct Record {
    int level;
    std::string text;
};

std::mutex queue_mutex;
std::deque<Record> queue;  // under queue_mutex
std::size_t dropped = 0;   // under queue_mutex
// Set at the interpreter's exit: nothing is handed to Python after it.
bool python_gone = false;  // under queue_mutex
// The logger object, kept for the life of the process (never released: the
// interpreter may be gone when static objects are destroyed).
PyObject* velk_logger = nullptr;
thread_local bool delivering = false;

bool python_usable() {
    const std::lock_guard lock(queue_mutex);
    return !python_gone && velk_logger != nullptr && Py_IsInitialized() != 0;
}

// Takes no lock of spdlog's (null_mutex): the queue has its own, and a
// record made while one is delivered (a handler that calls the module)
// must not wait for itself.
class QueueSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            const std::lock_guard lock(queue_mutex);
            if (python_gone) {
                return;
            }
            if (queue.size() >= MAX_QUEUED) {
                queue.pop_front();
                ++dropped;
            }
            queue.push_back(Record{python_level(msg.level),
                                   std::string(msg.payload.data(), msg.payload.size())});
        }
        // Made where Python may be called: handed over at once.
        if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
            deliver_log();
        }
    }
    void flush_() override {}
};

std::optional<Record> next_record() {
    const std::lock_guard lock(queue_mutex);
    if (dropped > 0) {
        Record note{
            PY_WARNING,
            fmt::format("{} log records were dropped before they could be delivered", dropped)};
        dropped = 0;
        return note;
    }
    if (queue.empty()) {
        return std::nullopt;
    }
    Record record = std::move(queue.front());
    queue.pop_front();
    return record;
}

}  // namespace

void deliver_log() noexcept {
    if (delivering || !python_usable()) {
        return;
    }
    delivering = true;
    // An exception on its way out of a call stays as it was.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    while (auto record = next_record()) {
        // Device text may be anything: undecodable bytes are replaced, not refused.
        PyObject* text = PyUnicode_DecodeUTF8(
            record->text.data(), static_cast<Py_ssize_t>(record->text.size()), "replace");
        PyObject* result = text == nullptr
                               ? nullptr
                               : PyObject_CallMethod(velk_logger, "log", "iO", record->level, text);
        if (result == nullptr) {
            // A handler's failure is logging's to report; the record is lost.
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_XDECREF(text);
    }
    PyErr_Restore(type, value, traceback);
    delivering = false;
}

void install_log_bridge() {
    py::module_ logging = py::module_::import("logging");
    py::object found = logging.attr("getLogger")("velk");
    // A library's logger says nothing until the program configures logging:
    // without this, logging's last resort would print warnings to stderr.
    if (py::len(found.attr("handlers")) == 0) {
        found.attr("addHandler")(logging.attr("NullHandler")());
    }
    {
        const std::lock_guard lock(queue_mutex);
        velk_logger = found.release().ptr();
    }
    // Every record the library makes; the "velk" logger's level (and its
    // parents') decides what is shown.
    LogOptions options;
    options.console = false;
    options.level = spdlog::level::debug;
    setup_logging(options);
    logger()->sinks().push_back(std::make_shared<QueueSink>());
    // What is queued when the interpreter exits is delivered then, and
    // nothing after.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        deliver_log();
        const std::lock_guard lock(queue_mutex);
        python_gone = true;
        queue.clear();
    }));
}

void set_log_level(const std::string& level) {
    for (const LevelName& name : LEVEL_NAMES) {
        if (name.name == level) {
            logger()->set_level(name.level);
            py::handle(velk_logger).attr("setLevel")(python_level(name.level));
            return;
        }
    }
    throw VelkFailure(FailureKind::Usage,
                      "log level must be one of trace, debug, info, warning, error, critical, "
                      "off; not " +
                          level);
}

}  // namespace velk::python
