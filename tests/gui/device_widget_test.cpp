// The device panel and the firmware window, driven through the worker's
// signals and real clicks. The worker is built but not run, so its queue
// shows exactly what the front end asked for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "app/device_widget.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/common.h"
#include "recording_dialogs.h"
#include "service/device_worker.h"
#include "shown_whole.h"
#include "support/signal_recorder.h"

using namespace velk;
using velk::testing::RecordingDialogs;
using Commands = std::vector<QueuedCommand>;

namespace {

// The text a label shows when the panel has no value for it: before a connection, after a
// disconnection, and for a key absent from the info record.
const QString NA = QStringLiteral("n/a");

// A complete record, as the application firmware gives it. The uid is there as well, though the
// tests look at labels for the name and the two versions alone.
DeviceInfo tank_info() {
    return {{"name", "Velk Tank"},
            {"uid", "0102030405060708090a0b0c"},
            {"soft_version", "1.2.3"},
            {"hard_version", "5.1.0.10"}};
}

// The worker's thread is never started and the signals are emitted on the test's own thread, so
// the panel has reacted by the time Q_EMIT returns. That is why most tests assert straight after
// emitting or clicking, without waiting.
class PanelTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list. The panel needs the
    // worker and the dialogs to exist already. The worker is given an empty port list.
    PanelTest()
        : worker(std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports({}))),
          dialogs(std::make_shared<RecordingDialogs>()),
          panel(worker, dialogs) {
        // Shown, so that clicks land where a user's would.
        panel.show();
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&panel));
    }

    // A method can have this name only while Qt's lower-case keywords are switched off, because
    // signals is otherwise a macro. Emitting is written Q_EMIT for the same reason.
    DeviceWorkerSignals* signals() { return worker.signals(); }
    FirmwareWidget& firmware() { return *panel.firmware_window; }

    // Makes the panel believe in a device by replaying a connection's signals. The worker itself
    // takes no part, so its queue stays as it was, and a test may call this again to bring the
    // panel back after a disconnection.
    void connect_device(const DeviceInfo& info = tank_info()) {
        Q_EMIT signals()->status(QStringLiteral("Connected"));
        Q_EMIT signals()->connected();
        Q_EMIT signals()->info(info);
    }

    // "<name>.velkf" in the test's folder with `content`; returns its path.
    QString write_file(const QString& name, const Bytes& content) {
        // The suffix is added here, so callers pass the bare name. Writing the same name twice
        // replaces the content, since WriteOnly truncates.
        const QString path = dir.filePath(name + QStringLiteral(".velkf"));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // The length is passed explicitly because the content is binary and may hold zero bytes,
        // at which a plain C string would end.
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<qint64>(content.size()));
        // Leaving the function destroys the QFile, which flushes and closes it, so the content is
        // on disk before the caller hands the path to the window.
        return path;
    }

    // A firmware file the upload would take, written once per name.
    QString sound_file(const QString& name) {
        // Later calls with the same name return the same path without writing, so assertions can
        // call this again just to name the file. A file that write_file() made under that name is
        // returned as it stands, sound or not.
        const QString path = dir.filePath(name + QStringLiteral(".velkf"));
        return QFile::exists(path) ? path : write_file(name, pack_firmware(Bytes(256, 0x5A)));
    }

    // Opens the firmware window through the panel's button, the way a user does.
    void choose_file(const QString& answer) {
        // The answer must be set before the click, because the dialog is asked during the click.
        // An empty string stands for a cancelled dialog. The button takes clicks only while the
        // panel is connected, so connect_device() comes first.
        dialogs->next_file = answer;
        QTest::mouseClick(panel.firmware_button, Qt::LeftButton);
    }

    // Declared first and so destroyed last: the files are still there while the panel is being
    // torn down.
    QTemporaryDir dir;
    DeviceWorker worker;
    // Shared with the panel, so the test can set the next answer and read back the boxes and file
    // requests on the same object.
    std::shared_ptr<RecordingDialogs> dialogs;
    // Declared after the worker it uses, so it is built after it and destroyed before it. Keep
    // this order when adding members.
    DeviceWidget panel;
};

TEST_F(PanelTest, StartsWithoutDevice) {
    for (QLabel* label : {panel.status_label, panel.name_label, panel.soft_version_label,
                          panel.hard_version_label}) {
        EXPECT_EQ(label->text(), NA);
    }
    EXPECT_EQ(panel.reset_button->text(), "Reset device");
    EXPECT_EQ(panel.firmware_button->text(), "Upload firmware...");
    EXPECT_EQ(panel.bootloader_check->text(), "Switch to bootloader");
    EXPECT_FALSE(panel.reset_button->isEnabled());
    EXPECT_FALSE(panel.firmware_button->isEnabled());
    // Unlike the two buttons, the switch can be used without a device.
    EXPECT_TRUE(panel.bootloader_check->isEnabled());
    EXPECT_FALSE(panel.bootloader_check->isChecked());
    EXPECT_TRUE(worker.pending_commands().empty());
}

