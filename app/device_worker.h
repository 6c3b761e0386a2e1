// The link's one user: a loop on a pool thread that finds the device, keeps
// it alive, carries out queued commands and reports through Qt signals.
#pragma once

#include <QMap>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "connect/connect.h"
#include "connect/devices.h"

namespace velk {

using DeviceInfo = QMap<QString, QString>;

class DeviceWorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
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
    // The commands still waiting, oldest first; a snapshot.
    std::vector<std::pair<QString, QString>> pending_commands() const;
    void activate_bootloader(bool activate);
    void stop();
    DeviceWorkerSignals* signals() { return _signals.get(); }

    bool is_bootloader() const;
    bool is_essential() const;

    void run() override;

private:
    void connected_pass();
    // Returns with a device connected and announced, or with the link closed
    // when a stop was requested.
    void _run_connecting();
    // True when the procedure came to its end (a verified image, or a digest
    // mismatch): only then is `upload_firmware_done` due. False when a failure
    // ended it early, after one "Firmware upload failed" message; link
    // failures are rethrown for the main loop after that message.
    bool _upload_firmware(const QString& path_to_firmware);
    void run_command(const QString& name, const QString& params);
    DeviceInfo read_info();
    VelkBootloaderCommands& bootloader();
    // Sleeps, but wakes at once on stop(); returns whether a stop was requested.
    bool wait_stop(std::chrono::milliseconds duration);
    std::optional<std::pair<QString, QString>> take_command();
    // Emits error_message unless the loop reported the same text last time:
    // a device stuck in one fault must not raise a box every second.
    void report_loop_error(const QString& text);
    void emit_progress(const QString& text, int percent);

    std::unique_ptr<DeviceWorkerSignals> _signals;
    std::unique_ptr<VelkConnect> connect;
    std::unique_ptr<VelkGeneralCommands> cmd;
    std::atomic<bool> is_activate_bootloader{false};
    std::atomic<bool> is_stop{false};
    // A switch flip on the GUI thread leaves its reset to the worker's thread,
    // the only one that touches the port. The reset belongs to the connection
    // that was open at the flip: a connection made later has already seen the
    // new flag.
    std::atomic<std::uint64_t> connection_generation_{0};
    static constexpr std::uint64_t NO_PENDING_RESET = ~std::uint64_t{0};
    std::atomic<std::uint64_t> pending_reset_{NO_PENDING_RESET};
    std::atomic<std::thread::id> worker_thread_{};
    double ping_elapsed_time = 0;
    QString last_loop_error_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<QString, QString>> queue;
};

}  // namespace velk

Q_DECLARE_METATYPE(velk::DeviceInfo)
