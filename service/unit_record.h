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
    std::string file_md5;  // hex of the header digest
    // "verified", "skipped" (already up to date), "mismatch", "failed"
    std::string outcome;
    std::string error_kind;  // failed: the failure kind's name
    std::string error;       // failed, mismatch: in words
    std::optional<std::uint64_t> device_error;
    double seconds = 0;
};

// "2026-12-14T19:30:05.123Z"
std::string iso8601_utc(std::chrono::system_clock::time_point time);

QJsonObject record_json(const UnitRecord& record);

class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RecordFile {
public:
    // Opens (creating) the file for appending; a file that cannot be written
    // throws RecordError now, before any unit is flashed.
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends one line and syncs it to the disk; throws RecordError when it
    // could not. Safe from several threads.
    void append(const UnitRecord& record);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace velk