TEST_F(PanelTest, FirmwareWindowStartsHiddenAndEmpty) {
    FirmwareWidget& window = firmware();
    // With no parent widget this is a top-level window of its own and not a part of the panel's
    // layout.
    EXPECT_EQ(window.parentWidget(), nullptr);
    EXPECT_TRUE(window.isWindow());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Upload firmware");
    // No file chosen is an empty optional, which differs from an empty path.
    EXPECT_FALSE(window.path_to_firmware.has_value());
    EXPECT_EQ(window.firmware_label->text(), "");
    EXPECT_EQ(window.check_label->text(), "");
    EXPECT_EQ(window.progress_label->text(), "");
    EXPECT_EQ(window.rate_label->text(), "");
    EXPECT_EQ(window.progress_widget->minimum(), 0);
    EXPECT_EQ(window.progress_widget->maximum(), 100);
    EXPECT_EQ(window.firmware_button->text(), "Upload firmware");
    EXPECT_EQ(window.cancel_button->text(), "Cancel");
    EXPECT_FALSE(window.cancel_button->isEnabled());
}

// Captions left, values beside them, rows in order; commands to the right,
// top to bottom.
TEST_F(PanelTest, LayoutPlacesValuesBesideCaptionsAndCommandsOnTheRight) {
    // A fixed size makes the half-height checks below mean the same on each run: half of 300 is
    // 150 pixels. Pending layout work is then processed before any geometry is read.
    panel.resize(500, 300);
    QCoreApplication::processEvents();

    const std::vector<std::pair<QString, QLabel*>> rows = {
        {"Status:", panel.status_label},
        {"Name:", panel.name_label},
        {"Software version:", panel.soft_version_label},
        {"Hardware version:", panel.hard_version_label},
    };
    // Below any valid position, so a first row at y = 0 still passes the strict comparison.
    int previous_row_y = -1;
    for (const auto& [caption, value] : rows) {
        // The captions are not members of the panel, so they are looked up by their text. A
        // changed caption leaves this null and stops the test at the assertion.
        QLabel* caption_label = nullptr;
        for (QLabel* label : panel.findChildren<QLabel*>()) {
            if (label->text() == caption) {
                caption_label = label;
            }
        }
        ASSERT_NE(caption_label, nullptr) << caption.toStdString();
        // geometry() is relative to a widget's parent, so comparing captions, values and buttons
        // has a meaning only while they share one parent. Putting one of them into a nested
        // container would upset these checks without moving anything on screen.
        const QRect caption_rect = caption_label->geometry();
        const QRect value_rect = value->geometry();
        // Centres are compared and not tops, so a caption and a value of different heights still
        // count as one row.
        EXPECT_EQ(caption_rect.center().y(), value_rect.center().y()) << caption.toStdString();
        EXPECT_LT(caption_rect.right(), value_rect.left()) << caption.toStdString();
        EXPECT_GT(caption_rect.top(), previous_row_y) << caption.toStdString();
        previous_row_y = caption_rect.top();
        // Even the widest value must end before the column of commands begins.
        EXPECT_LT(value_rect.right(), panel.reset_button->geometry().left())
            << caption.toStdString();
    }
    EXPECT_LT(panel.reset_button->geometry().top(), panel.firmware_button->geometry().top());
    EXPECT_LT(panel.firmware_button->geometry().top(), panel.bootloader_check->geometry().top());
    // The stretches keep everything at the top.
    EXPECT_LT(panel.bootloader_check->geometry().bottom(), panel.height() / 2);
    EXPECT_LT(panel.hard_version_label->geometry().bottom(), panel.height() / 2);
}

// However long its caption, every value starts in the same column, and
// keeps starting there when a value grows.
TEST_F(PanelTest, ValuesStartInOneColumn) {
    panel.resize(500, 300);
    // The long name is the value that grows. If each row were laid out by itself, its left edge
    // could drift away from the status line's.
    connect_device({{"name", "Velk Tank with a rather long name"},
                    {"soft_version", "1.2.3"},
                    {"hard_version", "5.1.0.10"}});
    QCoreApplication::processEvents();
    const int column = panel.status_label->geometry().left();
    for (QLabel* value : {panel.name_label, panel.soft_version_label, panel.hard_version_label}) {
        EXPECT_EQ(value->geometry().left(), column) << value->text().toStdString();
    }
}

// One info record and the three label texts expected from it.
struct InfoCase {
    const char* what;
    DeviceInfo info;
    QString name;
    QString soft_version;
    QString hard_version;
};

// A record replaces the one before it and is not merged into it: a key that is absent puts its
// label back to n/a and does not keep the older value.
TEST_F(PanelTest, InfoShowsTheRecordAndNaForMissingKeys) {
    const std::vector<InfoCase> cases = {
        {"application", tank_info(), "Velk Tank", "1.2.3", "5.1.0.10"},
        {"bootloader",
         {{"name", "Velk Bootloader"}, {"uid", "ff00"}, {"soft_version", "0.9.1"}},
         "Velk Bootloader",
         "0.9.1",
         NA},
        {"empty record", {}, NA, NA, NA},
        {"name only", {{"name", "Velk Unit"}}, "Velk Unit", NA, NA},
    };
    for (const auto& c : cases) {
        // Start from other values, so a slot that leaves a label alone shows.
        Q_EMIT signals()->info({{"name", "x"}, {"soft_version", "x"}, {"hard_version", "x"}});
        Q_EMIT signals()->info(c.info);
        EXPECT_EQ(panel.name_label->text(), c.name) << c.what;
        EXPECT_EQ(panel.soft_version_label->text(), c.soft_version) << c.what;
        EXPECT_EQ(panel.hard_version_label->text(), c.hard_version) << c.what;
    }
}

