// The tool's own words for a failure: which request the device refused, and,
// for an upload, where it stopped, why, the state it leaves the device in
// and what to do next. Built from typed values, never from other messages.
#pragma once

#include <string>

#include "connect/failure.h"
#include "service/upload_run.h"

namespace velk {

// "211 (write block)"; a code outside the table is given bare.
std::string command_title(int command);

// One line for a failure of any subcommand: a refusal names the refused
// request and the device's code.
std::string describe_failure(const Failure& failure);

// "write failed at 0x020000 (43%): the device refused the block, code 3 —
// is the image larger than this device's flash?; the device is in its
// bootloader; run `velk flash` again"
std::string describe_upload_failure(const UploadReport& report, const Failure& failure);

// An upload stopped by Ctrl+C: where it stopped, the state it leaves the
// device in, and what next.
Failure interrupted_at(const UploadReport& report);

}  // namespace velk
