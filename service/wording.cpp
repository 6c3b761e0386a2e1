/*
 * Turns what is known about a failed, interrupted or cancelled upload (its stage, byte counts and
 * Failure) into the sentences a person reads, and words a few port and device problems besides.
 * The stage picks a row of one constant table, which supplies the place, the device's state and
 * the next step; the failure's kind picks the reason. The functions in worker_words build on the
 * same helpers and hand the result over as QString, and a Reader chooses between command-line and
 * window advice. Nothing is remembered between calls, so no order of calls is needed.
 */
#include "service/wording.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cctype>
#include <utility>

#include "connect/identity.h"
#include "connect/output.h"
#include "connect/protocol.h"

namespace velk {

namespace {

// What was refused, without the code: the described text before it says
// the code once.
std::string refused_request(const Failure& failure) {
    // Tests whether a command is recorded, not its value: command 0 would still be named.
    if (!failure.command) {
        return "the device refused the request";
    }
    return fmt::format("the device refused command {}", command_title(*failure.command));
}

// Flash sizes and application areas end on a kilobyte boundary: a block
// refused there may lie past the end of the flash; one refused elsewhere
// (the first block, say) cannot.
bool past_the_flash_plausible(std::size_t bytes_written) {
    // 0x400 is 1024 bytes. After 0x8000 bytes (32768, a multiple of 1024) a refusal may mean the
    // end of the flash; after 0x7d00 (32000, remainder 256) it may not, and 0 is ruled out
    // separately because 0 % 1024 is 0 as well.
    constexpr std::size_t flash_granule = 0x400;
    return bytes_written > 0 && bytes_written % flash_granule == 0;
}

// Everything the messages say about a stage, in one row per stage, in the
// enum's order.
struct StageWords {
    // Completed by failure_reason() with " failed", a position and a reason, so it must read as
    // the start of a sentence. The phrase below follows "interrupted" or "stopped" instead.
    std::string_view subject;  // "write failed ..."
    std::string_view phrase;   // "interrupted during the write"
    // The device's state after a failure or a stop in the stage, and the next step.
    std::string_view state_and_next;
    // The same for the window, whose next steps are its switch and its button.
    std::string_view window_state_and_next;
};

// The returned row lives as long as the program and its views point at string literals, so callers
// may keep the reference.
const StageWords& words(UploadStage stage) {
    static constexpr std::string_view no_application =
        "the device is in its bootloader without a complete application; run `velk flash` "
        "again";
    static constexpr std::string_view window_no_application =
        "the device is in its bootloader without a complete application; upload again";
    // Rows are found by the enum's numeric value, so reordering UploadStage without reordering the
    // rows would silently give a stage another one's advice. The texts start in lower case and
    // carry no final full stop, because the callers capitalise and punctuate them to fit their own
    // sentence.
    static const std::array<StageWords, 5> table{{
        {"the switch to the bootloader", "while the device was brought into its bootloader",
         "the application was not erased; the device may be in its bootloader (`velk app` "
         "starts it, `velk flash` tries again)",
         "the application was not erased; the device may be in its bootloader (clear the "
         "bootloader switch to start it, or upload again)"},
        {"erase", "during the erase", no_application, window_no_application},
        {"write", "during the write", no_application, window_no_application},
        {"verify", "during the check", no_application, window_no_application},
        {"the return to the application", "on the way back to the application",
         "the firmware is written and verified; `velk app` starts it",
         "the firmware is written and verified; clear the bootloader switch to start it"},
    }};
    // at() checks the index: a sixth stage without a row would throw std::out_of_range rather than
    // read past the table.
    return table.at(static_cast<std::size_t>(stage));
}

// Gives the reason alone; failure_reason() puts the stage and position before it, and
// where_and_next() adds the state after it. Some reasons end in a question mark and the others in
// no punctuation, which where_and_next() relies on when it joins the sentences.
std::string why(UploadStage stage, std::size_t bytes_written, const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            if (stage == UploadStage::Write) {
                // The question about the image's size is asked only where the count makes it
                // plausible; a refusal at byte 0 or in the middle of a kilobyte gets the plain
                // sentence.
                return past_the_flash_plausible(bytes_written)
                           ? "the device refused the block — is the image larger than this "
                             "device's flash?"
                           : "the device refused the block";
            }
            if (stage == UploadStage::Verify) {
                return refused_request(failure) +
                       " — does the file's size field fit this device's flash?";
            }
            return refused_request(failure);
        case FailureKind::NoReply:
            return "the device did not answer in time";
        case FailureKind::LinkLost:
            return fmt::format("the link was lost ({}) — is the device still plugged in?",
                               failure.message);
        case FailureKind::ProtocolViolation:
            return fmt::format("the device's reply broke the protocol ({})", failure.message);
        // Kinds without a wording of their own pass their message through unchanged, so it has to
        // make sense after "... failed: ".
        default:
            return failure.message;
    }
}

}  // namespace