// The status text is for display: it neither enables a command nor fills in a device's values.
// Those follow the connected and info signals.
TEST_F(PanelTest, StatusOnlyChangesTheStatusLine) {
    Q_EMIT signals()->status(QStringLiteral("Wait for device..."));
    EXPECT_EQ(panel.status_label->text(), "Wait for device...");
    EXPECT_EQ(panel.name_label->text(), NA);
    EXPECT_FALSE(panel.reset_button->isEnabled());
}

TEST_F(PanelTest, ConnectedEnablesCommandsAndDisconnectedClearsAllButStatus) {
    connect_device();
    EXPECT_TRUE(panel.reset_button->isEnabled());
    EXPECT_TRUE(panel.firmware_button->isEnabled());
    EXPECT_EQ(panel.status_label->text(), "Connected");
    EXPECT_EQ(panel.name_label->text(), "Velk Tank");

    // Emitted without a new status text, so the status line still reads "Connected" at the end.
    // The two signals are independent of each other.
    Q_EMIT signals()->disconnected();
    EXPECT_FALSE(panel.reset_button->isEnabled());
    EXPECT_FALSE(panel.firmware_button->isEnabled());
    EXPECT_EQ(panel.name_label->text(), NA);
    EXPECT_EQ(panel.soft_version_label->text(), NA);
    EXPECT_EQ(panel.hard_version_label->text(), NA);
    // Only the worker's status signal changes the status line.
    EXPECT_EQ(panel.status_label->text(), "Connected");
    EXPECT_TRUE(panel.bootloader_check->isEnabled());
}

TEST_F(PanelTest, ResetButtonQueuesAResetOnlyWhileConnected) {
    // The button is still disabled here, so the click is lost and is not kept for a later
    // connection.
    QTest::mouseClick(panel.reset_button, Qt::LeftButton);
    EXPECT_TRUE(worker.pending_commands().empty());

    connect_device();
    QTest::mouseClick(panel.reset_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands(), (Commands{QueuedCommand::reset()}));
}

// The switch reaches the worker at once: activate_bootloader() emits
// disconnected on this thread, which disables the commands before the
// device has even restarted.
TEST_F(PanelTest, BootloaderSwitchCallsTheWorkerBothWays) {
    connect_device();
    // Created after the connection and counting from there on, so the second switch below is
    // expected to bring the total to 2.
    QSignalSpy disconnected(signals(), &DeviceWorkerSignals::disconnected);

    QTest::mouseClick(panel.bootloader_check, Qt::LeftButton);
    EXPECT_TRUE(panel.bootloader_check->isChecked());
    EXPECT_EQ(disconnected.count(), 1);
    EXPECT_FALSE(panel.reset_button->isEnabled());
    EXPECT_FALSE(panel.firmware_button->isEnabled());
    EXPECT_EQ(panel.name_label->text(), NA);

    // Connecting again enables the commands once more. Without it the last check of the reset
    // button would pass on the state left by the first click.
    connect_device();
    QTest::mouseClick(panel.bootloader_check, Qt::LeftButton);
    EXPECT_FALSE(panel.bootloader_check->isChecked());
    EXPECT_EQ(disconnected.count(), 2);
    EXPECT_FALSE(panel.reset_button->isEnabled());
    // The switch is not a queued command.
    EXPECT_TRUE(worker.pending_commands().empty());
}

TEST_F(PanelTest, ErrorAndInfoMessagesGoToBoxesOnThePanel) {
    Q_EMIT signals()->error_message(QStringLiteral("Received error from device, code: 7"));
    Q_EMIT signals()->info_message(QStringLiteral("Firmware updated successfully."));
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(dialogs->messages.size(), 2U);
    EXPECT_EQ(dialogs->messages[0].kind, "critical");
    EXPECT_EQ(dialogs->messages[0].title, "Error");
    EXPECT_EQ(dialogs->messages[0].text, "Received error from device, code: 7");
    // The parent decides which window a box belongs to. Upload messages too go to the panel and
    // not to the firmware window.
    EXPECT_EQ(dialogs->messages[0].parent, &panel);
    EXPECT_EQ(dialogs->messages[1].kind, "information");
    EXPECT_EQ(dialogs->messages[1].title, "Info");
    EXPECT_EQ(dialogs->messages[1].text, "Firmware updated successfully.");
    EXPECT_EQ(dialogs->messages[1].parent, &panel);
}

