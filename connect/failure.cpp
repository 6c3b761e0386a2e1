#include "connect/failure.h"

#include <array>
#include <utility>

#include "connect/bootloader.h"
#include "connect/devices.h"
#include "connect/errors.h"
#include "connect/firmware_file.h"

namespace velk {

std::string_view failure_kind_name(FailureKind kind) {
    static constexpr std::array<std::pair<FailureKind, std::string_view>, 14> names{{
        {FailureKind::Usage, "usage"},
        {FailureKind::NoDevice, "no_device"},
        {FailureKind::LinkLost, "link_lost"},
        {FailureKind::NoReply, "no_reply"},
        {FailureKind::ProtocolViolation, "protocol_violation"},
        {FailureKind::DeviceRefused, "device_refused"},
        {FailureKind::BadFile, "bad_file"},
        {FailureKind::DigestMismatch, "digest_mismatch"},
        {FailureKind::Stopped, "stopped"},
        {FailureKind::WrongDevice, "wrong_device"},
        {FailureKind::PortUnavailable, "port_unavailable"},
        {FailureKind::ReleaseRefused, "release_refused"},
        {FailureKind::VersionMismatch, "version_mismatch"},
        {FailureKind::Unexpected, "unexpected"},
    }};
    for (const auto& [entry, name] : names) {
        if (entry == kind) {
            return name;
        }
    }
    return "unexpected";
}

VelkFailure::VelkFailure(FailureKind failure_kind, const std::string& message)
    : std::runtime_error(message), kind(failure_kind) {}

// Takes over the optional fields as well as kind and message, which is what lets classify_failure
// restore the same Failure later.
VelkFailure::VelkFailure(const Failure& failure)
    : std::runtime_error(failure.message),
      kind(failure.kind),
      device_error(failure.device_error),
      command(failure.command) {}

Failure classify_failure(const std::exception& error) {
    // The kind starts as Unexpected, so an exception that matches no branch below keeps that kind
    // and still carries its message.
    Failure failure;
    failure.message = error.what();
    // Most specific first: the link's errors derive from one another.
    if (const auto* own = dynamic_cast<const VelkFailure*>(&error)) {
        failure.kind = own->kind;
        failure.device_error = own->device_error;
        failure.command = own->command;
    } else if (const auto* refused = dynamic_cast<const VelkConnectGotErrorCode*>(&error)) {
        failure.kind = FailureKind::DeviceRefused;
        failure.device_error = refused->error_code;
        failure.command = refused->command;
    } else if (const auto* mismatch = dynamic_cast<const VelkConnectCommandsMismatch*>(&error)) {
        failure.kind = FailureKind::ProtocolViolation;
        // This is the command that was sent, not the one the reply carried.
        failure.command = mismatch->send_command;
    } else if (dynamic_cast<const VelkConnectProtocolError*>(&error) != nullptr) {
        failure.kind = FailureKind::ProtocolViolation;
    } else if (dynamic_cast<const VelkConnectResponseTimoutError*>(&error) != nullptr) {
        failure.kind = FailureKind::NoReply;
    } else if (dynamic_cast<const VelkConnectError*>(&error) != nullptr) {
        // A lost port, a closed link, or a port failure without more detail.
        failure.kind = FailureKind::LinkLost;
    } else if (dynamic_cast<const VelkFileError*>(&error) != nullptr ||
               dynamic_cast<const VelkBootloaderFirmwareNotAligned*>(&error) != nullptr) {
        failure.kind = FailureKind::BadFile;
    } else if (dynamic_cast<const UnknownDeviceError*>(&error) != nullptr) {
        failure.kind = FailureKind::WrongDevice;
    }
    return failure;
}

Failure classify_failure(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the exception behind the pointer gets a type to catch. The pointer
        // must not be null: std::rethrow_exception requires a real exception.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return classify_failure(caught);
    } catch (...) {
        return Failure{FailureKind::Unexpected, "unknown failure", std::nullopt, std::nullopt};
    }
}

}  // namespace velk
