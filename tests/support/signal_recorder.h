// Records the worker's signals as they are emitted, on the worker's thread,
// under a lock the test's reads share. (Delivering them queued would also
// work, but Qt's event queue synchronises through futexes ThreadSanitizer
// cannot see, so every queued argument would be reported as a race.)
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <vector>

#include <chrono>
#include <functional>
#include <mutex>

#include "service/device_worker.h"

namespace velk::testing {

struct ProgressStep {
    QString text;
    int percent;
};

class SignalRecorder : public QObject {
public:
    explicit SignalRecorder(DeviceWorkerSignals* signals) {
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            signals, &DeviceWorkerSignals::status, this,
            [this](const QString& text) { add("status:" + text); }, direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::info, this,
            [this](const DeviceInfo& record) {
                const std::lock_guard lock(mutex_);
                infos_.push_back(record);
                events_.push_back("info:" + record.value("name"));
            },
            direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::connected, this, [this] { add("connected"); }, direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::disconnected, this, [this] { add("disconnected"); },
            direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::upload_firmware_progress, this,
            [this](const QString& text, int percent) {
                const std::lock_guard lock(mutex_);
                progress_.push_back({text, percent});
                events_.push_back(QStringLiteral("progress:%1:%2").arg(text).arg(percent));
            },
            direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::upload_firmware_done, this, [this] { add("done"); },
            direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::error_message, this,
            [this](const QString& text) { add("error:" + text); }, direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::info_message, this,
            [this](const QString& text) { add("message:" + text); }, direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::upload_firmware_result, this,
            [this](const UploadResult& result) {
                const std::lock_guard lock(mutex_);
                results_.push_back(result);
                events_.push_back(QStringLiteral("result"));
            },
            direct);
        QObject::connect(
            signals, &DeviceWorkerSignals::bootloader_switch_changed, this,
            [this](bool on) { add(on ? "switch:on" : "switch:off"); }, direct);
    }

    int count(const QString& event) const { return static_cast<int>(events().count(event)); }
    int count_prefix(const QString& prefix) const {
        int n = 0;
        for (const auto& event : events()) {
            n += event.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    // Snapshots, safe while the worker runs. The list is built anew rather
    // than shared, so the worker's appends never touch a buffer the test holds.
    QStringList events() const {
        const std::lock_guard lock(mutex_);
        QStringList out;
        for (const auto& event : events_) {
            out.push_back(event);
        }
        return out;
    }
    std::vector<DeviceInfo> infos() const {
        const std::lock_guard lock(mutex_);
        return infos_;
    }
    std::vector<ProgressStep> progress() const {
        const std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<UploadResult> results() const {
        const std::lock_guard lock(mutex_);
        return results_;
    }

private:
    void add(const QString& event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    mutable std::mutex mutex_;
    std::vector<QString> events_;
    std::vector<DeviceInfo> infos_;
    std::vector<ProgressStep> progress_;
    std::vector<UploadResult> results_;
};

// Processes events until `done` holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > deadline.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets queued signals arrive for a while without waiting for anything.
inline void pump_events(std::chrono::milliseconds duration) {
    wait_until([] { return false; }, duration);
}

}  // namespace velk::testing
