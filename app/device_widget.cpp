#include "app/device_widget.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

#include "connect/interfaces/common.h"
#include "connect/link_probe.h"
#include "connect/logging.h"
#include "connect/release.h"

namespace velk {

namespace {

const QString NO_VALUE = QStringLiteral("n/a");
// A microcontroller's 96-bit UID in hex: the widest value the panel shows
// whole.
constexpr int UID_HEX_DIGITS = 24;

std::shared_ptr<Dialogs> or_qt_dialogs(std::shared_ptr<Dialogs> dialogs) {
    return dialogs ? std::move(dialogs) : std::make_shared<QtDialogs>();
}

// Device names, versions and file paths are shown as they are, never as markup.
QLabel* plain_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A text that a wrapping label may break after each "/": a port's path has
// no spaces, and unbroken it would widen the window to its length.
QString breakable_at_slashes(const QString& path) {
    QString shown = path;
    shown.replace(QLatin1Char('/'), QStringLiteral("/\u200b"));
    return shown;
}

// The stages in which a cancel still takes effect; the check and the end are
// too near their finish to be worth stopping.
bool is_cancellable_stage(UploadStage stage) {
    return stage == UploadStage::Bootloader || stage == UploadStage::Erase ||
           stage == UploadStage::Write;
}

void show_message(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                  const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// Qt's own dialog does not expand "~" and would open in the working
// directory instead of the home folder the caller means.
QString expand_home(const QString& dir) {
    if (dir == QStringLiteral("~") || dir.startsWith(QStringLiteral("~/"))) {
        return QDir::homePath() + dir.mid(1);
    }
    return dir;
}

}  // namespace

QString QtDialogs::get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter) {
    // Qt's own dialog: the same on every desktop, and one that tests can drive.
    return QFileDialog::getOpenFileName(parent, caption, expand_home(dir), filter, nullptr,
                                        QFileDialog::DontUseNativeDialog);
}

QString QtDialogs::get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter) {
    return QFileDialog::getSaveFileName(
        parent, caption, expand_home(dir), filter, nullptr,
        QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::critical(QWidget* parent, const QString& title, const QString& text) {
    show_message(QMessageBox::Critical, parent, title, text);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    show_message(QMessageBox::Information, parent, title, text);
}

FirmwareCheck check_firmware_file(const QString& path) {
    FirmwareCheck check;
    try {
        const FirmwareInspection inspection = inspect_firmware_file(path.toStdString());
        const FirmwareFile& file = inspection.file;
        check.summary = QStringLiteral(
                            "Size: %1 bytes, image %2 bytes in %3 blocks of %4\nMD5 of the first "
                            "%6 bytes: %5")
                            .arg(file.file_size)
                            .arg(file.image_size())
                            .arg(file.blocks())
                            .arg(FIRMWARE_BLOCK_SIZE)
                            .arg(QString::fromStdString(to_hex(file.md5)))
                            .arg(file.firmware_size);
        if (inspection.defect) {
            check.problem = QString::fromStdString(*inspection.defect);
            // A header whose size field cannot describe the image is no
            // firmware file's: what a raw image or any other file begins
            // with. A size that fits but a digest that does not is a
            // damaged one.
            check.not_firmware = file.firmware_size == 0 || file.firmware_size > file.image_size();
        } else {
            try {
                check.firmware = load_released_firmware(path.toStdString(), {},
                                                        default_release_policy({}, false));
                check.release = QString::fromStdString(check.firmware->release->status.summary());
            } catch (const VelkFailure& refused) {
                check.problem = QString::fromStdString(refused.what());
            } catch (const KeyFileError& key) {
                // A trusted key that cannot be read: the policy cannot be told.
                check.problem = QString::fromStdString(key.what());
            }
        }
    } catch (const std::exception& error) {
        // The structure itself could not be read: the reason names the file
        // and its defect. A file that could be read but is no whole header
        // and blocks is not a firmware file, whatever its name.
        check.problem = QString::fromStdString(error.what());
        const QFileInfo info(path);
        check.not_firmware = info.isFile() && info.isReadable();
    }
    return check;
}

QString firmware_check_text(const FirmwareCheck& check) {
    QStringList lines;
    if (!check.summary.isEmpty()) {
        lines << check.summary;
    }
    if (!check.release.isEmpty()) {
        lines << check.release;
    }
    if (check.problem.isEmpty()) {
        lines << QStringLiteral("The file passes the check and is ready to upload.");
        return lines.join(QLatin1Char('\n'));
    }
    lines << QStringLiteral("Cannot be uploaded: %1").arg(check.problem);
    if (check.not_firmware) {
        lines << QStringLiteral(
            "This is not a Velk firmware file. Make one from the application's raw image with "
            "\"velk pack IMAGE -o FILE.velkf\".");
    }
    return lines.join(QLatin1Char('\n'));
}

QString write_rate_text(std::size_t written, std::size_t total, double seconds) {
    if (written == 0 || seconds <= 0 || written > total) {
        return {};
    }
    const double rate = static_cast<double>(written) / seconds;
    const QString speed = rate >= 1024 ? QStringLiteral("%1 KiB/s").arg(rate / 1024, 0, 'f', 1)
                                       : QStringLiteral("%1 B/s").arg(std::llround(rate));
    const auto left = std::llround(static_cast<double>(total - written) / rate);
    return QStringLiteral("Writing at %1, %2:%3 left")
        .arg(speed)
        .arg(left / 60)
        .arg(left % 60, 2, 10, QLatin1Char('0'));
}

FirmwareWidget::FirmwareWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs)
    : QWidget(nullptr),
      worker(worker),
      _dialogs(or_qt_dialogs(std::move(dialogs))),
      _check_pool(std::make_unique<QThreadPool>()) {
    setWindowTitle(QStringLiteral("Upload firmware"));
    // One check at a time: a later choice waits for nothing but its own.
    _check_pool->setMaxThreadCount(1);

    target_label = plain_label(QString());
    set_target(QString());
    firmware_label = new WrappingLabel;
    check_label = new WrappingLabel;
    // Wide enough for the digest's line of the check; longer texts wrap. The
    // window's layout takes its smallest width from here.
    check_label->setMinimumWidth(check_label->fontMetrics().horizontalAdvance(
        QStringLiteral("MD5 of the first 1048576 bytes: ") + QString(32, QLatin1Char('d'))));
    progress_label = plain_label(QString());
    progress_widget = new QProgressBar;
    progress_widget->setRange(0, 100);
    rate_label = plain_label(QString());
    window_box = new QSpinBox;
    // Below 1: "auto", the window chosen by an echo burst before the erase.
    window_box->setRange(WRITE_WINDOW_AUTO, MAX_WRITE_WINDOW);
    window_box->setSpecialValueText(QStringLiteral("auto"));
    window_box->setValue(DEFAULT_WRITE_WINDOW);
    window_box->setToolTip(
        QStringLiteral("Block writes sent before their replies have come; auto: chosen by a "
                       "burst of echoes in the bootloader. At the first missing reply the upload "
                       "goes on with one. 1 waits for each reply."));
    firmware_button = new QPushButton(QStringLiteral("Upload firmware"));
    // Nothing to upload until a file has been chosen.
    firmware_button->setEnabled(false);
    cancel_button = new QPushButton(QStringLiteral("Cancel"));
    // Only an upload under way can be cancelled.
    cancel_button->setEnabled(false);
    choose_button = new QPushButton(QStringLiteral("Choose file..."));

    auto* layout = new QVBoxLayout(this);
    // The window grows with its wrapped texts instead of clipping them.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    check_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    // A path's height follows its wrapped lines.
    firmware_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    layout->addWidget(target_label);
    layout->addWidget(firmware_label);
    layout->addWidget(check_label);
    layout->addWidget(progress_label);
    layout->addWidget(progress_widget);
    layout->addWidget(rate_label);
    auto* window_row = new QHBoxLayout;
    window_row->addWidget(new QLabel(QStringLiteral("Blocks in flight:")));
    window_row->addWidget(window_box);
    window_row->addStretch();
    downgrade_box = new QCheckBox(QStringLiteral("Allow an older release"));
    downgrade_box->setToolTip(QStringLiteral(
        "Flash a signed release older than what the unit runs, as velk flash --allow-downgrade"));
    window_row->addWidget(downgrade_box);
    layout->addLayout(window_row);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(choose_button);
    buttons->addStretch();
    buttons->addWidget(firmware_button);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);

    QObject::connect(choose_button, &QPushButton::clicked, this, &FirmwareWidget::activate);
    QObject::connect(firmware_button, &QPushButton::clicked, this, &FirmwareWidget::_update);
    QObject::connect(cancel_button, &QPushButton::clicked, this, &FirmwareWidget::_cancel);
    // Connected now, so the window follows every upload even while hidden.
    DeviceWorkerSignals* signals = worker.signals();
    QObject::connect(signals, &DeviceWorkerSignals::upload_firmware_progress, this,
                     &FirmwareWidget::_progress);
    QObject::connect(signals, &DeviceWorkerSignals::upload_progress, this, &FirmwareWidget::_stage);
    QObject::connect(signals, &DeviceWorkerSignals::upload_write_progress, this,
                     &FirmwareWidget::_write_progress);
    QObject::connect(signals, &DeviceWorkerSignals::upload_firmware_done, this,
                     &FirmwareWidget::_done);
    QObject::connect(signals, &DeviceWorkerSignals::upload_firmware_result, this,
                     &FirmwareWidget::_result);
    QObject::connect(signals, &DeviceWorkerSignals::device_announced, this,
                     &FirmwareWidget::_check_version_after);
}

