#include "service/wording.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "connect/output.h"
#include "connect/protocol.h"

namespace velk {

namespace {

std::string refusal(const Failure& failure) {
    const std::uint64_t code = failure.device_error.value_or(0);
    if (!failure.command) {
        return fmt::format("the device refused the request, error code {}", code);
    }
    return fmt::format("the device refused command {}, error code {}",
                       command_title(*failure.command), code);
}

// Everything the messages say about a stage, in one row per stage, in the
// enum's order.
struct StageWords {
    std::string_view subject;  // "write failed ..."
    std::string_view phrase;   // "interrupted during the write"
    // The device's state after a failure or a stop in the stage, and the next step.
    std::string_view state_and_next;
};

const StageWords& words(UploadStage stage) {
    static constexpr std::string_view no_application =
        "the device is in its bootloader without a complete application; run `velk flash` "
        "again";
    static const std::array<StageWords, 5> table{{
        {"the switch to the bootloader", "while the device was brought into its bootloader",
         "the application was not erased; the device may be in its bootloader (`velk app` "
         "starts it, `velk flash` tries again)"},
        {"erase", "during the erase", no_application},
        {"write", "during the write", no_application},
        {"verify", "during the check", no_application},
        {"the return to the application", "on the way back to the application",
         "the firmware is written and verified; `velk app` starts it"},
    }};
    return table.at(static_cast<std::size_t>(stage));
}

std::string why(UploadStage stage, const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            if (stage == UploadStage::Write) {
                return fmt::format(
                    "the device refused the block, code {} — is the image larger "
                    "than this device's flash?",
                    failure.device_error.value_or(0));
            }
            if (stage == UploadStage::Verify) {
                return refusal(failure) + " — does the file's size field fit this device's flash?";
            }
            return refusal(failure);
        case FailureKind::NoReply:
            return "the device did not answer in time";
        case FailureKind::LinkLost:
            return fmt::format("the link was lost ({}) — is the device still plugged in?",
                               failure.message);
        case FailureKind::ProtocolViolation:
            return fmt::format("the device's reply broke the protocol ({})", failure.message);
        default:
            return failure.message;
    }
}

}  // namespace

std::string command_title(int command) {
    const std::string_view title = protocol::command_title(command);
    return title.empty() ? std::to_string(command) : fmt::format("{} ({})", command, title);
}

std::string describe_failure(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            return refusal(failure);
        case FailureKind::NoReply:
            return fmt::format("the device did not answer in time ({})", failure.message);
        case FailureKind::LinkLost:
            return fmt::format("link failure: {}", failure.message);
        default:
            return failure.message;
    }
}

std::string describe_upload_failure(const UploadReport& report, const Failure& failure) {
    // Failures the run words itself (a digest mismatch, a device that does
    // not come back) already say where and what state; so do those found
    // before the worker began.
    if (!report.stage || failure.kind == FailureKind::DigestMismatch ||
        failure.kind == FailureKind::WrongDevice) {
        return describe_failure(failure);
    }
    const UploadStage stage = *report.stage;
    std::string where;
    if (stage == UploadStage::Write && report.image_bytes > 0) {
        where = fmt::format(" at 0x{:06x} ({}%)", report.bytes_written,
                            progress_percent(report.bytes_written, report.image_bytes));
    }
    std::string text =
        fmt::format("{} failed{}: {}", words(stage).subject, where, why(stage, failure));
    text += text.back() == '?' ? " " : ". ";
    std::string state(words(stage).state_and_next);
    state.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(state.front())));
    return text + state;
}

// Where an interrupted upload stopped, the state it leaves the device in,
// and what next.
Failure interrupted_at(const UploadReport& report) {
    std::string message;
    if (!report.stage) {
        message = "interrupted before the upload began: the device was not touched";
    } else {
        // Verified, it was on its way back whatever the worker last said.
        const UploadStage stage = report.verified ? UploadStage::App : *report.stage;
        std::string where(words(stage).phrase);
        if (stage == UploadStage::Write && report.image_bytes > 0) {
            where += fmt::format(" at 0x{:06x} of 0x{:06x} bytes ({}%)", report.bytes_written,
                                 report.image_bytes,
                                 progress_percent(report.bytes_written, report.image_bytes));
        }
        message = fmt::format("interrupted {}: {}", where, words(stage).state_and_next);
    }
    return Failure{FailureKind::Stopped, message, std::nullopt, std::nullopt};
}

}  // namespace velk
