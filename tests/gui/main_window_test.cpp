// The main window with no device attached: its make-up, and that closing it
// ends the worker (and with it the program) promptly.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <QLabel>

#include <functional>
#include <memory>
#include <vector>

#include "app/front_windows.h"
#include "app/main_window.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/common.h"
#include "recording_dialogs.h"
#include "support/signal_recorder.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::RecordingDialogs;
using velk::testing::wait_until;

namespace {

std::unique_ptr<VelkConnect> no_ports() {
    return std::make_unique<VelkConnect>(AdapterKind::PlainSerial, fixed_ports({}));
}

// The device chooser sits above the panel and shows only with several
// devices attached, so without them the panel is all there is to see.
TEST(MainWindowTest, TitledWindowWithThePanelAsItsOnlyVisibleContent) {
    MainWindow window(no_ports(), std::make_shared<RecordingDialogs>());
    window.show();
    EXPECT_EQ(window.windowTitle(), "Velk App");
    QWidget* central = window.centralWidget();
    ASSERT_NE(central, nullptr);
    EXPECT_STREQ(central->metaObject()->className(), "QWidget");
    auto* layout = qobject_cast<QVBoxLayout*>(central->layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), window.device_chooser);
    EXPECT_FALSE(window.device_chooser->isVisible());
    EXPECT_EQ(layout->itemAt(1)->widget(), window.device_widget);
    EXPECT_TRUE(window.device_widget->isVisible());
    EXPECT_EQ(&window.device_widget->worker, window.device_worker.get());
    EXPECT_NE(window.threadpool.get(), QThreadPool::globalInstance());
    EXPECT_FALSE(window.device_worker->autoDelete());
}

// As velk_app starts: the default adapter and the host's real port list.
TEST(MainWindowTest, WithoutDeviceWaitsAndClosingEndsTheWorker) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    DeviceWidget& panel = *window.device_widget;
    ASSERT_TRUE(wait_until([&] { return panel.status_label->text() == "Wait for device..."; }, 5s));
    EXPECT_EQ(panel.name_label->text(), "n/a");
    EXPECT_FALSE(panel.reset_button->isEnabled());
    EXPECT_EQ(window.threadpool->activeThreadCount(), 1);

    window.close();
    EXPECT_FALSE(window.isVisible());
    // run() has returned once the pool has nothing left to run.
    EXPECT_TRUE(window.threadpool->waitForDone(5000));
    EXPECT_EQ(window.threadpool->activeThreadCount(), 0);
}

// "Station mode..." asks for the station while the window is still shown (so
// the program does not end with its last window), then closes the window and
// ends its worker, which would otherwise hold the units' ports.
TEST(MainWindowTest, StationModeAsksForTheStationAndLetsGoOfTheDevice) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    MainWindow window(no_ports(), dialogs);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(window.station_action, nullptr);
    EXPECT_EQ(window.station_action->text(), QStringLiteral("&Station mode..."));
    std::vector<bool> visible_when_asked;
    QObject::connect(&window, &MainWindow::station_requested, &window,
                     [&] { visible_when_asked.push_back(window.isVisible()); });

    // Asked first: "No" leaves the window as it was.
    dialogs->answer = false;
    window.station_action->trigger();
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages[0].kind, "question");
    EXPECT_EQ(dialogs->messages[0].parent, &window);
    EXPECT_TRUE(visible_when_asked.empty());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.threadpool->activeThreadCount(), 1) << "the worker goes on";

    dialogs->answer = true;
    window.station_action->trigger();
    EXPECT_EQ(dialogs->messages.size(), 2U);
    EXPECT_EQ(visible_when_asked, std::vector<bool>{true});
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.threadpool->waitForDone(5000));
}

// Help > About names the program's version and where its log goes; Quit
// closes the window, and with it the worker.
TEST(MainWindowTest, HelpTellsTheVersionAndTheLogFileAndQuitCloses) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    MainWindow window(no_ports(), dialogs);
    window.set_log_file(QStringLiteral("/work/velk_app.log"));
    window.show();
    ASSERT_NE(window.about_action, nullptr);
    ASSERT_NE(window.quit_action, nullptr);
    window.about_action->trigger();
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages[0].kind, "information");
    EXPECT_EQ(dialogs->messages[0].parent, &window);
    EXPECT_TRUE(dialogs->messages[0].text.startsWith(QStringLiteral("Velk App " VELK_VERSION "\n")))
        << dialogs->messages[0].text.toStdString();
    EXPECT_TRUE(dialogs->messages[0].text.endsWith(QStringLiteral("Log file: /work/velk_app.log")))
        << dialogs->messages[0].text.toStdString();

    // Without a log file, it says where the log goes instead.
    window.set_log_file(QString());
    EXPECT_FALSE(window.about_text().contains(QStringLiteral("Log file:")));
    EXPECT_TRUE(window.about_text().contains(QStringLiteral("standard error")));

    window.quit_action->trigger();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.threadpool->waitForDone(5000));
}