void FirmwareWidget::set_target(const QString& target) {
    target_label->setText(target.isEmpty()
                              ? QStringLiteral("Upload firmware file to device:")
                              : QStringLiteral("Upload firmware file to %1:").arg(target));
}

FirmwareWidget::~FirmwareWidget() {
    // A check still running refers to this window; its result, posted to a
    // window that is gone, is dropped by Qt.
    _check_pool->waitForDone();
}

void FirmwareWidget::activate() {
    // Where the last file came from: the next is most often beside it.
    const QString start = path_to_firmware          ? QFileInfo(*path_to_firmware).absolutePath()
                          : _start_folder.isEmpty() ? QDir::currentPath()
                                                    : _start_folder;
    const QString path = _dialogs->get_open_file_name(this, QStringLiteral("Load Firmware"), start,
                                                      QStringLiteral("VELKF File (*.velkf)"));
    if (path.isEmpty()) {
        return;
    }
    open_file(path);
}

void FirmwareWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FirmwareWidget::open_file(const QString& path) {
    path_to_firmware = path;
    firmware_label->set_text(path);
    progress_widget->setValue(0);
    // What the last upload said belongs to it, not to this file.
    progress_label->clear();
    rate_label->clear();
    const std::uint64_t generation = ++_check_generation;
    const QFileInfo info(path);
    if (info.isFile() && info.size() > DIRECT_CHECK_LIMIT_BYTES) {
        _checking = true;
        _file_ok = false;
        check_label->set_text(QStringLiteral("Checking the file..."));
        firmware_button->setEnabled(false);
        _check_pool->start([this, path, generation] {
            const FirmwareCheck check = check_firmware_file(path);
            QMetaObject::invokeMethod(
                this, [this, generation, check] { _show_check(generation, check); },
                Qt::QueuedConnection);
        });
    } else {
        _show_check(generation, check_firmware_file(path));
    }
    show();
    raise();
}