// A device name, a version or a file path is data, not markup.
TEST_F(PanelTest, DeviceAndFileTextIsShownLiterally) {
    const QString html_name = QStringLiteral("<b>Tank</b> &amp; <i>co</i>");
    connect_device({{"name", html_name}, {"soft_version", "<br>1"}, {"hard_version", "<s>2</s>"}});
    Q_EMIT signals()->status(QStringLiteral("<h1>Connected</h1>"));
    choose_file(QStringLiteral("/tmp/<b>fw</b>.velkf"));
    Q_EMIT signals()->upload_firmware_progress(QStringLiteral("<u>Write</u>"), 5);

    EXPECT_EQ(panel.name_label->text(), html_name);
    EXPECT_EQ(firmware().firmware_label->text(), "/tmp/<b>fw</b>.velkf");
    for (QLabel* label : std::initializer_list<QLabel*>{
             panel.status_label, panel.name_label, panel.soft_version_label,
             panel.hard_version_label, firmware().firmware_label, firmware().check_label,
             firmware().progress_label, firmware().rate_label}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    // Shown as plain text, the tags take room; read as markup they would not.
    QLabel rich;
    rich.setTextFormat(Qt::RichText);
    rich.setText(html_name);
    EXPECT_GT(panel.name_label->sizeHint().width(), rich.sizeHint().width());
}

TEST_F(PanelTest, CancellingTheFileDialogChangesNothing) {
    connect_device();
    choose_file(QString());

    // The dialog was really asked. Without this check, a click that never reached the button would
    // pass as a cancelled choice.
    ASSERT_EQ(dialogs->file_requests.size(), 1U);
    const auto& request = dialogs->file_requests[0];
    // The dialog belongs to the firmware window even though that window is still hidden.
    EXPECT_EQ(request.parent, &firmware());
    EXPECT_EQ(request.caption, "Load Firmware");
    // First in the current folder; then beside the last file chosen.
    EXPECT_EQ(request.dir, QDir::currentPath());
    EXPECT_EQ(request.filter, "VELKF File (*.velkf)");

    EXPECT_FALSE(firmware().isVisible());
    EXPECT_FALSE(firmware().path_to_firmware.has_value());
    EXPECT_EQ(firmware().firmware_label->text(), "");
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    EXPECT_TRUE(worker.pending_commands().empty());
}

TEST_F(PanelTest, CancellingWhileShownKeepsTheEarlierChoice) {
    connect_device();
    choose_file(sound_file("first"));
    // Queues the first file and disables the button. The progress signal that follows makes the
    // window look like an upload in mid-write.
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    Q_EMIT signals()->upload_firmware_progress(QStringLiteral("Write firmware..."), 40);

    choose_file(QString());
    EXPECT_TRUE(firmware().isVisible());
    EXPECT_EQ(firmware().path_to_firmware, sound_file("first"));
    EXPECT_EQ(firmware().firmware_label->text(), sound_file("first"));
    EXPECT_EQ(firmware().progress_widget->value(), 40);
    EXPECT_EQ(firmware().progress_label->text(), "Write firmware...");
    // The button must stay disabled: enabling it after a cancelled dialog would let the same file
    // be queued a second time while its upload runs.
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("first"))}));
}

TEST_F(PanelTest, ChoosingAFileShowsTheWindowReadyToUpload) {
    connect_device();
    // Leftovers of an earlier upload.
    Q_EMIT signals()->upload_firmware_progress(QStringLiteral("Upload done"), 100);

    choose_file(sound_file("fw"));
    EXPECT_TRUE(firmware().isVisible());
    EXPECT_EQ(firmware().path_to_firmware, sound_file("fw"));
    EXPECT_EQ(firmware().firmware_label->text(), sound_file("fw"));
    EXPECT_EQ(firmware().progress_widget->value(), 0);
    // The earlier upload's "Upload done" is not this file's.
    EXPECT_EQ(firmware().progress_label->text(), "");
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
    // Choosing a file queues nothing. That takes the click on the firmware window's own button.
    EXPECT_TRUE(worker.pending_commands().empty());

    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("fw"))}));
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    // A disabled button queues nothing more.
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands().size(), 1U);
}

// A file's content and what the window must make of it. The expected parts are matched without
// regard to case.
struct CheckCase {
    const char* what;
    Bytes content;
    bool uploadable;
    QStringList shown;  // each must appear in the check's text
};

// The chosen file's check is shown as soon as it is chosen, and a file the
// upload would refuse cannot be queued.
TEST_F(PanelTest, ChosenFileIsCheckedAtOnce) {
    // 4096 bytes are 256 blocks of 16. Packed, they follow a header of 20 bytes, 4 for the size
    // and 16 for the MD5 digest, which gives the 4116 bytes expected below.
    const Bytes image(4096, 0x3C);
    const Bytes good = pack_firmware(image);
    const QString good_md5 = QString::fromStdString(to_hex(md5_digest(image)));
    Bytes other_digest = good;
    // Byte 4 is the first of the digest, just after the size field. Flipping its bits is certain
    // to change it, and the image and its size stay right, so the digest alone is wrong.
    other_digest[4] ^= 0xFF;
    Bytes size_zero = good;
    std::fill(size_zero.begin(), size_zero.begin() + 4, 0);
    Bytes size_too_big = good;
    // The size field is little-endian: 4096 is stored as 00 10 00 00, and 01 in byte 2 makes it
    // 0x00011000, or 69632, far more than the file holds.
    size_too_big[2] = 0x01;  // 65536 + 4096 bytes of an image of 4096
    // The last three are runs of 0x01 cut to lengths around the 20-byte header: 44 bytes leave 24
    // of image, which is 1.5 blocks, 7 do not fill the header, and 20 fill it with nothing after
    // it.
    const std::vector<CheckCase> cases = {
        {"sound", good, true, {"Size: 4116 bytes", "256 blocks of 16", good_md5, "ready"}},
        {"digest of another image", other_digest, false, {"256 blocks", "does not match"}},
        {"size field 0", size_zero, false, {"256 blocks", "size field is 0"}},
        {"size field beyond the image", size_too_big, false, {"holds only 4096"}},
        {"one and a half blocks", Bytes(20 + 24, 0x01), false, {"not a whole number"}},
        {"header cut short", Bytes(7, 0x01), false, {"too short for its header"}},
        {"header alone", Bytes(20, 0x01), false, {"holds no image"}},
    };
    connect_device();
    for (const auto& c : cases) {
        // The file is named after the case with spaces made underscores, so "sound" becomes
        // sound.velkf, the name the queue is compared with at the end.
        const QString path = write_file(QString::fromLatin1(c.what).replace(' ', '_'), c.content);
        choose_file(path);
        EXPECT_TRUE(firmware().isVisible()) << c.what;
        EXPECT_FALSE(firmware().is_checking()) << c.what << ": a small file is checked at once";
        const QString shown = firmware().check_label->text();
        for (const QString& part : c.shown) {
            EXPECT_TRUE(shown.contains(part, Qt::CaseInsensitive))
                << c.what << ": " << part.toStdString() << " not in\n"
                << shown.toStdString();
        }
        // Text and button must agree: the refusal appears exactly when the button is disabled.
        EXPECT_EQ(shown.contains("Cannot be uploaded"), !c.uploadable) << shown.toStdString();
        EXPECT_EQ(firmware().firmware_button->isEnabled(), c.uploadable) << c.what;
        // Clicked for refused files as well. Their disabled button must let nothing through, which
        // the queue shows after the loop.
        QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    }
    // Only the sound file was queued.
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(dir.filePath("sound.velkf"))}));
}