std::string command_title(int command) {
    // A command without a known title is shown as its bare number, so the result is never empty:
    // "7" instead of "7 (title)".
    const std::string_view title = protocol::command_title(command);
    return title.empty() ? std::to_string(command) : fmt::format("{} ({})", command, title);
}

std::string device_error_text(std::uint64_t code) {
    // The code is printed in decimal. The refusal texts for the command line and for the window
    // both take this sentence from here, so a change shows in both.
    return fmt::format("Received error from device, code: {}", code);
}

// Words a failure without any upload context. Kinds that fall to the default return their message
// as it is, which is how a failure already worded elsewhere passes through here unaltered.
std::string describe_failure(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            return fmt::format(
                "{} — {}; check its arguments against this device's firmware (`velk info` "
                "shows its version)",
                device_error_text(failure.device_error.value_or(0)), refused_request(failure));
        case FailureKind::NoReply:
            return fmt::format("the device did not answer in time ({})", failure.message);
        case FailureKind::LinkLost:
            return fmt::format("link failure: {}", failure.message);
        default:
            return failure.message;
    }
}

std::string describe_upload_failure(const UploadReport& report, const Failure& failure) {
    // Failures found before the worker began say what they are alone.
    if (!report.stage) {
        // Without a stage there is no table row to take a position or a next step from.
        return describe_failure(failure);
    }
    return describe_upload_failure(*report.stage, report.bytes_written, report.image_bytes, failure,
                                   Reader::Cli);
}

namespace {

// Failures the run words itself (a digest mismatch, a device that does not
// come back) already say where and what state.
bool worded_by_the_run(const Failure& failure) {
    // A kind listed here skips the stage's subject, position and next step in the functions below,
    // so its message must already contain whatever the reader needs of them.
    return failure.kind == FailureKind::DigestMismatch ||
           failure.kind == FailureKind::WrongDevice ||
           failure.kind == FailureKind::ReleaseRefused ||
           failure.kind == FailureKind::VersionMismatch;
}

// " at 0x007d00 (48%)" in the write; nothing in another stage.
std::string write_position(UploadStage stage, std::size_t bytes_written, std::size_t image_bytes) {
    // With the image's size unknown there is no whole to take a percentage of, so the position is
    // left out altogether.
    if (stage != UploadStage::Write || image_bytes == 0) {
        return {};
    }
    // The leading space belongs to the result, so that callers can append it directly and an empty
    // result leaves no gap. The address is padded to six hex digits: 0x400 gives "0x000400".
    return fmt::format(" at 0x{:06x} ({}%)", bytes_written,
                       progress_percent(bytes_written, image_bytes));
}

// "write failed at 0x007d00 (48%): why", or the run's own words.
std::string failure_reason(UploadStage stage, std::size_t bytes_written, std::size_t image_bytes,
                           const Failure& failure) {
    if (worded_by_the_run(failure)) {
        return describe_failure(failure);
    }
    // For a missing reply in the erase this gives "erase failed: the device did not answer in
    // time"; only the write puts a position before the colon.
    return fmt::format("{} failed{}: {}", words(stage).subject,
                       write_position(stage, bytes_written, image_bytes),
                       why(stage, bytes_written, failure));
}

// The described text of a refusal before the rest, so that the code is said
// once and first.
std::string refusal_first(const Failure& failure, std::string rest) {
    // The text passed in names the refused block or command but not the code, so adding the code
    // here does not repeat it. Other kinds come back untouched.
    if (failure.kind != FailureKind::DeviceRefused) {
        return rest;
    }
    return device_error_text(failure.device_error.value_or(0)) + " — " + rest;
}

// "Write failed at 0x000400 (3%): the device did not answer in time. The
// device is in its bootloader without a complete application; upload again"
std::string where_and_next(UploadStage stage, std::size_t bytes_written, std::size_t image_bytes,
                           const Failure& failure, Reader reader) {
    // Both callers handle the failures worded by the run before they come here; otherwise such a
    // message would get the stage's state and advice added to its own.
    std::string text = failure_reason(stage, bytes_written, image_bytes, failure);
    // A reason that ends in a question keeps its question mark, and any other is closed with a
    // full stop. The text cannot be empty here, since it holds at least the stage's subject and
    // "failed".
    text += text.back() == '?' ? " " : ". ";
    // Copied out of the table, whose views are read-only, so that the first letter can be raised.
    // That letter exists only because each row has a non-empty state for both readers.
    std::string state(reader == Reader::Cli ? words(stage).state_and_next
                                            : words(stage).window_state_and_next);
    // The cast matters because std::toupper is undefined for a negative char.
    state.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(state.front())));
    return text + state;
}

}  // namespace

