// The library's log as Python's: every record goes to the `logging` logger
// "velk", so a script decides what is shown, and a library that prints to
// a script's standard error on its own is none a test bench can use.
//
// Records are made on any thread, the device's own among them, while a
// script's thread may hold the GIL and wait for that very thread (a device
// dropped in Python closes its port on its thread). So a record is never
// handed to Python where it is made unless that thread holds the GIL: it is
// queued, and delivered, in order, by the next thread that holds the GIL at
// one of the module's delivery points (every wait tick, the end of every
// call, an upload's progress, the interpreter's exit).
#pragma once

#include <string>

namespace velk::python {

// Routes the library's logger to the queue; called once, when the module is
// imported, with the GIL held.
void install_log_bridge();

// Hands the queued records to logging.getLogger("velk"). Call with the GIL
// held; a Python error being raised meanwhile is kept as it was.
void deliver_log() noexcept;

// Delivers the queued records when it goes out of scope: after a call, with
// the GIL held again.
struct LogDelivery {
    LogDelivery() = default;
    ~LogDelivery() { deliver_log(); }
    LogDelivery(const LogDelivery&) = delete;
    LogDelivery& operator=(const LogDelivery&) = delete;
};

// set_log_level(): the level both of the records the library makes and of
// the "velk" logger. Throws VelkFailure(Usage) for an unknown name.
void set_log_level(const std::string& level);

}  // namespace velk::python
