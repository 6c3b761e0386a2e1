#include "cli/exit_codes.h"

namespace velk::cli {

namespace {

// The more serious of two exit codes: a digest mismatch (an image that did
// not take) over a wrong version after the upload over a bad file over a
// refused release over a device failure over a missing device; an
// interruption only when nothing else failed.
int seriousness(ExitCode code) {
    switch (code) {
        case ExitCode::DigestMismatch:
            return 8;
        case ExitCode::VersionMismatch:
            return 7;
        case ExitCode::BadFile:
            return 6;
        case ExitCode::ReleaseRefused:
            return 5;
        case ExitCode::DeviceFailure:
            return 4;
        case ExitCode::NoDevice:
            return 3;
        case ExitCode::Usage:
            return 2;
        case ExitCode::Interrupted:
            return 1;
        case ExitCode::Success:
            return 0;
    }
    return 0;
}

}  // namespace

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
        case FailureKind::ReleaseRefused:
            return ExitCode::ReleaseRefused;
        case FailureKind::VersionMismatch:
            return ExitCode::VersionMismatch;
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

ExitCode most_serious(std::span<const ExitCode> codes) {
    ExitCode worst = ExitCode::Success;
    for (const ExitCode code : codes) {
        if (seriousness(code) > seriousness(worst)) {
            worst = code;
        }
    }
    return worst;
}

}  // namespace velk::cli