std::string describe_upload_failure(UploadStage stage, std::size_t bytes_written,
                                    std::size_t image_bytes, const Failure& failure,
                                    Reader reader) {
    // Checked before anything is added: these messages stand alone, without a code, a position or
    // a next step.
    if (worded_by_the_run(failure)) {
        return describe_failure(failure);
    }
    return refusal_first(failure,
                         where_and_next(stage, bytes_written, image_bytes, failure, reader));
}

std::string checksum_mismatch_detail(ByteView file_md5, ByteView device_md5, Reader reader) {
    // An empty device digest means there is nothing to show in hex, so the sentence reads "The
    // device computed nothing" instead of leaving a hole.
    return fmt::format(
        "The device computed {}, the file's header says {}. The device is in its bootloader "
        "without a complete application; {}",
        device_md5.empty() ? std::string("nothing") : to_hex(device_md5), to_hex(file_md5),
        reader == Reader::Cli ? "run `velk flash` again" : "upload again.");
}

// One line, the fixed mismatch message and then the details; the function of the same name in
// worker_words separates the two with a blank line for the window.
std::string checksum_mismatch(ByteView file_md5, ByteView device_md5, Reader reader) {
    return fmt::format("{} {}", UploadProcedure::MESSAGE_MISMATCH.toStdString(),
                       checksum_mismatch_detail(file_md5, device_md5, reader));
}

// Where an interrupted upload stopped, the state it leaves the device in,
// and what next.
Failure interrupted_at(const UploadReport& report) {
    std::string message;
    if (!report.stage) {
        // No stage in the report is taken to mean that the upload never began.
        message = "interrupted before the upload began: the device was not touched";
    } else {
        // Verified, it was on its way back whatever the worker last said.
        const UploadStage stage = report.verified ? UploadStage::App : *report.stage;
        // Copied into a string because the write adds its position to it. Unlike write_position(),
        // this one also names the image's size in bytes.
        std::string where(words(stage).phrase);
        if (stage == UploadStage::Write && report.image_bytes > 0) {
            where += fmt::format(" at 0x{:06x} of 0x{:06x} bytes ({}%)", report.bytes_written,
                                 report.image_bytes,
                                 progress_percent(report.bytes_written, report.image_bytes));
        }
        message = fmt::format("interrupted {}: {}", where, words(stage).state_and_next);
    }
    // The kind is Stopped, which describe_failure() leaves to its default, so the message reaches
    // the reader as composed here. The two optional members stay empty.
    return Failure{FailureKind::Stopped, message, std::nullopt, std::nullopt};
}

