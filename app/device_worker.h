// The link's one user: a loop on a pool thread that finds the device, keeps
// it alive, carries out queued commands and reports through Qt signals.
#pragma once

#include <QMap>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "connect/connect.h"
#include "connect/devices.h"

namespace velk {

using DeviceInfo = QMap<QString, QString>;

class DeviceWorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void status(const QString& text);
    void info(const velk::DeviceInfo& info);
    void connected();
    void disconnected();
    void upload_firmware_progress(const QString& text, int percent);
    void upload_firmware_done();
    void error_message(const QString& text);
    void info_message(const QString& text);
};

class DeviceWorker : public QRunnable {
public:
    static inline const QString COMMAND_RESET = QStringLiteral("reset");
    static inline const QString COMMAND_UPDATE_FIRMWARE = QStringLiteral("update_firmware");
    static inline const QString PROGRESS_ACTIVATE_BOOTLOADER =
        QStringLiteral("Activate Bootloader...");
    static inline const QString PROGRESS_ERASE_FLASH = QStringLiteral("Erase memory...");
    static inline const QString PROGRESS_WRITE_FLASH = QStringLiteral("Write firmware...");
    static inline const QString PROGRESS_CHECK_FLASH = QStringLiteral("Check firmware...");
    static inline const QString PROGRESS_FIRMWARE_DONE = QStringLiteral("Upload done");

    // Without a link of its own the worker opens the default adapter.
    explicit DeviceWorker(std::unique_ptr<VelkConnect> connect = nullptr);
    ~DeviceWorker() override;

    // Thread-safe; returns at once.
    void add_command(const QString& command_name, const QString& command_params = QString());
    void activate_bootloader(bool activate);
    void stop();
    DeviceWorkerSignals* signals() { return _signals.get(); }

    bool is_bootloader() const;
    bool is_essential() const;

    void run() override;

private:
    std::unique_ptr<DeviceWorkerSignals> _signals;
    std::unique_ptr<VelkConnect> connect;
    std::unique_ptr<VelkGeneralCommands> cmd;
    std::atomic<bool> is_activate_bootloader{false};
    std::atomic<bool> is_stop{false};
    double ping_elapsed_time = 0;
    std::mutex queue_mutex_;
    std::deque<std::pair<QString, QString>> queue;
};

}  // namespace velk

Q_DECLARE_METATYPE(velk::DeviceInfo)