TEST_F(PanelTest, FileThatCannotBeReadIsNamedAndNotQueued) {
    connect_device();
    const QString missing = dir.filePath("missing.velkf");
    choose_file(missing);
    EXPECT_TRUE(firmware().check_label->text().contains("Cannot open firmware file " + missing))
        << firmware().check_label->text().toStdString();
    EXPECT_FALSE(firmware().firmware_button->isEnabled());

    // A directory that carries the firmware suffix, so its name alone does not give it away. It
    // needs a reason of its own in the text.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.velkf"));
    choose_file(dir.filePath("folder.velkf"));
    EXPECT_TRUE(firmware().check_label->text().contains("it is a directory"))
        << firmware().check_label->text().toStdString();
    EXPECT_FALSE(firmware().firmware_button->isEnabled());

    // A sound choice afterwards is uploadable again.
    choose_file(sound_file("fw"));
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
}

// A large file is checked off the GUI thread: the window answers at once,
// the button waits for the verdict, and only the last choice's verdict is
// shown.
TEST_F(PanelTest, LargeFileIsCheckedWithoutBlockingTheWindow) {
    // The image alone is already over the limit for checking on the spot, so both files take the
    // path through the background check.
    const std::size_t large = FirmwareWidget::DIRECT_CHECK_LIMIT_BYTES + 4096;
    const QString sound = write_file("large_sound", pack_firmware(Bytes(large, 0x11)));
    Bytes bad = pack_firmware(Bytes(large, 0x22));
    // Damages the digest only. The fault can be found just by hashing the whole image, so the
    // verdict cannot come early from the header.
    bad[4] ^= 0xFF;
    const QString broken = write_file("large_broken", bad);
    connect_device();

    choose_file(sound);
    EXPECT_TRUE(firmware().isVisible());
    // The choice has returned while the check is still pending, which is what keeps the window
    // responsive. Until the verdict is in, the file counts as not uploadable.
    EXPECT_TRUE(firmware().is_checking());
    EXPECT_EQ(firmware().check_label->text(), "Checking the file...");
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    ASSERT_TRUE(velk::testing::wait_until([&] { return !firmware().is_checking(); }));
    EXPECT_TRUE(firmware().check_label->text().contains(QString::number(large / 16) + " blocks"))
        << firmware().check_label->text().toStdString();
    EXPECT_TRUE(firmware().firmware_button->isEnabled());

    // Two choices in a row: the first one's verdict arrives first and is
    // not shown for the second.
    choose_file(sound);
    // The two files have opposite verdicts, so taking the first one's by mistake would enable the
    // button for a broken file. is_checking() has to stay true until the verdict on the last
    // choice is in, because the wait below ends on it.
    choose_file(broken);
    ASSERT_TRUE(velk::testing::wait_until([&] { return !firmware().is_checking(); }));
    EXPECT_TRUE(firmware().check_label->text().contains("does not match"))
        << firmware().check_label->text().toStdString();
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    EXPECT_EQ(firmware().path_to_firmware, broken);
}

// Bytes written, bytes in all and seconds elapsed, with the line expected for them.
struct RateCase {
    std::size_t written;
    std::size_t total;
    double seconds;
    QString text;
};

