#include "cli/exit_codes.h"

namespace velk::cli {

ExitCode exit_code_for(FailureKind kind) {
    switch (kind) {
        case FailureKind::Usage:
            return ExitCode::Usage;
        case FailureKind::NoDevice:
            return ExitCode::NoDevice;
        case FailureKind::DigestMismatch:
            return ExitCode::DigestMismatch;
        case FailureKind::BadFile:
            return ExitCode::BadFile;
        case FailureKind::Stopped:
            return ExitCode::Interrupted;
        case FailureKind::LinkLost:
        case FailureKind::NoReply:
        case FailureKind::ProtocolViolation:
        case FailureKind::DeviceRefused:
        case FailureKind::WrongDevice:
        case FailureKind::PortUnavailable:
        case FailureKind::Unexpected:
            break;
    }
    return ExitCode::DeviceFailure;
}

}  // namespace velk::cli
