// The main window with no device attached: its make-up, and that closing it
// ends the worker (and with it the program) promptly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QTest>
#include <QTimer>

#include <memory>

#include "app/main_window.h"
#include "connect/interfaces/common.h"
#include "recording_dialogs.h"
#include "support/signal_recorder.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::RecordingDialogs;
using velk::testing::wait_until;

namespace {

std::unique_ptr<VelkConnect> no_ports() {
    return std::make_unique<VelkConnect>("plain_serial", fixed_ports({}));
}

TEST(MainWindowTest, TitledWindowWithThePanelAsItsOnlyContent) {
    MainWindow window(no_ports(), std::make_shared<RecordingDialogs>());
    EXPECT_EQ(window.windowTitle(), "Velk App");
    QWidget* central = window.centralWidget();
    ASSERT_NE(central, nullptr);
    EXPECT_STREQ(central->metaObject()->className(), "QWidget");
    auto* layout = qobject_cast<QHBoxLayout*>(central->layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 1);
    EXPECT_EQ(layout->itemAt(0)->widget(), window.device_widget);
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

}  // namespace