// Whatever the values say, the window keeps its width, and each value is
// shown whole: long ones wrap within their column.
TEST(MainWindowTest, TheWindowKeepsItsWidthAsTheValuesChange) {
    MainWindow window(no_ports(), std::make_shared<RecordingDialogs>());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    DeviceWidget& panel = *window.device_widget;
    DeviceWorkerSignals* signals = window.device_worker->signals();
    const auto settled = [&] {
        for (int i = 0; i < 3; ++i) {
            QApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    };
    settled();
    const int width = window.width();
    const QString long_path =
        QStringLiteral("/dev/serial/by-id/usb-Velk_Velk_Tank_0123456789ABCDEF01234567-if00");
    const std::vector<std::function<void()>> changes = {
        [&] {
            Q_EMIT signals->status(
                QStringLiteral(
                    "Cannot open the device's port: %1 is held by minicom (pid 4242); close it, or "
                    "unplug the device and plug it in again")
                    .arg(long_path));
        },
        [&] { Q_EMIT signals->connected_port(long_path); },
        [&] {
            DeviceInfo info;
            info.insert(QStringLiteral("name"), QStringLiteral("Velk Tank with a long given name"));
            info.insert(QStringLiteral("uid"), QStringLiteral("0123456789abcdef01234567"));
            info.insert(QStringLiteral("soft_version"), QStringLiteral("10.20.30"));
            info.insert(QStringLiteral("hard_version"), QStringLiteral("5.1.0.10"));
            Q_EMIT signals->info(info);
        },
        [&] { Q_EMIT signals->connected(); },
        [&] { Q_EMIT signals->status(QStringLiteral("Connected")); },
        [&] { Q_EMIT signals->disconnected(); },
        [&] { Q_EMIT signals->status(QStringLiteral("Wait for device...")); },
    };
    for (std::size_t step = 0; step < changes.size(); ++step) {
        changes[step]();
        settled();
        EXPECT_EQ(window.width(), width) << "after change " << step;
        for (QLabel* value : {panel.status_label, panel.name_label, panel.soft_version_label,
                              panel.hard_version_label, panel.port_label, panel.uid_label}) {
            EXPECT_GE(value->height(), value->heightForWidth(value->width()))
                << "after change " << step << ": " << value->text().toStdString();
            EXPECT_LE(value->mapTo(&window, QPoint(value->width(), 0)).x(), window.width())
                << "after change " << step << ": " << value->text().toStdString();
        }
    }
    EXPECT_EQ(panel.uid_label->text(), QStringLiteral("n/a"));
}

// The program's two faces: the service window asks before it makes way for
// the station, and the station's set-up leads back to a new service window.
TEST(FrontWindowsTest, TheServiceWindowAndTheStationLeadToEachOther) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    QTemporaryDir dir;
    FrontWindows::Setup setup;
    setup.serial_class = AdapterKind::PlainSerial;
    setup.candidates = fixed_ports({});
    setup.make_link = [] { return no_ports(); };
    setup.record_file = dir.filePath(QStringLiteral("record.jsonl"));
    setup.start_folder = dir.path();
    setup.title_suffix = QStringLiteral(" (test)");
    setup.dialogs = dialogs;
    FrontWindows windows(std::move(setup));
    windows.show_service();
    QPointer<MainWindow> first = windows.service();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Velk App (test)"));
    // The file dialogs open in the folder given (the demo's sample file's).
    first->device_widget->firmware_window->activate();
    ASSERT_EQ(dialogs->file_requests.size(), 1U);
    EXPECT_EQ(dialogs->file_requests[0].dir, dir.path());

    dialogs->answer = true;
    first->station_action->trigger();
    ASSERT_EQ(dialogs->messages.size(), 1U);
    EXPECT_EQ(dialogs->messages[0].kind, "question");
    ASSERT_NE(windows.station(), nullptr);
    EXPECT_TRUE(windows.station()->isVisible());
    EXPECT_EQ(windows.station()->windowTitle(), QStringLiteral("Velk Station (test)"));
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(first->threadpool->waitForDone(5000)) << "its worker let go of the device";

    QTest::mouseClick(windows.station()->choose_button(StationWindow::Slot::Every), Qt::LeftButton);
    ASSERT_EQ(dialogs->file_requests.size(), 2U);
    EXPECT_EQ(dialogs->file_requests[1].dir, dir.path());
    ASSERT_TRUE(windows.station()->service_button->isVisible());
    ASSERT_TRUE(windows.station()->service_button->isEnabled());
    QPointer<StationWindow> station = windows.station();
    QTest::mouseClick(station->service_button, Qt::LeftButton);
    ASSERT_NE(windows.service(), nullptr);
    EXPECT_TRUE(windows.service()->isVisible());
    EXPECT_EQ(windows.station(), nullptr);
    EXPECT_TRUE(first.isNull()) << "the closed window went before a new one took the device";
    ASSERT_TRUE(wait_until([&] { return station.isNull(); }, 5s));
    EXPECT_EQ(windows.service()->device_widget->firmware_window->worker.signals(),
              windows.service()->device_worker->signals());
}