TEST(WriteRateText, SaysTheRateAndTheTimeLeft) {
    // The rate is the average so far and the time left is the rest divided by it: 1000 of 1000000
    // bytes in 1 s leave 999000 bytes, so 999 s, shown as 16:39. The unit follows the rate, with
    // 1000 B/s still in bytes and 4096 B/s shown as 4.0 KiB/s. Zero seconds gives an empty text,
    // as there is nothing to divide by.
    const std::vector<RateCase> cases = {
        {0, 4096, 1.0, ""},  // nothing written yet: no rate to tell
        {512, 4096, 0.0, ""},
        {512, 1024, 1.0, "Writing at 512 B/s, 0:01 left"},
        {1000, 1000000, 1.0, "Writing at 1000 B/s, 16:39 left"},
        {8192, 16384, 2.0, "Writing at 4.0 KiB/s, 0:02 left"},
        {10240, 1024000, 1.0, "Writing at 10.0 KiB/s, 1:39 left"},
        {4096, 4096, 3.0, "Writing at 1.3 KiB/s, 0:00 left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_rate_text(c.written, c.total, c.seconds), c.text)
            << c.written << " of " << c.total << " in " << c.seconds;
    }
}

// A stage as the worker reports it: its text, then its value.
void emit_stage(DeviceWorkerSignals* sig, UploadStage stage, int percent) {
    Q_EMIT sig->upload_firmware_progress(upload_stage_text(stage), percent);
    Q_EMIT sig->upload_progress(UploadProgress{stage, percent, 0, 4096});
}

// The rate line belongs to the write stage: it goes when the stage ends.
TEST_F(PanelTest, RateLineIsClearedWhenTheWriteStageEnds) {
    emit_stage(signals(), UploadStage::Write, 0);
    // Marks the start of the writing, with nothing written yet.
    Q_EMIT signals()->upload_write_progress(0, 4096);
    // A rate needs some time to have passed, so the same count is sent again until the line
    // appears. A single signal sent at once might find too little time elapsed.
    ASSERT_TRUE(velk::testing::wait_until([&] {
        Q_EMIT signals()->upload_write_progress(2048, 4096);
        return !firmware().rate_label->text().isEmpty();
    }));
    EXPECT_TRUE(firmware().rate_label->text().contains(" left"))
        << firmware().rate_label->text().toStdString();
    emit_stage(signals(), UploadStage::Verify, 0);
    EXPECT_EQ(firmware().rate_label->text(), "");
}

// Cancel is offered while an upload runs and a cancel can still take
// effect, and not once the check or the outcome has come.
TEST_F(PanelTest, CancelIsEnabledOnlyWhileAnUploadCanBeCancelled) {
    // In the order an upload runs through them. The verify stage is the point after which
    // cancelling is no longer offered.
    const std::vector<std::pair<UploadStage, bool>> steps = {
        {UploadStage::Bootloader, true}, {UploadStage::Erase, true}, {UploadStage::Write, true},
        {UploadStage::Verify, false},    {UploadStage::App, false},
    };
    for (const auto& [stage, enabled] : steps) {
        emit_stage(signals(), stage, 0);
        EXPECT_EQ(firmware().cancel_button->isEnabled(), enabled) << upload_stage_name(stage);
    }
    // The loop ended on a stage where Cancel is off. Going back to the write stage turns it on, so
    // that the check below sees the result turn it off.
    emit_stage(signals(), UploadStage::Write, 10);
    UploadResult failed;
    failed.outcome = UploadResult::Outcome::Failed;
    Q_EMIT signals()->upload_firmware_result(failed);
    EXPECT_FALSE(firmware().cancel_button->isEnabled()) << "enabled after the upload ended";
}

// After any ending the same file can be sent again with one click. A failed,
// mismatched or cancelled upload leaves no half-way bar behind; a success
// stays on show.
TEST_F(PanelTest, AfterAnyEndingTheSameFileCanBeUploadedAgain) {
    connect_device();
    choose_file(sound_file("fw"));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_FALSE(firmware().firmware_button->isEnabled());

    UploadResult result;
    // The result names its file, and the button comes back only when that is the file on show, so
    // the path must match the choice above.
    result.path = sound_file("fw");
    struct Ending {
        UploadResult::Outcome outcome;
        const char* label;  // what stays on show
        int percent;
    };
    const std::vector<Ending> endings = {
        {UploadResult::Outcome::Failed, "", 0},
        {UploadResult::Outcome::DigestMismatch, "", 0},
        {UploadResult::Outcome::Cancelled, "", 0},
        {UploadResult::Outcome::Verified, "Upload done", 100},
        {UploadResult::Outcome::AlreadyCurrent, "Upload done", 100},
    };
    for (const Ending& ending : endings) {
        // Both buttons are put by hand into the state of a running upload before each ending.
        // Otherwise the second and later turns would pass on what the turn before had left.
        firmware().firmware_button->setEnabled(false);
        firmware().cancel_button->setEnabled(true);
        if (ending.percent == 100) {
            Q_EMIT signals()->upload_firmware_progress(QStringLiteral("Upload done"), 100);
        } else {
            // A bar stopped at 12 must go back to 0 with an empty label when the upload did not
            // succeed.
            Q_EMIT signals()->upload_firmware_progress(QStringLiteral("Write firmware..."), 12);
        }
        result.outcome = ending.outcome;
        Q_EMIT signals()->upload_firmware_result(result);
        // As a number the outcome can be written into a failure message, to tell which ending went
        // wrong.
        const int outcome = static_cast<int>(ending.outcome);
        EXPECT_TRUE(firmware().firmware_button->isEnabled()) << outcome;
        EXPECT_FALSE(firmware().cancel_button->isEnabled()) << outcome;
        EXPECT_EQ(firmware().progress_label->text(), ending.label) << outcome;
        EXPECT_EQ(firmware().progress_widget->value(), ending.percent) << outcome;
    }
    // Not for a file other than the one on show.
    firmware().firmware_button->setEnabled(false);
    // The outcome is still the last one of the loop, a success, so the path is the one thing that
    // keeps the button disabled.
    result.path = sound_file("other");
    Q_EMIT signals()->upload_firmware_result(result);
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
}

// A long check text (a refused file's reason under a long path) is wrapped
// and shown whole: the window grows with it rather than clipping its first
// and last lines.
TEST_F(PanelTest, TheFileCheckIsShownWhole) {
    connect_device();
    // 120 letters plus the suffix make a name of 126 characters, long enough to need wrapping
    // together with the folder's path.
    const QString long_name = dir.filePath(QString(120, QLatin1Char('n')) + ".velkf");
    QFile bad(long_name);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // 80 bytes remain after the 20-byte header, which is 5 whole blocks, so the length passes. The
    // size field reads 0x7f7f7f7f, far beyond those 80 bytes, and the file is refused.
    bad.write(QByteArray(100, '\x7f'));
    // Closed before the choice, so that the window finds the 100 bytes on disk and not in this
    // object's buffer.
    bad.close();
    choose_file(long_name);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    // Lets the window take its new size before it is measured.
    QApplication::processEvents();
    QLabel* check = firmware().check_label;
    ASSERT_TRUE(check->text().contains("Cannot be uploaded")) << check->text().toStdString();
    // heightForWidth() is the height the wrapped text needs at the label's present width. A
    // smaller height would cut lines off.
    EXPECT_GE(check->height(), check->heightForWidth(check->width()))
        << check->text().toStdString();
    EXPECT_GE(firmware().height(), firmware().minimumSizeHint().height());
}

// The firmware window shows its texts whole.
void expect_shown_whole(FirmwareWidget& window, const char* where) {
    velk::testing::expect_shown_whole(
        window, {window.target_label, window.firmware_label, window.check_label}, where);
}

// A wrong-digest file (the longest check there is) under a long path reads
// whole at the window's default size and at the smallest it allows.
TEST_F(PanelTest, TheFileCheckReadsWholeAtTheDefaultAndTheSmallestSize) {
    connect_device();
    Bytes wrong_digest = pack_firmware(Bytes(4096, 0x11));
    wrong_digest[4] ^= 0xFF;
    choose_file(write_file(QStringLiteral("a_firmware_file_with_a_long_name_from_the_build_server_"
                                          "v1.2.3_release_candidate"),
                           wrong_digest));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    ASSERT_TRUE(firmware().check_label->text().contains("does not match"))
        << firmware().check_label->text().toStdString();
    expect_shown_whole(firmware(), "default size");

    firmware().resize(firmware().minimumSize());
    expect_shown_whole(firmware(), "smallest size");
    EXPECT_LE(firmware().width(), firmware().minimumWidth() + 1);

    // A file with a short check afterwards, then the long one again.
    choose_file(sound_file("short"));
    expect_shown_whole(firmware(), "short check");
    choose_file(
        dir.filePath(QStringLiteral("a_firmware_file_with_a_long_name_from_the_build_"
                                    "server_v1.2.3_release_candidate.velkf")));
    expect_shown_whole(firmware(), "long check again");
}

// A file that is no Velk firmware file at all says so and how to make one,
// whatever its name; a damaged firmware file is not told to be packed.
TEST_F(PanelTest, AFileThatIsNoFirmwareFileSaysHowToMakeOne) {
    struct Case {
        const char* what;
        QString name;
        Bytes content;
        bool not_firmware;
    };
    Bytes raw_image(4096);
    // A Cortex-M image starts with its stack pointer: a size field far
    // beyond any image.
    raw_image[0] = 0x00;
    raw_image[1] = 0x50;
    raw_image[2] = 0x00;
    raw_image[3] = 0x20;
    Bytes damaged = pack_firmware(Bytes(4096, 0x22));
    damaged[100] ^= 0x01;
    const std::vector<Case> cases = {
        {"a raw image named .velkf", QStringLiteral("raw.velkf"), raw_image, true},
        {"a raw image named .bin", QStringLiteral("app.bin"), raw_image, true},
        {"a text file", QStringLiteral("notes.txt"), Bytes(13, 'a'), true},
        {"a size field of 0", QStringLiteral("zero.velkf"),
         [] {
             Bytes file = pack_firmware(Bytes(64, 0x33));
             std::fill(file.begin(), file.begin() + 4, 0);
             return file;
         }(),
         true},
        {"a damaged firmware file", QStringLiteral("damaged.velkf"), damaged, false},
        {"a good one", QStringLiteral("good.velkf"), pack_firmware(Bytes(64, 0x44)), false},
    };
    connect_device();
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(c.content.data()),
                  static_cast<qint64>(c.content.size()));
        out.close();
        const FirmwareCheck check = check_firmware_file(path);
        EXPECT_EQ(check.not_firmware, c.not_firmware) << c.what;
        choose_file(path);
        const QString shown = firmware().check_label->text();
        EXPECT_EQ(shown.contains("This is not a Velk firmware file."), c.not_firmware)
            << c.what << ": " << shown.toStdString();
        EXPECT_EQ(shown.contains("velk pack IMAGE -o FILE.velkf"), c.not_firmware)
            << c.what << ": " << shown.toStdString();
    }
    EXPECT_TRUE(firmware().check_label->text().endsWith(
        "The file passes the check and is ready to upload."))
        << firmware().check_label->text().toStdString();
    // A file that is not there is not said to be of the wrong kind.
    EXPECT_FALSE(check_firmware_file(dir.filePath("missing.velkf")).not_firmware);
}

