/*
 * Builds one production record per attempt, or per unit left alone, turns it into JSON and appends
 * it to a file as a single line. Both record builders start from the unit as it was found and then
 * add what is known afterwards; a fact that does not apply stays empty, and the JSON step uses
 * that emptiness to leave many of the keys out. The record file stamps its tool and host on the
 * record, serializes it, then writes and syncs under a lock. A failure to open, write or sync
 * comes out as a RecordError.
 */
#include "service/unit_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "service/wording.h"

namespace velk {

namespace {

// One mutex for the whole process rather than one per RecordFile, so two objects opened on the
// same path cannot mix their lines either. It does nothing between separate processes.
std::mutex& append_lock() {
    static std::mutex lock;
    return lock;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A version the unit did not give becomes an empty string, which the JSON still shows in its
// "before" and "after" objects.
template <typename Version>
std::string version_text(const std::optional<Version>& version) {
    return version ? dotted(*version) : "";
}

// A kernel that was never given a name calls itself "(none)" (an initramfs,
// a minimal image), and "localhost" names every machine alike: a line must
// still say which machine wrote it, so the machine's own id stands in.
std::string host_name() {
    // The buffer starts zeroed and gethostname is given one byte less, so the text is terminated
    // even if a long name is cut off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        const std::string host = name;
        if (!host.empty() && host != "(none)" && host != "localhost") {
            return host;
        }
    }
    for (const char* id_file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream file(id_file);
        std::string id;
        // Reads the first word only, and the length test guards the cut to 12 characters: an id
        // beginning 0123456789abcdef gives "machine-0123456789ab".
        if (file >> id && id.size() >= 12) {
            return "machine-" + id.substr(0, 12);
        }
    }
    // With no usable id the rejected name is still better than nothing, so "localhost" can appear
    // here; "unknown-host" is left for an empty buffer.
    return name[0] != '\0' ? std::string(name) : std::string("unknown-host");
}

}  // namespace

// A failure is looked at first, so already_current counts only for an attempt without one. "left"
// never comes from here: record_of_left sets it itself.
std::string outcome_name(const UploadReport& report) {
    if (!report.failure) {
        return report.already_current ? "skipped" : "verified";
    }
    switch (report.failure->kind) {
        case FailureKind::DigestMismatch:
            return "mismatch";
        case FailureKind::ReleaseRefused:
            return "refused";
        default:
            return "failed";
    }
}

namespace {

// The unit as it was found, at the start of its line.
UnitRecord record_of_unit(const ProbedDevice& device, std::chrono::system_clock::time_point time) {
    UnitRecord record;
    record.time = time;
    record.uid = uid_hex(device.uid);
    record.usb_serial = device.port.port_obj.serial_number;
    record.port = device.port.port_obj.path;
    record.name_before = device.name;
    record.software_version_before = version_text(device.software_version);
    record.hardware_version_before = version_text(device.hardware_version);
    return record;
}

}  // namespace

UnitRecord record_of(const UnitOutcome& outcome) {
    const UploadReport& report = outcome.report;
    // The job must carry a firmware file, as it is dereferenced unchecked; a unit without one goes
    // through record_of_left.
    const FirmwareFile& file = *outcome.job.firmware;
    UnitRecord record = record_of_unit(outcome.job.device, outcome.started);
    record.name_after = report.device;
    record.software_version_after = report.software_version;
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be made absolute is recorded
    // as it was given. Normalizing works on the text alone: /srv/a/../b.bin becomes /srv/b.bin,
    // and symbolic links are not followed.
    const auto absolute = std::filesystem::absolute(file.path, error);
    record.file = error ? file.path : absolute.lexically_normal().string();
    record.file_size = file.file_size;
    record.file_md5 = to_hex(file.md5);
    record.file_sha256 = to_hex(sha256_digest(firmware_file_bytes(file)));
    if (file.release) {
        const ReleaseStatus& status = file.release->status;
        record.release_state = std::string(release_state_name(status.state));
        if (const ReleaseManifest* manifest = file.release->manifest()) {
            record.release_title = manifest->title;
            record.release_version = dotted(manifest->software_version);
            // The signer is dereferenced without a test, so a release that yields a manifest must
            // also have its signer set.
            record.signer_key_id = key_id_hex(status.signer->key_id);
            record.signer_name = status.signer->name;
        }
    }
    record.release_checks = report.release_checks;
    for (const auto& [stage, seconds] : report.stage_seconds) {
        record.stage_seconds.emplace_back(upload_stage_name(stage), seconds);
    }
    record.outcome = outcome_name(report);
    if (report.failure) {
        const Failure& failure = *report.failure;
        record.error_kind = std::string(failure_kind_name(failure.kind));
        record.error = report.interrupted ? interrupted_at(report).message
                                          : describe_upload_failure(report, failure);
        record.device_error = failure.device_error;
        if (report.stage) {
            record.stage = std::string(upload_stage_name(*report.stage));
            // The count of bytes written doubles as the offset where the write stopped: 4096 bytes
            // in gives address 4096, printed as 0x001000. Failures in other stages leave it unset,
            // so no address appears for them.
            if (*report.stage == UploadStage::Write && report.image_bytes > 0) {
                record.address = report.bytes_written;
            }
        }
        if (failure.kind == FailureKind::DigestMismatch) {
            record.device_md5 = to_hex(report.device_md5);
        }
    }
    record.write_window = report.write_window;
    record.fell_back = report.write_fell_back;
    record.seconds = report.seconds;
    return record;
}

// Nothing was done to the unit, so "after" repeats "before". The file fields keep their defaults,
// and the JSON shows an empty path and size 0.
UnitRecord record_of_left(const ProbedDevice& device, const std::string& why,
                          std::chrono::system_clock::time_point time) {
    UnitRecord record = record_of_unit(device, time);
    record.name_after = device.name;
    record.software_version_after = record.software_version_before;
    record.outcome = "left";
    record.error = why;
    return record;
}

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // Floor, not a cast that truncates toward zero, keeps the milliseconds within 0 to 999 even
    // before 1970: -250 ms becomes second -1 plus 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm utc{};
    // The reentrant form fills a local struct, since records may be built on several threads at
    // once.
    gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

// A window of 0 means no write began, and then both keys are left out together.
void insert_write_window(QJsonObject& object, int write_window, bool fell_back) {
    if (write_window > 0) {
        object.insert(QStringLiteral("write_window"), write_window);
        object.insert(QStringLiteral("fell_back"), fell_back);
    }
}

// The order of the inserts does not shape the line, because QJsonObject keeps its keys sorted.
QJsonObject record_json(const UnitRecord& record) {
    QJsonObject object;
    object.insert(QStringLiteral("time"), q(iso8601_utc(record.time)));
    object.insert(QStringLiteral("uid"), q(record.uid));
    object.insert(QStringLiteral("usb_serial"), q(record.usb_serial));
    object.insert(QStringLiteral("port"), q(record.port));
    object.insert(
        QStringLiteral("before"),
        QJsonObject{{QStringLiteral("name"), q(record.name_before)},
                    {QStringLiteral("software_version"), q(record.software_version_before)},
                    {QStringLiteral("hardware_version"), q(record.hardware_version_before)}});
    object.insert(
        QStringLiteral("after"),
        QJsonObject{{QStringLiteral("name"), q(record.name_after)},
                    {QStringLiteral("software_version"), q(record.software_version_after)}});
    QJsonObject file{{QStringLiteral("path"), q(record.file)},
                     {QStringLiteral("size"), static_cast<qint64>(record.file_size)},
                     {QStringLiteral("md5"), q(record.file_md5)}};
    // A unit left alone was given no file to digest.
    if (!record.file_sha256.empty()) {
        file.insert(QStringLiteral("sha256"), q(record.file_sha256));
    }
    object.insert(QStringLiteral("file"), file);
    if (!record.release_state.empty()) {
        QJsonObject release{{QStringLiteral("state"), q(record.release_state)}};
        // The key id is set only along with a manifest, so it decides for all four release
        // details; without it the state stands alone.
        if (!record.signer_key_id.empty()) {
            release.insert(QStringLiteral("title"), q(record.release_title));
            release.insert(QStringLiteral("software_version"), q(record.release_version));
            release.insert(QStringLiteral("signer_key_id"), q(record.signer_key_id));
            release.insert(QStringLiteral("signer_name"), q(record.signer_name));
        }
        object.insert(QStringLiteral("release"), release);
    }
    if (!record.release_checks.empty()) {
        QJsonArray checks;
        for (const auto& check : record.release_checks) {
            QJsonObject entry{
                {QStringLiteral("check"), q(check.check)},
                {QStringLiteral("status"), q(std::string(check_status_name(check.status)))},
                {QStringLiteral("unit"), q(check.unit_value)},
                {QStringLiteral("release"), q(check.release_value)}};
            if (!check.note.empty()) {
                entry.insert(QStringLiteral("note"), q(check.note));
            }
            checks.append(entry);
        }
        object.insert(QStringLiteral("release_checks"), checks);
    }
    if (!record.stage_seconds.empty()) {
        QJsonObject stages;
        for (const auto& [stage, seconds] : record.stage_seconds) {
            const QString key = q(stage);
            // A stage that ran more than once is summed under one key; a missing key reads as 0.
            // Each sum is rounded to milliseconds: 1.2344 is stored as 1.234, and a further 0.5
            // makes 1.734.
            stages.insert(key,
                          std::round((stages.value(key).toDouble() + seconds) * 1000.0) / 1000.0);
        }
        object.insert(QStringLiteral("stage_seconds"), stages);
    }
    object.insert(QStringLiteral("outcome"), q(record.outcome));
    if (!record.error_kind.empty()) {
        object.insert(QStringLiteral("error_kind"), q(record.error_kind));
    }
    if (!record.error.empty()) {
        object.insert(QStringLiteral("error"), q(record.error));
    }
    if (record.device_error) {
        object.insert(QStringLiteral("device_error"), static_cast<qint64>(*record.device_error));
    }
    if (!record.stage.empty()) {
        object.insert(QStringLiteral("stage_name"), q(record.stage));
    }
    if (record.address) {
        // At least six hex digits, padded with zeros; larger offsets simply grow longer.
        object.insert(QStringLiteral("address"), q(fmt::format("0x{:06x}", *record.address)));
    }
    if (!record.device_md5.empty()) {
        object.insert(QStringLiteral("device_md5"), q(record.device_md5));
    }
    insert_write_window(object, record.write_window, record.fell_back);
    object.insert(QStringLiteral("seconds"), record.seconds);
    if (!record.tool.empty()) {
        object.insert(QStringLiteral("tool"), q(record.tool));
    }
    if (!record.host.empty()) {
        object.insert(QStringLiteral("host"), q(record.host));
    }
    return object;
}

RecordFile::RecordFile(const std::string& path, std::string tool)
    : path_(path), tool_(std::move(tool)), host_(host_name()) {
    // O_APPEND makes each write land at the current end of the file, so earlier runs' lines are
    // kept, and O_CLOEXEC keeps the descriptor out of programs this process executes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw RecordError(
            fmt::format("cannot write the record file {}: {}", path, std::strerror(errno)));
    }
}

RecordFile::~RecordFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Taken by value, so tool and host are stamped on this copy and whatever the caller put there is
// replaced.
void RecordFile::append(UnitRecord record) {
    record.tool = tool_;
    record.host = host_;
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and a record is exactly one line. It is built before the lock is taken, which is then held
    // for the disk work alone.
    const QByteArray line =
        QJsonDocument(record_json(record)).toJson(QJsonDocument::Compact) + '\n';
    const std::lock_guard lock(append_lock());
    const char* data = line.constData();
    auto left = static_cast<std::size_t>(line.size());
    // write may accept only part of the line, so the loop moves on by what was taken: 300 of 500
    // bytes leaves 200 for the next pass. The lock spans all passes, which keeps another thread's
    // line from landing in between.
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too; otherwise a write that makes no progress would loop
        // forever with the lock held.
        if (written <= 0) {
            throw RecordError(fmt::format("cannot append to the record file {}: {}", path_,
                                          std::strerror(errno)));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd_) != 0) {
        throw RecordError(
            fmt::format("cannot sync the record file {}: {}", path_, std::strerror(errno)));
    }
}

}  // namespace velk