// Destroying the window without closing it must not wait forever.
TEST(MainWindowTest, DestroyingAnOpenWindowStopsTheWorker) {
    auto window = std::make_unique<MainWindow>(no_ports(), std::make_shared<RecordingDialogs>());
    window->show();
    DeviceWidget& panel = *window->device_widget;
    ASSERT_TRUE(wait_until([&] { return panel.status_label->text() == "Wait for device..."; }, 5s));
    // A hang here is the failure; ctest's timeout reports it.
    window.reset();
}

// Closing the main window closes the firmware window too, so the program
// ends instead of living on with a stopped worker.
TEST(MainWindowTest, ClosingTheMainWindowClosesTheFirmwareWindowAndEndsTheLoop) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    dialogs->next_file = QStringLiteral("/data/fw.velkf");
    MainWindow window(no_ports(), dialogs);
    window.show();
    FirmwareWidget& firmware = *window.device_widget->firmware_window;
    firmware.activate();
    ASSERT_TRUE(firmware.isVisible());

    QTimer::singleShot(0, &window, [&] { window.close(); });
    // Ends a loop that would never end by itself.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(1); });
    guard.start(20000);

    EXPECT_EQ(QApplication::exec(), 0) << "the event loop went on after the main window closed";
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(firmware.isVisible());
    EXPECT_TRUE(window.threadpool->waitForDone(5000));
}

// What became of a drag: whether the window took it on entering and on the drop.
struct Drop {
    bool entered;
    bool dropped;
};

Drop drag_and_drop(QWidget& target, const QMimeData& mime) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(&target, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.ignore();
    QApplication::sendEvent(&target, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

QString write_file(const QTemporaryDir& dir, const QString& name, const Bytes& content) {
    const QString path = dir.filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<qint64>(content.size()));
    return path;
}

// A firmware file dropped on the main window opens the firmware window with
// it, its check on show; no file dialog stands in the way.
TEST(MainWindowTest, DroppedFirmwareFileOpensTheFirmwareWindow) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = write_file(dir, "fw.VELKF", pack_firmware(Bytes(512, 0x42)));
    auto dialogs = std::make_shared<RecordingDialogs>();
    MainWindow window(no_ports(), dialogs);
    window.show();
    EXPECT_TRUE(window.acceptDrops());
    FirmwareWidget& firmware = *window.device_widget->firmware_window;

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const Drop drop = drag_and_drop(window, mime);
    EXPECT_TRUE(drop.entered);
    EXPECT_TRUE(drop.dropped);
    EXPECT_TRUE(firmware.isVisible());
    EXPECT_EQ(firmware.path_to_firmware, path);
    EXPECT_EQ(firmware.firmware_label->text(), path);
    EXPECT_TRUE(firmware.check_label->text().contains("32 blocks"))
        << firmware.check_label->text().toStdString();
    EXPECT_TRUE(firmware.firmware_button->isEnabled());
    EXPECT_TRUE(dialogs->file_requests.empty());
}

// Anything else is not taken: the firmware window stays as it was.
TEST(MainWindowTest, DropOfAnythingElseIsRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = write_file(dir, "image.bin", Bytes(512, 0x42));
    const QString first = write_file(dir, "a.velkf", pack_firmware(Bytes(512, 0x42)));
    const QString second = write_file(dir, "b.velkf", pack_firmware(Bytes(512, 0x43)));
    struct Case {
        const char* what;
        QList<QUrl> urls;
        QString text;
    };
    const std::vector<Case> cases = {
        {"a file of another kind", {QUrl::fromLocalFile(image)}, {}},
        {"two firmware files", {QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)}, {}},
        {"a firmware file on the web", {QUrl("https://example.com/fw.velkf")}, {}},
        {"text naming a firmware file", {}, first},
        {"nothing", {}, {}},
    };
    MainWindow window(no_ports(), std::make_shared<RecordingDialogs>());
    window.show();
    FirmwareWidget& firmware = *window.device_widget->firmware_window;
    for (const auto& c : cases) {
        QMimeData mime;
        if (!c.urls.isEmpty()) {
            mime.setUrls(c.urls);
        }
        if (!c.text.isEmpty()) {
            mime.setText(c.text);
        }
        const Drop drop = drag_and_drop(window, mime);
        EXPECT_FALSE(drop.entered) << c.what;
        EXPECT_FALSE(drop.dropped) << c.what;
        EXPECT_FALSE(firmware.isVisible()) << c.what;
        EXPECT_FALSE(firmware.path_to_firmware.has_value()) << c.what;
    }
}

}  // namespace
