#include "service/unit_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace velk {

namespace {

std::mutex& append_lock() {
    static std::mutex lock;
    return lock;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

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
    object.insert(QStringLiteral("file"),
                  QJsonObject{{QStringLiteral("path"), q(record.file)},
                              {QStringLiteral("size"), static_cast<qint64>(record.file_size)},
                              {QStringLiteral("md5"), q(record.file_md5)}});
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
    object.insert(QStringLiteral("seconds"), record.seconds);
    return object;
}

RecordFile::RecordFile(const std::string& path) : path_(path) {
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

void RecordFile::append(const UnitRecord& record) {
    const QByteArray line =
        QJsonDocument(record_json(record)).toJson(QJsonDocument::Compact) + '\n';
    const std::lock_guard lock(append_lock());
    const char* data = line.constData();
    auto left = static_cast<std::size_t>(line.size());
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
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