// Escape closes the firmware window, as it closes a dialog; an upload under
// way goes on.
TEST_F(PanelTest, EscapeClosesTheFirmwareWindow) {
    connect_device();
    choose_file(sound_file("fw"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&firmware()));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    QTest::keyClick(&firmware(), Qt::Key_Escape);
    EXPECT_FALSE(firmware().isVisible());
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("fw"))}));
    // Another key does not.
    choose_file(sound_file("fw"));
    QTest::keyClick(&firmware(), Qt::Key_A);
    EXPECT_TRUE(firmware().isVisible());
}

// The firmware window picks another file itself; a cancelled choice there
// changes nothing either.
TEST_F(PanelTest, TheFirmwareWindowChoosesAnotherFileItself) {
    connect_device();
    choose_file(sound_file("first"));
    ASSERT_TRUE(firmware().choose_button->isVisible());
    dialogs->next_file = QString();
    QTest::mouseClick(firmware().choose_button, Qt::LeftButton);
    ASSERT_EQ(dialogs->file_requests.size(), 2U);
    EXPECT_EQ(dialogs->file_requests[1].parent, &firmware());
    EXPECT_EQ(firmware().firmware_label->text(), sound_file("first"));

    dialogs->next_file = sound_file("second");
    QTest::mouseClick(firmware().choose_button, Qt::LeftButton);
    EXPECT_EQ(firmware().firmware_label->text(), sound_file("second"));
    EXPECT_EQ(firmware().path_to_firmware, sound_file("second"));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("second"))}));
}