// Fills a reason and a next step for a station where units are plugged in one after another, hence
// advice such as "put it aside" in place of commands or buttons. The cases are tested from the
// most specific to the general, and the first match decides.
StationFailureWords station_failure_words(const UploadReport& report) {
    StationFailureWords text;
    // Tested before the stage, because the advice for a refused release is the same wherever the
    // run stood.
    if (report.failure && report.failure->kind == FailureKind::ReleaseRefused) {
        text.reason = report.failure->message;
        text.next_step =
            "Nothing was erased: set it aside for a release made for it, or check the file.";
        return text;
    }
    // Also ahead of the stage: the general advice for App would say the device did not come back,
    // whereas here the trouble is the version it reports.
    if (report.failure && report.failure->kind == FailureKind::VersionMismatch) {
        text.reason = report.failure->message;
        text.next_step =
            "Its application does not report the release's version: put it aside and report "
            "the release.";
        return text;
    }
    if (!report.stage) {
        // An interruption takes precedence over a failure recorded in the same report. With
        // neither, the reason stays empty while the next step is still filled in.
        text.reason = report.interrupted ? std::string("stopped before the upload began")
                      : report.failure   ? describe_failure(*report.failure)
                                         : std::string();
        text.next_step = "Nothing was written: plug it in again to try again.";
        return text;
    }
    // Verified, it was on its way back whatever the worker last said.
    const UploadStage stage = report.verified ? UploadStage::App : *report.stage;
    // The same precedence holds once a stage is known. A stop in the write reads, for example,
    // "stopped during the write at 0x007d00 (48%)".
    if (report.interrupted) {
        text.reason = fmt::format("stopped {}{}", words(stage).phrase,
                                  write_position(stage, report.bytes_written, report.image_bytes));
    } else if (report.failure) {
        // refusal_first() changes only device refusals, so a failure worded by the run passes
        // through both calls with its message intact.
        text.reason = refusal_first(
            *report.failure,
            failure_reason(stage, report.bytes_written, report.image_bytes, *report.failure));
    }
    // The advice follows what is left on the device: before the erase the application is still
    // there, from the erase to the check it counts as incomplete, and afterwards it is verified.
    // There is no default, so a new stage would leave next_step unset until it is given a case.
    switch (stage) {
        case UploadStage::Bootloader:
            text.next_step = "Its application was not erased: plug it in again to try again.";
            break;
        case UploadStage::Erase:
        case UploadStage::Write:
        case UploadStage::Verify:
            text.next_step =
                "It is in its bootloader without a complete application: put it aside, or plug "
                "it in again to flash it again.";
            break;
        case UploadStage::App:
            text.next_step =
                "Its firmware is written and verified, but it did not come back: plug it in "
                "again to check it.";
            break;
    }
    return text;
}