void FirmwareWidget::_show_check(std::uint64_t generation, const FirmwareCheck& check) {
    if (generation != _check_generation) {
        return;
    }
    _checking = false;
    _file_ok = check.problem.isEmpty();
    _checked_firmware = check.firmware;
    check_label->set_text(firmware_check_text(check));
    // A file the worker would refuse is never queued: the refusal would come
    // only after the device had been reset into its bootloader.
    firmware_button->setEnabled(check.problem.isEmpty());
}

void FirmwareWidget::_update() {
    if (!path_to_firmware) {
        return;
    }
    std::shared_ptr<const FirmwareFile> firmware = _checked_firmware;
    if (firmware && firmware->release && downgrade_box->isChecked()) {
        // The run's choice, not the file's: the checked file under a gate that allows it.
        auto allowed = std::make_shared<FirmwareFile>(*firmware);
        auto gate = std::make_shared<ReleaseGate>(*firmware->release);
        gate->allow_downgrade = true;
        allowed->release = std::move(gate);
        firmware = std::move(allowed);
    }
    _uploaded = firmware;
    worker.add_command(QueuedCommand::update_firmware(*path_to_firmware, std::move(firmware), false,
                                                      window_box->value()));
    firmware_button->setEnabled(false);
}

void FirmwareWidget::_progress(const QString& text, int percent) {
    progress_label->setText(text);
    progress_widget->setValue(percent);
}

