// The `velk` tool's exit codes, the contract with the scripts and production
// lines that call it. Documented in `velk --help` and docs/reference/exit-codes.md.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "connect/failure.h"

namespace velk::cli {

enum class ExitCode : int {
    Success = 0,
    DeviceFailure = 1,    // link failure, device error reply, wrong device state
    Usage = 2,            // bad command line, or a device choice that is missing
    NoDevice = 3,         // no device appeared within --timeout
    DigestMismatch = 4,   // the device's digest differs from the file's
    BadFile = 5,          // a file that cannot be read, written or is malformed
    ReleaseRefused = 6,   // the release policy refused the file or the unit; nothing erased
    VersionMismatch = 7,  // flashed, but the unit reports another version than the release's
    Interrupted = 130,    // stopped by Ctrl+C (128 + SIGINT, as shells report it)
};

inline int to_int(ExitCode code) {
    return static_cast<int>(code);
}

// The one mapping from a failure's kind to the exit code.
ExitCode exit_code_for(FailureKind kind);

// The exit code of a run over several units: 0 when none failed, else the
// most serious of theirs.
ExitCode most_serious(std::span<const ExitCode> codes);

// A failure the tool reports in its own words, with its kind.
class CliError : public VelkFailure {
public:
    using VelkFailure::VelkFailure;
    // The upload stage a failure ended ("write"), where there was one.
    std::optional<std::string> stage;
};

// The footer of `velk --help`.
inline constexpr const char* EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  success\n"
    "  1  device or link failure (no answer, error reply, device in the wrong state, a port "
    "that is busy or cannot be opened)\n"
    "  2  usage (bad arguments; several devices and none of --uid, --port, --serial)\n"
    "  3  no device found within --timeout\n"
    "  4  digest mismatch after a firmware upload\n"
    "  5  bad file (malformed firmware file; a file that cannot be read or written)\n"
    "  6  release refused (unsigned or untrusted where keys are trusted, or not for this unit); "
    "nothing erased\n"
    "  7  the unit reports another software version than the release's after the upload\n"
    "  130  interrupted by Ctrl+C (a flash says where it stopped and the device's state)";

}  // namespace velk::cli
