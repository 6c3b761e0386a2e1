// Records the worker's signals on the test's own thread. The worker emits on
// its pool thread; queued connections bring every signal here in order, so
// the test reads the record without racing the worker.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <functional>
#include <mutex>

#include "app/device_worker.h"

namespace velk::testing {

struct ProgressStep {
    QString text;
    int percent;
};

class SignalRecorder : public QObject {
public:
    explicit SignalRecorder(DeviceWorkerSignals* signals) {
        const auto queued = Qt::QueuedConnection;
        QObject::connect(
            signals, &DeviceWorkerSignals::status, this,
            [this](const QString& text) { add("status:" + text); }, queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::info, this,
            [this](const DeviceInfo& record) {
                infos.push_back(record);
                add("info:" + record.value("name"));
            },
            queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::connected, this, [this] { add("connected"); }, queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::disconnected, this, [this] { add("disconnected"); },
            queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::upload_firmware_progress, this,
            [this](const QString& text, int percent) {
                progress.push_back({text, percent});
                add(QStringLiteral("progress:%1:%2").arg(text).arg(percent));
            },
            queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::upload_firmware_done, this, [this] { add("done"); },
            queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::error_message, this,
            [this](const QString& text) { add("error:" + text); }, queued);
        QObject::connect(
            signals, &DeviceWorkerSignals::info_message, this,
            [this](const QString& text) { add("message:" + text); }, queued);
    }

    int count(const QString& event) const { return static_cast<int>(events.count(event)); }
    int count_prefix(const QString& prefix) const {
        int n = 0;
        for (const auto& event : events) {
            n += event.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    QStringList events;
    std::vector<DeviceInfo> infos;
    std::vector<ProgressStep> progress;

private:
    void add(const QString& event) { events.push_back(event); }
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
