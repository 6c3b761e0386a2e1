// One classification of everything that can go wrong, shared by the worker's
// upload result, the command-line tool's exit codes and JSON, and the Python
// module's exceptions. Callers decide on the kind, never on message text.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

enum class FailureKind {
    Usage,              // the caller asked for something that cannot be done as asked
    NoDevice,           // no device appeared
    LinkLost,           // the port went away or the link is closed
    NoReply,            // the device did not answer in time
    ProtocolViolation,  // a reply broke the frame rules or answered another command
    DeviceRefused,      // the device answered with an error code
    BadFile,            // a file that cannot be read or is malformed
    DigestMismatch,     // the device's digest differs from the file's
    Stopped,            // the user or the program asked to stop
    WrongDevice,        // a device in another role or of another kind than needed
    PortUnavailable,    // the port exists but cannot be opened: permission, busy, not a port
    ReleaseRefused,     // the release policy refused the file or the unit: nothing was erased
    VersionMismatch,  // flashed and verified, but the unit reports another version than the release
    Unexpected,       // a fault of the program itself
};

// Stable lowercase names ("link_lost", "device_refused", ...) for JSON and logs.
std::string_view failure_kind_name(FailureKind kind);

struct Failure {
    FailureKind kind = FailureKind::Unexpected;
    std::string message;
    std::optional<std::uint64_t> device_error;  // with DeviceRefused
    std::optional<int> command;                 // the request that failed, where known
};

// A failure raised with its kind already known (a stop, a wrong device), or
// passed on whole from where it was classified.
class VelkFailure : public std::runtime_error {
public:
    VelkFailure(FailureKind kind, const std::string& message);
    explicit VelkFailure(const Failure& failure);
    FailureKind kind;
    std::optional<std::uint64_t> device_error;
    std::optional<int> command;
};

Failure classify_failure(const std::exception& error);
// For a failure caught as `...`: anything that is not a std::exception is Unexpected.
Failure classify_failure(const std::exception_ptr& error);

}  // namespace velk
