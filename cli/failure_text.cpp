/*
 * Turns failures into the sentences the user reads. describe_failure words a failure on its own,
 * while describe_upload_failure adds the stage, the flash position, the reason and the state the
 * device is left in. interrupted_at builds the matching report for a stopped upload, as a Failure
 * of its own. The helpers each supply one fragment of a sentence, so their wording, case and final
 * punctuation have to fit the place where the fragment is joined in.
 */
#include "cli/failure_text.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "connect/output.h"
#include "connect/protocol.h"

namespace velk::cli {

namespace {

// Without a command the text names only the error code, and a missing error code is printed as 0.
std::string refusal(const Failure& failure) {
    const std::uint64_t code = failure.device_error.value_or(0);
    if (!failure.command) {
        return fmt::format("the device refused the request, error code {}", code);
    }
    return fmt::format("the device refused command {}, error code {}",
                       command_title(*failure.command), code);
}

// What the stage was doing, as the message's subject.
std::string_view stage_subject(UploadStage stage) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a stage added later. The return after the switch covers values outside the enumeration.
    switch (stage) {
        case UploadStage::Bootloader:
            return "the switch to the bootloader";
        case UploadStage::Erase:
            return "erase";
        case UploadStage::Write:
            return "write";
        case UploadStage::Verify:
            return "verify";
        case UploadStage::App:
            return "the return to the application";
    }
    return "upload";
}

// Supplies the part after "failed: ", so it starts in lower case and carries no full stop. Some
// answers end in a question mark, which describe_upload_failure checks for before it adds
// punctuation.
std::string why(UploadStage stage, const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            // During a write the refused command is left out, since the subject of the sentence
            // already says "write"; the other stages name it through refusal.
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
        // Digest mismatches and wrong devices do not get here, because describe_upload_failure
        // returns before calling this function for them.
        default:
            return failure.message;
    }
}

// The device's state after a failure in `stage`, and the next step.
std::string_view state_and_next(UploadStage stage) {
    // Erase, write and verify share one answer: once erasing may have begun, the old application
    // cannot be counted on, and the new one is not yet confirmed.
    switch (stage) {
        case UploadStage::Bootloader:
            return "the application was not erased; the device may be in its bootloader (`velk "
                   "app` starts it, `velk flash` tries again)";
        case UploadStage::Erase:
        case UploadStage::Write:
        case UploadStage::Verify:
            return "the device is in its bootloader without a complete application; run `velk "
                   "flash` again";
        case UploadStage::App:
            return "the firmware is written and verified; `velk app` starts it";
    }
    return "";
}

// Completes "interrupted ...", so each phrase has to read on from that word, unlike the subjects
// from stage_subject.
const char* stage_phrase(UploadStage stage) {
    switch (stage) {
        case UploadStage::Bootloader:
            return "while the device was brought into its bootloader";
        case UploadStage::Erase:
            return "during the erase";
        case UploadStage::Write:
            return "during the write";
        case UploadStage::Verify:
            return "during the check";
        case UploadStage::App:
            return "on the way back to the application";
    }
    return "";
}

}  // namespace

std::string command_title(int command) {
    // An unknown command has an empty title and is shown as the bare number; a known one reads
    // like "7 (title)".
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

// Single-word names for a stage, in the form that CliError::stage quotes, as opposed to the prose
// of stage_subject.
std::string_view upload_stage_name(UploadStage stage) {
    switch (stage) {
        case UploadStage::Bootloader:
            return "bootloader";
        case UploadStage::Erase:
            return "erase";
        case UploadStage::Write:
            return "write";
        case UploadStage::Verify:
            return "verify";
        case UploadStage::App:
            return "app";
    }
    return "bootloader";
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
    // The position makes sense only while writing: 4096 bytes written gives "at 0x001000". The
    // size check keeps progress_percent from being asked for a share of zero bytes.
    if (stage == UploadStage::Write && report.image_bytes > 0) {
        where = fmt::format(" at 0x{:06x} ({}%)", report.bytes_written,
                            progress_percent(report.bytes_written, report.image_bytes));
    }
    std::string text =
        fmt::format("{} failed{}: {}", stage_subject(stage), where, why(stage, failure));
    // A reason that ends in a question keeps its own mark; otherwise a full stop is added before
    // the state sentence.
    text += text.back() == '?' ? " " : ". ";
    std::string state(state_and_next(stage));
    // The state text starts in lower case and becomes a sentence of its own here. The cast to
    // unsigned char is needed because std::toupper is undefined for negative char values.
    state.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(state.front())));
    return text + state;
}

// Where an interrupted upload stopped, the state it leaves the device in,
// and what next.
Failure interrupted_at(const UploadReport& report) {
    std::string message;
    if (!report.stage) {
        // Tested first because the last branch dereferences the stage.
        message = "interrupted before the upload began: the device was not touched";
    } else if (report.verified) {
        message =
            "interrupted on the way back to the application: the firmware is written and "
            "verified; `velk app` starts it";
    } else {
        // Verified uploads were handled above, so this branch covers an image that was not
        // confirmed, and the advice depends only on whether the run got past the bootloader
        // switch.
        std::string where = stage_phrase(*report.stage);
        if (*report.stage == UploadStage::Write && report.image_bytes > 0) {
            where += fmt::format(" at 0x{:06x} of 0x{:06x} bytes ({}%)", report.bytes_written,
                                 report.image_bytes,
                                 progress_percent(report.bytes_written, report.image_bytes));
        }
        message = fmt::format(
            "interrupted {}: {}", where,
            *report.stage != UploadStage::Bootloader
                ? "the device is in its bootloader without a complete application; run `velk "
                  "flash` again"
                : "the device's application was not erased; it may be in its bootloader (`velk "
                  "app` starts it)");
    }
    // The kind Stopped is what exit_code_for maps to Interrupted, so the process ends with 130 and
    // not with the general device failure.
    return Failure{FailureKind::Stopped, message, std::nullopt, std::nullopt};
}

}  // namespace velk::cli