// Before any file is chosen the dialog opens in the folder it was given (the
// demo's sample file's), afterwards beside the last file.
TEST_F(PanelTest, TheFileDialogStartsInTheGivenFolderUntilAFileIsChosen) {
    connect_device();
    QTemporaryDir samples;
    firmware().set_start_folder(samples.path());
    choose_file(QString());
    ASSERT_EQ(dialogs->file_requests.size(), 1U);
    EXPECT_EQ(dialogs->file_requests[0].dir, samples.path());
    choose_file(sound_file("fw"));
    choose_file(QString());
    ASSERT_EQ(dialogs->file_requests.size(), 3U);
    EXPECT_EQ(dialogs->file_requests[2].dir, QFileInfo(sound_file("fw")).absolutePath());
}

// The file dialog opens beside the last file chosen.
TEST_F(PanelTest, TheFileDialogStartsBesideTheLastFile) {
    connect_device();
    choose_file(sound_file("fw"));
    // Cancelled at once: the request is recorded all the same, and its starting folder is what
    // counts here.
    choose_file(QString());
    ASSERT_EQ(dialogs->file_requests.size(), 2U);
    EXPECT_EQ(dialogs->file_requests[1].dir, QFileInfo(sound_file("fw")).absolutePath());
}

TEST_F(PanelTest, ASecondChoiceDuringAnUploadQueuesASecondUpload) {
    connect_device();
    choose_file(sound_file("a"));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    choose_file(sound_file("b"));
    // A new choice enables the button again although the first upload is still waiting. The queue
    // then keeps both, in the order of the clicks.
    EXPECT_TRUE(firmware().firmware_button->isEnabled());
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("a")),
                        QueuedCommand::update_firmware(sound_file("b"))}));
}

// The upload does not wait for a device: the worker starts it after the next
// connection.
TEST_F(PanelTest, UploadCanBeQueuedWithoutDevice) {
    dialogs->next_file = sound_file("fw");
    // Called directly, because without a device the panel's own button is disabled and
    // choose_file() would have no effect.
    firmware().activate();
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    EXPECT_EQ(worker.pending_commands(),
              (Commands{QueuedCommand::update_firmware(sound_file("fw"))}));
}

TEST_F(PanelTest, ProgressMovesLabelAndBarEvenWhileHidden) {
    // The value falls back between stages, from 33 to 0 and from 61 to 0, so the bar has to follow
    // downwards too and not keep its highest value.
    const std::vector<std::pair<QString, int>> steps = {
        {"Activate Bootloader...", 0}, {"Activate Bootloader...", 33}, {"Erase memory...", 0},
        {"Write firmware...", 61},     {"Check firmware...", 0},       {"Upload done", 100},
    };
    ASSERT_FALSE(firmware().isVisible());
    for (const auto& [text, percent] : steps) {
        Q_EMIT signals()->upload_firmware_progress(text, percent);
        EXPECT_EQ(firmware().progress_label->text(), text);
        EXPECT_EQ(firmware().progress_widget->value(), percent) << text.toStdString();
    }
}

TEST_F(PanelTest, UploadDoneLeavesTheButtonDisabled) {
    connect_device();
    choose_file(sound_file("fw"));
    QTest::mouseClick(firmware().firmware_button, Qt::LeftButton);
    Q_EMIT signals()->upload_firmware_progress(QStringLiteral("Upload done"), 100);
    // This signal does not bring the button back. It is upload_firmware_result that does, as the
    // test of the endings shows, so emitting only this one must leave the finished upload on show.
    Q_EMIT signals()->upload_firmware_done();
    EXPECT_FALSE(firmware().firmware_button->isEnabled());
    EXPECT_EQ(firmware().progress_widget->value(), 100);
    EXPECT_EQ(firmware().progress_label->text(), "Upload done");
    EXPECT_TRUE(firmware().isVisible());
}

}  // namespace
