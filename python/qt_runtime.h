// Qt's process-wide needs, met inside a Python process that is not a Qt
// program.
#pragma once

namespace velk::python {

// QSerialPort and the device worker need a QCoreApplication in the process.
// A script has none, so the module makes one the first time a device is
// opened or a firmware file uploaded (a host that is itself a Qt program
// keeps its own). It lives as long as the process: destroying it while a
// port or a worker might still exist would be worse than never destroying
// it. Call with the GIL held (it serialises the first calls).
void ensure_qt_application();

// Gives the calling thread the event dispatcher Qt's port notifiers and
// timers need. Threads a script starts are not Qt threads and have none.
void ensure_thread_dispatcher();

}  // namespace velk::python