namespace worker_words {

QString error_code(std::uint64_t code) {
    return QString::fromStdString(device_error_text(code));
}

// A shorter wording than why(), without stage or questions, used by upload_failed() where no
// position is known or the release was refused. A device refusal yields only the code's sentence
// and drops the message.
QString upload_failure_reason(const Failure& failure) {
    const QString detail = QString::fromStdString(failure.message);
    switch (failure.kind) {
        case FailureKind::DeviceRefused:
            return error_code(failure.device_error.value_or(0));
        case FailureKind::NoReply:
            return QStringLiteral("the device did not answer in time");
        case FailureKind::LinkLost:
            return QStringLiteral("the device was disconnected (%1)").arg(detail);
        case FailureKind::ProtocolViolation:
            return QStringLiteral("broken or unexpected reply from the device (%1)").arg(detail);
        default:
            return detail;
    }
}

QString upload_failed(const Failure& failure, std::optional<UploadAt> at) {
    // A refusal begins with the described text; any other failure with what
    // stopped the upload.
    if (failure.kind == FailureKind::ReleaseRefused) {
        // Its own words say what was checked and where the unit is left.
        return QStringLiteral("Firmware upload failed: %1").arg(upload_failure_reason(failure));
    }
    // No position means the upload had not reached the device, so the text can say that nothing
    // was sent and needs no advice about the device's state.
    if (!at) {
        return QStringLiteral("Firmware upload failed: %1\n\nNothing was sent to the device.")
            .arg(upload_failure_reason(failure));
    }
    // The headline already carries a refusal's code, which is why the detail below comes from
    // where_and_next() and not from describe_upload_failure(), which would put the code in front a
    // second time.
    const QString headline = failure.kind == FailureKind::DeviceRefused
                                 ? error_code(failure.device_error.value_or(0))
                                 : QStringLiteral("Firmware upload failed");
    QString detail = QString::fromStdString(
        worded_by_the_run(failure) ? describe_failure(failure)
                                   : where_and_next(at->stage, at->bytes_written, at->image_bytes,
                                                    failure, Reader::Window));
    // A message worded by the run may be empty, and indexing the first character of an empty
    // string is not allowed.
    if (!detail.isEmpty()) {
        detail[0] = detail[0].toUpper();
    }
    return headline + QStringLiteral("\n\n") + detail + QStringLiteral(".");
}

QString checksum_mismatch(ByteView file_md5, ByteView device_md5) {
    return QString::fromStdString(
        fmt::format("{}\n\n{}", UploadProcedure::MESSAGE_MISMATCH.toStdString(),
                    checksum_mismatch_detail(file_md5, device_md5, Reader::Window)));
}

QString stays_in_bootloader() {
    return QStringLiteral(" The device stays in its bootloader while the switch is set.");
}
// Returns two texts: a short phrase for where the upload stopped, and the full sentence with the
// device's state and the way out.
CancelWords upload_cancelled(bool link_open, UploadStage stage, std::size_t bytes_written,
                             std::size_t image_bytes) {
    // Tested first because without an open link the stage and the byte counts say nothing about
    // the device; they are not looked at in this case.
    if (!link_open) {
        return {QStringLiteral("before the device answered as its bootloader"),
                QStringLiteral("Upload cancelled before the device answered as its bootloader; "
                               "it will be kept in its bootloader when it does. Clear the "
                               "bootloader switch to let it start its application.")};
    }
    if (stage == UploadStage::Erase) {
        return {QStringLiteral("before the flash was erased"),
                QStringLiteral("Upload cancelled before the flash was erased: the device is in "
                               "its bootloader with its application intact. Clear the "
                               "bootloader switch to start it, or upload again.")};
    }
    // Past the erase the application is incomplete: starting it is no way out.
    const QString where = QString::fromStdString(
        fmt::format("at 0x{:06x} ({}%)", bytes_written,
                    image_bytes == 0 ? 0 : progress_percent(bytes_written, image_bytes)));
    // The same position serves alone and inside the sentence. With an unknown image size the
    // percentage is shown as 0, so 0x400 bytes give "at 0x000400 (0%)".
    return {where, QStringLiteral("Upload cancelled %1: the device is in its bootloader without "
                                  "a complete application; upload again.")
                       .arg(where)};
}

QString application_does_not_start() {
    return QStringLiteral(
        "The device's application does not start: it came back as the bootloader twice. It is "
        "kept in its bootloader, and firmware can be uploaded now.");
}

// Having no open problem, or one that waiting can cure, both lead to the ordinary waiting text.
QString searching_status(const std::optional<PortOpenProblem>& open_problem) {
    // A port that is there but cannot be opened is named with its reason and
    // remedy: waiting would not help, and a log line alone is missed.
    if (open_problem && !open_problem->waiting_helps()) {
        return QStringLiteral("Cannot open the device's port: %1")
            .arg(QString::fromStdString(describe_open_problem(*open_problem)));
    }
    return QStringLiteral("Wait for device...");
}

QString broken_reply_while_connecting(const std::string& detail) {
    return QStringLiteral(
               "The device on the port sent a broken reply while it was being connected: %1")
        .arg(QString::fromStdString(detail));
}

QString unsupported_device(const std::string& name) {
    return QStringLiteral("Unsupported device: \"%1\"").arg(QString::fromStdString(name));
}

QString device_error(const std::string& detail) {
    return QStringLiteral("Device error: %1").arg(QString::fromStdString(detail));
}

}  // namespace worker_words

// Builds one line for when the wanted device is not found: first what is listed, then how each
// port that was asked answered, joined with "; ". The first part is always present, so the line is
// never empty.
std::string ports_seen(const std::vector<std::string>& listed,
                       const std::vector<PortAnswer>& answers, bool ports_given) {
    std::vector<std::string> parts;
    if (listed.empty()) {
        // ports_given matters only when nothing is listed: it decides whether the given ports or
        // the USB IDs are named as what was looked for. The IDs are padded to four hex digits.
        parts.push_back(ports_given
                            ? std::string("none of the given ports is there")
                            : fmt::format("no port with the USB IDs {:04x}:{:04x} is listed",
                                          protocol::VELK_VID, protocol::VELK_PID));
    } else {
        parts.push_back(fmt::format("listed: {}", fmt::join(listed, ", ")));
    }
    for (const PortAnswer& answer : answers) {
        // A port that answers without a UID is still reported, with that said, since the missing
        // UID may be the reason it was not matched.
        parts.push_back(answer.uid ? fmt::format("{} answers as {} with UID {}", answer.path,
                                                 answer.name, uid_hex(*answer.uid))
                                   : fmt::format("{} answers as {} but tells no UID", answer.path,
                                                 answer.name));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace velk
