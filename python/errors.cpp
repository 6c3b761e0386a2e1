/*
 * Turns C++ exceptions that leave a bound call into Python exceptions of the matching `velk`
 * class. At module setup, register_errors() builds a base class and one subclass per row of a
 * constant table, keeps them in static pointers, and then installs a translator with pybind11.
 * When a call throws, the translator reduces the exception to a Failure, and set_python_error()
 * looks up the class by the failure's kind and sets Python's error indicator. The lookup depends
 * on those static pointers, so the classes have to exist before the translator can run.
 */
#include "python/errors.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "service/device_select.h"
#include "service/session.h"

namespace velk::python {

namespace {

// `name` serves twice: bare as the attribute added to the module, and behind "velk." as the
// class's qualified name.
struct ErrorClass {
    FailureKind kind;
    const char* name;
    const char* doc;
};

// The one mapping from a failure kind to its Python class.
constexpr std::array<ErrorClass, 14> ERROR_CLASSES{{
    {FailureKind::Usage, "UsageError",
     "The call cannot be done as asked: a value that does not fit its field, an unknown "
     "adapter, several devices attached and none chosen. Also a ValueError."},
    {FailureKind::NoDevice, "NoDevice", "No device appeared within the timeout."},
    {FailureKind::LinkLost, "LinkLost",
     "The port went away (unplugged, restarted and not back) or the device was closed."},
    {FailureKind::NoReply, "NoReply", "The device did not answer in time."},
    {FailureKind::ProtocolViolation, "ProtocolViolation",
     "A reply broke the frame rules (bad checksum, cut short) or answered another command."},
    {FailureKind::DeviceRefused, "DeviceRefused",
     "The device answered with an error reply: `code` is its error number, `command` the "
     "refused request."},
    {FailureKind::BadFile, "BadFile",
     "A file that cannot be read or is malformed, such as a firmware file whose header does "
     "not describe its image."},
    {FailureKind::DigestMismatch, "DigestMismatch",
     "After a firmware upload the device's digest differs from the file's; the device stays "
     "in its bootloader."},
    {FailureKind::Stopped, "Stopped", "The operation was stopped before its end."},
    {FailureKind::WrongDevice, "WrongDevice",
     "A device in another role or of another kind than the call needs (an application "
     "command sent to the bootloader, an application that does not start)."},
    {FailureKind::PortUnavailable, "PortUnavailable",
     "The port exists but cannot be opened: permission denied, held by another program, or "
     "not a serial port. Waiting does not help; the message says what does."},
    {FailureKind::ReleaseRefused, "ReleaseRefused",
     "The release policy refused the firmware: trusted keys are configured and it is not "
     "signed by one of them, or its release does not fit the unit (another device, hardware "
     "out of range, bootloader too old, a downgrade). Nothing was erased."},
    {FailureKind::VersionMismatch, "VersionMismatch",
     "The firmware was written and its digest matched, but the unit's application reports "
     "another software version than the release's."},
    {FailureKind::Unexpected, "UnexpectedError", "A fault of the program itself."},
}};

// Owned by the module for the life of the process: the classes outlive any
// exception object a script keeps.
PyObject* base_class = nullptr;
// Parallel to ERROR_CLASSES: slot i holds the class made from row i, and is null until
// register_errors() has filled it.
std::array<PyObject*, ERROR_CLASSES.size()> kind_classes{};

// Finds the row by its kind, then uses that row's index in kind_classes: NoReply is row 3, so the
// result is kind_classes[3], velk.NoReply. The pointer is borrowed; callers must not release it.
PyObject* class_of(FailureKind kind) {
    for (std::size_t i = 0; i < ERROR_CLASSES.size(); ++i) {
        if (ERROR_CLASSES[i].kind == kind) {
            return kind_classes[i];
        }
    }
    // A kind without a row still raises velk.Error, so a script that catches the base class misses
    // nothing.
    return base_class;
}

// Needs the GIL. It leaves the error set in the interpreter instead of throwing, which is what a
// translator that returns normally must have done.
void set_python_error(const Failure& failure, const std::string& stage = {},
                      std::optional<std::size_t> address = std::nullopt) {
    PyObject* cls = class_of(failure.kind);
    try {
        // Builds the instance first, because the details below are set on this one object and not
        // on the class.
        py::object error = py::reinterpret_borrow<py::object>(cls)(failure.message);
        error.attr("kind") = std::string(failure_kind_name(failure.kind));
        error.attr("code") =
            failure.device_error ? py::object(py::int_(*failure.device_error)) : py::none();
        error.attr("command") =
            failure.command ? py::object(py::int_(*failure.command)) : py::none();
        // An empty stage means the failure came from no named step, and the script sees None.
        error.attr("stage") = stage.empty() ? py::none() : py::object(py::str(stage));
        // Tests presence, not value: a failure at address 0 gives 0, and only a missing address
        // gives None.
        error.attr("address") = address ? py::object(py::int_(*address)) : py::none();
        PyErr_SetObject(cls, error.ptr());
    } catch (const py::error_already_set&) {
        // The class could not even be made into an object: keep its kind.
        PyErr_SetString(cls, failure.message.c_str());
    }
}

// What a call raised, as a failure with its kind.
Failure classify_call(const std::exception& error) {
    // The library's own classification goes first; only what it leaves as Unexpected is looked at
    // again below.
    Failure failure = classify_failure(error);
    // The library refuses a value it cannot encode (a number beyond its
    // field, an empty image to pack, an unknown adapter) with a standard
    // logic error. Raised straight from a script's call, that is the
    // script's mistake, not a fault of the program.
    if (failure.kind == FailureKind::Unexpected &&
        dynamic_cast<const std::logic_error*>(&error) != nullptr) {
        // For example, a std::invalid_argument left as Unexpected becomes Usage, while a
        // std::runtime_error left as Unexpected stays so.
        failure.kind = FailureKind::Usage;
    }
    return failure;
}

}  // namespace

void register_errors(py::module_& module) {
    // These become class attributes, so a script can read all five on any velk.Error, even one it
    // raised itself; set_python_error() overrides them per instance.
    py::dict attributes;
    attributes["kind"] = py::none();
    attributes["code"] = py::none();
    attributes["command"] = py::none();
    attributes["stage"] = py::none();
    attributes["address"] = py::none();
    // The null base argument makes Exception the parent. The call returns a new reference, which
    // the static pointer keeps.
    base_class = PyErr_NewExceptionWithDoc(
        "velk.Error",
        "Every failure of a device, a link or a file. `kind` names the failure kind "
        "(\"no_reply\", \"device_refused\", ...); `code` is the device's error number for a "
        "refusal and None otherwise; `command` is the request that failed, where known; an "
        "upload's failure has `stage` (\"erase\", \"write\", ...) and, in the write, "
        "`address`.",
        nullptr, attributes.ptr());
    // On null, Python's error indicator is already set; error_already_set picks it up and carries
    // it out to the caller.
    if (base_class == nullptr) {
        throw py::error_already_set();
    }
    // Borrowing takes an extra reference for the module, so the static pointer keeps its own.
    module.add_object("Error", py::reinterpret_borrow<py::object>(base_class));

    for (std::size_t i = 0; i < ERROR_CLASSES.size(); ++i) {
        const ErrorClass& entry = ERROR_CLASSES[i];
        // A usage error is also what Python calls a bad argument value.
        py::object bases =
            entry.kind == FailureKind::Usage
                ? py::object(py::make_tuple(py::handle(base_class), py::handle(PyExc_ValueError)))
                : py::reinterpret_borrow<py::object>(base_class);
        // The C API requires the dotted form and splits it at the last dot: "velk.NoReply" gives
        // module "velk" and class name "NoReply".
        const std::string qualified = std::string("velk.") + entry.name;
        kind_classes[i] =
            PyErr_NewExceptionWithDoc(qualified.c_str(), entry.doc, bases.ptr(), nullptr);
        if (kind_classes[i] == nullptr) {
            throw py::error_already_set();
        }
        module.add_object(entry.name, py::reinterpret_borrow<py::object>(kind_classes[i]));
    }

    // The lambda must stay without captures, since pybind11 stores a plain function pointer.
    // Returning means the error has been set; an exception that leaves it is offered to the next
    // translator. The handlers are tried from top to bottom, so the std::exception one must stay
    // last.
    py::register_exception_translator([](std::exception_ptr thrown) {
        // Rethrowing a null exception_ptr is undefined behaviour.
        if (!thrown) {
            return;
        }
        try {
            std::rethrow_exception(thrown);
        } catch (const ClassifiedFailure& raised) {
            // The kind was settled where this was thrown, so it is not classified again; this is
            // the one path that passes a stage and an address.
            set_python_error(raised.failure, raised.stage, raised.address);
        } catch (const py::error_already_set&) {
            throw;  // a Python exception on its way back (a callback's)
        } catch (const py::builtin_exception&) {
            throw;  // pybind11's own: argument conversion and the like
        } catch (const std::bad_alloc&) {
            // Left to pybind11, which raises MemoryError; the std::exception handler below would
            // otherwise take it.
            throw;
        } catch (const SeveralDevices& several) {
            // Works on a Failure of its own, so the hint, which is phrased in terms of the Python
            // call, is added only to the text the script sees.
            Failure failure = classify_failure(several);
            failure.message +=
                "\nname one with connect(uid=...), connect(port=...) or connect(serial=...)";
            set_python_error(failure);
        } catch (const NeedsApplication& refused) {
            Failure failure = classify_failure(refused);
            failure.message += " (go_to_app() starts the application)";
            set_python_error(failure);
        } catch (const std::exception& error) {
            // Goes through classify_call() so that a standard logic error surfaces as UsageError.
            set_python_error(classify_call(error));
        }
    });
}

}  // namespace velk::python