void FirmwareWidget::_stage(const UploadProgress& progress) {
    _uploading = true;
    if (progress.stage != UploadStage::Write) {
        rate_label->clear();
    }
    cancel_button->setEnabled(is_cancellable_stage(progress.stage));
}

void FirmwareWidget::_cancel() {
    worker.cancel_upload();
    // Once is enough; the worker's message says when it has taken effect.
    cancel_button->setEnabled(false);
}

// Whatever the outcome, nothing is left to cancel or to time, and the window
// is ready for another go: the file on show (still sound) can be sent again
// with one click. A success stays on show ("Upload done", 100%) until another
// file is chosen; a failure, a mismatch or a cancel leaves no half-way bar
// behind, its message box having said where it stopped.
void FirmwareWidget::_result(const velk::UploadResult& result) {
    _uploading = false;
    cancel_button->setEnabled(false);
    rate_label->clear();
    const bool succeeded = result.outcome == UploadResult::Outcome::Verified ||
                           result.outcome == UploadResult::Outcome::AlreadyCurrent;
    // A signed release must be what the unit runs once back in its application.
    _release_after.reset();
    if (succeeded && result.returning_to_application && _uploaded && _uploaded->release) {
        if (const ReleaseManifest* manifest = _uploaded->release->manifest()) {
            _release_after = *manifest;
        }
    }
    if (!succeeded) {
        progress_label->clear();
        progress_widget->setValue(0);
    }
    // An upload of another file (chosen meanwhile, perhaps queued already)
    // leaves the button as that choice set it.
    if (path_to_firmware == result.path && _file_ok && !_checking) {
        firmware_button->setEnabled(true);
    }
}

void FirmwareWidget::_check_version_after(const ProbedDevice& device) {
    if (!_release_after || device.role != FirmwareRole::Application) {
        return;
    }
    const ReleaseCheck check = check_version_after(*_release_after, device.software_version);
    _release_after.reset();
    if (check.status != CheckStatus::Passed) {
        _dialogs->critical(
            this, QStringLiteral("Error"),
            QStringLiteral("The firmware was written and its digest matched, but the unit's "
                           "application reports software version %1, the release %2. Put the "
                           "unit aside and report the release.")
                .arg(QString::fromStdString(check.unit_value),
                     QString::fromStdString(check.release_value)));
    }
}

