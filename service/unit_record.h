// The production record: one JSON line per unit and attempt, appended to a
// file that outlives the run. A line is on disk (flushed and synced) before
// the unit's verdict is printed, so a crash or a power cut loses no finished
// unit's record.
#pragma once

#include <QJsonObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/fleet.h"

namespace velk {

struct UnitRecord {
    std::chrono::system_clock::time_point time;  // when the attempt began
    std::string uid;                             // hex
    std::string usb_serial;
    std::string port;
    std::string name_before;
    std::string software_version_before;
    std::string hardware_version_before;
    std::string name_after;
    std::string software_version_after;
    std::string file;
    std::size_t file_size = 0;
    std::string file_md5;     // hex of the header digest
    std::string file_sha256;  // hex, of the whole file
    // The release it was flashed under: its state ("trusted", "no_release",
    // ...), and where trusted its title, version and signer.
    std::string release_state;
    std::string release_title;
    std::string release_version;
    std::string signer_key_id;
    std::string signer_name;
    std::vector<ReleaseCheck> release_checks;
    // Each stage's name and how long it took, in the order they ran.
    std::vector<std::pair<std::string, double>> stage_seconds;
    // "verified", "skipped" (already up to date), "mismatch", "failed",
    // "refused" (the release policy refused it: nothing erased), "left" (no
    // file for it: left alone)
    std::string outcome;
    std::string error_kind;  // failed: the failure kind's name
    std::string error;       // failed, mismatch: in words, as the console says it
    std::optional<std::uint64_t> device_error;
    std::string stage;                   // failed, mismatch: where the upload ended ("write")
    std::optional<std::size_t> address;  // failed in the write: the block that failed
    std::string device_md5;              // mismatch: the device's digest (hex)
    // Block writes in flight the write began with (0: nothing was written),
    // and whether it fell back to one.
    int write_window = 0;
    bool fell_back = false;
    double seconds = 0;
    // Filled in by the record file: which tool wrote the line, and where.
    std::string tool;
    std::string host;
};

// "verified", "skipped" (already up to date), "mismatch" or "failed": the
// record's word for how an attempt ended, the same in every front end's output.
std::string outcome_name(const UploadReport& report);

// The record line for one attempt.
UnitRecord record_of(const UnitOutcome& outcome);
// The record line of a unit left alone (outcome "left"): no file was chosen
// for it, and `why` says so.
UnitRecord record_of_left(const ProbedDevice& device, const std::string& why,
                          std::chrono::system_clock::time_point time);

// "2026-12-14T19:30:05.123Z"
std::string iso8601_utc(std::chrono::system_clock::time_point time);

QJsonObject record_json(const UnitRecord& record);
// "write_window" and "fell_back", where a write began: the record's keys,
// which the CLI's JSON shares.
void insert_write_window(QJsonObject& object, int write_window, bool fell_back);

class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RecordFile {
public:
    // Opens (creating) the file for appending; a file that cannot be written
    // throws RecordError now, before any unit is flashed. `tool` names the
    // program and its version on every line ("velk 0.1.0").
    RecordFile(const std::string& path, std::string tool);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends one line and syncs it to the disk; throws RecordError when it
    // could not. Safe from several threads.
    void append(UnitRecord record);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string tool_;
    std::string host_;
    int fd_ = -1;
};

}  // namespace velk
