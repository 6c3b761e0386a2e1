// What the device worker tells its front end, as Qt signals and the values
// they carry; shared by the link's supervisor and the upload procedure.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "connect/devices.h"
#include "connect/failure.h"
#include "connect/identity.h"
#include "connect/output.h"
#include "connect/release.h"
#include "service/upload_stage.h"

namespace velk {

// The described record of the `info` signal, made at the window's edge from
// the typed ProbedDevice the worker reads: "name", "uid", "soft_version" and
// (an application's) "hard_version".
using DeviceInfo = QMap<QString, QString>;
DeviceInfo device_info_record(const ProbedDevice& device);

// How an upload ended, as a value: the window turns it into its message
// boxes, `velk flash` into an exit code.
struct UploadResult {
    // AlreadyCurrent: asked to skip a unit that holds the image already, and
    // it did (its digest matched, nothing was erased or written).
    // Cancelled: the user's cancel ended it; the device is kept in its
    // bootloader (once it answers) and the worker goes on.
    enum class Outcome { Verified, DigestMismatch, Failed, AlreadyCurrent, Cancelled };
    Outcome outcome = Outcome::Failed;
    UploadStage stage = UploadStage::Bootloader;  // where it ended
    // With Failed; with Cancelled a Stopped failure saying where.
    std::optional<Failure> failure;
    QString path;
    std::size_t bytes_written = 0;  // of the image
    std::size_t image_bytes = 0;    // 0 when the file was never read
    // Block writes in flight the write began with; 0 when it never began.
    int write_window = 0;
    // A reply went missing or broke, and the rest went one block at a time.
    bool write_fell_back = false;
    // The device's digest over the file's size, once it was asked (a
    // mismatch shows it).
    Bytes device_md5;
    // Verified, and the worker is sending the device back to its application
    // (its switch was clear when the upload began).
    bool returning_to_application = false;
    // The release's checks against the unit, in the order they ran (none
    // for an unsigned file).
    std::vector<ReleaseCheck> release_checks;
};

// The worker's view of the link, for callers that act on it.
enum class LinkState {
    Searching,  // no device answers; the worker looks again every second
    Connected,  // a device is connected and announced
    Lost,       // a link failure closed the link; a search follows at once
};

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
    // The same moment as a value, just after each upload_firmware_progress:
    // what callers decide on (the texts are for reading).
    void upload_progress(const velk::UploadProgress& progress);
    void upload_firmware_done();
    void error_message(const QString& text);
    void info_message(const QString& text);
    // Every upload's end, whatever it was; after its message.
    void upload_firmware_result(const velk::UploadResult& result);
    // The worker changed the keep-in-bootloader flag itself (an upload, a
    // device whose application does not start): the switch follows.
    void bootloader_switch_changed(bool keep_in_bootloader);
    void link_state_changed(velk::LinkState state);
    // The port of the device being announced; just before its `info`.
    void connected_port(const QString& path);
    // The device being announced, as values (port, name, UID, versions);
    // just before its `info`, which says the same for the window.
    void device_announced(const velk::ProbedDevice& device);
    // A device came back as its bootloader twice after being sent on to its
    // application; it is now kept in the bootloader.
    void application_does_not_start();
    // With each percentage of the write stage, and once at its start: the
    // bytes behind the percentage, for a rate and the time left.
    void upload_write_progress(qint64 bytes_written, qint64 image_bytes);
};

}  // namespace velk

Q_DECLARE_METATYPE(velk::DeviceInfo)
Q_DECLARE_METATYPE(velk::ProbedDevice)
Q_DECLARE_METATYPE(velk::UploadResult)
Q_DECLARE_METATYPE(velk::LinkState)