void FirmwareWidget::_write_progress(qint64 bytes_written, qint64 image_bytes) {
    if (bytes_written == 0) {
        _write_clock.start();
        rate_label->clear();
        return;
    }
    if (!_write_clock.isValid() || bytes_written < 0 || image_bytes < bytes_written) {
        return;
    }
    rate_label->setText(write_rate_text(static_cast<std::size_t>(bytes_written),
                                        static_cast<std::size_t>(image_bytes),
                                        static_cast<double>(_write_clock.nsecsElapsed()) / 1e9));
}

// The outcome arrives as a message box on the panel; nothing to do here.
void FirmwareWidget::_done() {}

DeviceWidget::DeviceWidget(DeviceWorker& worker, std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent), worker(worker), _dialogs(or_qt_dialogs(std::move(dialogs))) {
    DeviceWorkerSignals* signals = worker.signals();
    QObject::connect(signals, &DeviceWorkerSignals::status, this, &DeviceWidget::_status_slot);
    QObject::connect(signals, &DeviceWorkerSignals::info, this, &DeviceWidget::_info_slot);
    QObject::connect(signals, &DeviceWorkerSignals::connected, this,
                     &DeviceWidget::_connected_slot);
    QObject::connect(signals, &DeviceWorkerSignals::disconnected, this,
                     &DeviceWidget::_disconnected_slot);
    QObject::connect(signals, &DeviceWorkerSignals::error_message, this,
                     &DeviceWidget::_error_message_slot);
    QObject::connect(signals, &DeviceWorkerSignals::info_message, this,
                     &DeviceWidget::_info_message_slot);
    QObject::connect(signals, &DeviceWorkerSignals::bootloader_switch_changed, this,
                     &DeviceWidget::_bootloader_switch_slot);
    // Just before the device's info: where it is.
    QObject::connect(
        signals, &DeviceWorkerSignals::connected_port, this,
        [this](const QString& path) { port_label->set_text(breakable_at_slashes(path)); });

    for (WrappingLabel** value : {&status_label, &name_label, &soft_version_label,
                                  &hard_version_label, &port_label, &uid_label}) {
        *value = new WrappingLabel;
        (*value)->set_text(NO_VALUE);
    }
    reset_button = new QPushButton(QStringLiteral("Reset device"));
    firmware_button = new QPushButton(QStringLiteral("Upload firmware..."));
    bootloader_check = new QCheckBox(QStringLiteral("Switch to bootloader"));
    firmware_window = std::make_unique<FirmwareWidget>(worker, _dialogs);

    _make_widgets();

    QObject::connect(reset_button, &QPushButton::clicked, this, &DeviceWidget::_reset);
    QObject::connect(firmware_button, &QPushButton::clicked, this, &DeviceWidget::_firmware);
    QObject::connect(bootloader_check, &QCheckBox::stateChanged, this,
                     &DeviceWidget::_activate_bootloader_click);

    _disconnected_slot();
}

DeviceWidget::~DeviceWidget() = default;

void DeviceWidget::_make_widgets() {
    device_layout = new QHBoxLayout(this);

    // One form, so every value starts in the same column however long its
    // caption; the stretch below keeps the rows at the top.
    info_layout = new QFormLayout;
    info_layout->setLabelAlignment(Qt::AlignLeft);
    _add_info_line(QStringLiteral("Status:"), status_label);
    _add_info_line(QStringLiteral("Name:"), name_label);
    _add_info_line(QStringLiteral("Software version:"), soft_version_label);
    _add_info_line(QStringLiteral("Hardware version:"), hard_version_label);
    _add_info_line(QStringLiteral("Port:"), port_label);
    _add_info_line(QStringLiteral("UID:"), uid_label);
    // The window keeps its width whatever the values say: the column is as
    // wide as a whole UID from the start, and longer texts (a status with
    // its remedy, a device's name, a port's path) wrap within it.
    const int column = QFontMetrics(uid_label->font())
                           .horizontalAdvance(QString(UID_HEX_DIGITS, QLatin1Char('D')));
    for (QLabel* value : {status_label, name_label, soft_version_label, hard_version_label,
                          port_label, uid_label}) {
        value->setMinimumWidth(column);
    }
    auto* info_column = new QVBoxLayout;
    info_column->addLayout(info_layout);
    info_column->addStretch(1);

    command_layout = new QVBoxLayout;
    command_layout->addWidget(reset_button);
    command_layout->addWidget(firmware_button);
    command_layout->addWidget(bootloader_check);
    command_layout->addStretch(1);

    device_layout->addLayout(info_column);
    device_layout->addLayout(command_layout);
}

