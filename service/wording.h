// The tool's own words for a failure: which request the device refused, and,
// for an upload, where it stopped, why, the state it leaves the device in
// and what to do next. Built from typed values, never from other messages.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/failure.h"
#include "connect/interfaces/common.h"
#include "connect/utils.h"
#include "service/upload_run.h"

namespace velk {

// "211 (write block)"; a code outside the table is given bare.
std::string command_title(int command);

// "Received error from device, code: 3", the device's refusal as the
// window has always worded it; every message about a refusal begins with it.
std::string device_error_text(std::uint64_t code);

// One line for a failure of any subcommand: a refusal begins with the
// described text, then names the refused request and a next step.
std::string describe_failure(const Failure& failure);

// "Received error from device, code: 3 — write failed at 0x020000 (43%): the
// device refused the block — is the image larger than this device's flash?
// The device is in its bootloader ...; run `velk flash` again". A refusal
// begins with the described text, and says its code there only.
std::string describe_upload_failure(const UploadReport& report, const Failure& failure);

// Who reads the next step: the CLI's names its commands, the window's its
// switch and its upload button.
enum class Reader { Cli, Window };
// The same sentence from where the upload stood.
std::string describe_upload_failure(UploadStage stage, std::size_t bytes_written,
                                    std::size_t image_bytes, const Failure& failure, Reader reader);

// Every message about a digest mismatch begins with the described
// "Firmware checksum mismatch!". After it: both digests, the state the device is left in and the
// next step for that reader.
std::string checksum_mismatch_detail(ByteView file_md5, ByteView device_md5, Reader reader);
// The one line of the CLI and the record: the described text and its detail.
std::string checksum_mismatch(ByteView file_md5, ByteView device_md5, Reader reader);

// What a search for a unit that did not come back saw: the ports on the
// Velk IDs it listed (`listed`), and who answered on them. In words, e.g.
// "listed: /dev/ttyACM0; /dev/ttyACM0 answers as Velk Unit with UID ...".
struct PortAnswer {
    std::string path;
    std::string name;
    std::optional<Bytes> uid;  // no value: it told none
};
std::string ports_seen(const std::vector<std::string>& listed,
                       const std::vector<PortAnswer>& answers, bool ports_given);
// What to try about a unit that did not come back.
inline constexpr const char* UNIT_NOT_BACK_ADVICE =
    "check its cable, see what is attached with `velk list`, then run the command again";

// An upload stopped by Ctrl+C: where it stopped, the state it leaves the
// device in, and what next.
Failure interrupted_at(const UploadReport& report);

// The station window's words for a unit whose attempt failed: the one-line
// reason (where it stopped and why) and what the operator does with the
// unit. A failed unit is flashed again when it is plugged in again.
struct StationFailureWords {
    std::string reason;
    std::string next_step;
};
StationFailureWords station_failure_words(const UploadReport& report);

// The device worker's words for the window's status line and message
// boxes; the texts a bench technician has always read.
namespace worker_words {

// "Received error from device, code: 3".
QString error_code(std::uint64_t code);
// Why an upload stopped, for the person at the bench: "the device did not
// answer in time".
QString upload_failure_reason(const Failure& failure);
// Where an upload stood when it failed.
struct UploadAt {
    UploadStage stage = UploadStage::Bootloader;
    std::size_t bytes_written = 0;
    std::size_t image_bytes = 0;
};
// A refusal begins with the described "Received error from device, code: N",
// any other failure with "Firmware upload failed"; then one paragraph: where
// it stopped, why, the state it leaves the device in and the next step, as
// `velk flash` says them. No `at`: nothing was sent to the device.
QString upload_failed(const Failure& failure, std::optional<UploadAt> at);
// The window's box: the described text, then its detail as a paragraph.
QString checksum_mismatch(ByteView file_md5, ByteView device_md5);
// Added to an upload's success when the switch keeps the device in its
// bootloader: where the device stays.
QString stays_in_bootloader();
// A cancelled upload: where it stopped (for the log and the typed failure)
// and what the user reads, by how far it had come.
struct CancelWords {
    QString where;
    QString message;
};
CancelWords upload_cancelled(bool link_open, UploadStage stage, std::size_t bytes_written,
                             std::size_t image_bytes);
// A device whose application came back as the bootloader twice.
QString application_does_not_start();
// The status line while no device is connected: the port's reason and
// remedy when waiting would not help, or "Wait for device...".
QString searching_status(const std::optional<PortOpenProblem>& open_problem);
// A device that answered its connection with a broken reply.
QString broken_reply_while_connecting(const std::string& detail);
QString unsupported_device(const std::string& name);
QString device_error(const std::string& detail);

}  // namespace worker_words

}  // namespace velk