void DeviceWidget::_add_info_line(const QString& name, QLabel* layout) {
    info_layout->addRow(new QLabel(name), layout);
}

void DeviceWidget::serve_ports(const QStringList& paths) {
    _served_ports = paths;
    _missing_ports.clear();
    if (!_connected) {
        _show_waiting_ports();
    }
}

void DeviceWidget::_show_waiting_ports() {
    if (_served_ports.isEmpty()) {
        port_label->set_text(NO_VALUE);
        return;
    }
    QStringList shown;
    QStringList missing;
    for (const QString& path : _served_ports) {
        // Read from the file system only: the port is not opened.
        if (port_occupant(path.toStdString())) {
            shown << breakable_at_slashes(path);
            continue;
        }
        missing << path;
        shown << QStringLiteral("nothing at %1 yet").arg(breakable_at_slashes(path));
        if (!_missing_ports.contains(path)) {
            logger()->info("nothing at {} yet", path.toStdString());
        }
    }
    _missing_ports = missing;
    port_label->set_text(shown.join(QStringLiteral(", ")));
}

void DeviceWidget::_status_slot(const QString& text) {
    status_label->set_text(breakable_at_slashes(text));
    // The worker says how its search goes once a second: the ports it
    // waits on are looked at as often.
    if (!_connected) {
        _show_waiting_ports();
    }
}

void DeviceWidget::_info_slot(const DeviceInfo& info) {
    uid_label->set_text(info.value(QStringLiteral("uid"), NO_VALUE));
    name_label->set_text(info.value(QStringLiteral("name"), NO_VALUE));
    soft_version_label->set_text(info.value(QStringLiteral("soft_version"), NO_VALUE));
    hard_version_label->set_text(info.value(QStringLiteral("hard_version"), NO_VALUE));
}

void DeviceWidget::_connected_slot() {
    _connected = true;
    reset_button->setEnabled(true);
    firmware_button->setEnabled(true);
}

// The status line is left alone: only the worker's status signal changes it.
void DeviceWidget::_disconnected_slot() {
    for (WrappingLabel* value : {name_label, soft_version_label, hard_version_label, uid_label}) {
        value->set_text(NO_VALUE);
    }
    _connected = false;
    _show_waiting_ports();
    reset_button->setEnabled(false);
    firmware_button->setEnabled(false);
}

void DeviceWidget::_error_message_slot(const QString& text) {
    _dialogs->critical(this, QStringLiteral("Error"), text);
}

void DeviceWidget::_info_message_slot(const QString& text) {
    _dialogs->information(this, QStringLiteral("Info"), text);
}

// The worker changed its flag itself: the box shows the truth without
// sending a reset of its own.
void DeviceWidget::_bootloader_switch_slot(bool keep_in_bootloader) {
    const QSignalBlocker quiet(bootloader_check);
    bootloader_check->setChecked(keep_in_bootloader);
}

void DeviceWidget::_reset() {
    worker.add_command(DeviceWorker::COMMAND_RESET);
}

void DeviceWidget::_activate_bootloader_click(int state) {
    worker.activate_bootloader(state == Qt::Checked);
}

void DeviceWidget::_firmware() {
    firmware_window->activate();
}

}  // namespace velk
