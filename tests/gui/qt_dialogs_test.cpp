// Qt's own dialogs as the front end opens them: a timer looks at the modal
// dialog from inside its event loop, records it, and answers it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "app/device_widget.h"

using namespace velk;

namespace {

// Calls `answer` with the first visible window of type T once it is open.
template <typename T>
void answer_modal(const std::function<void(T*)>& answer) {
    // The dialog call blocks in its own event loop after this function has returned, so the timer
    // lives on the heap and frees itself once it has found its dialog.
    auto* timer = new QTimer;
    // Both captures are copies: the caller's `answer` may be a temporary that is gone when the
    // first tick comes.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<T*>(window);
            if (dialog != nullptr && dialog->isVisible()) {
                // Stopped before the answer runs, so an event loop inside the answer cannot tick
                // again. deleteLater() waits until this handler has returned; a plain delete would
                // destroy the sender in the middle of its own signal.
                timer->stop();
                timer->deleteLater();
                answer(dialog);
                return;
            }
        }
    });
    // Repeats every 10 ms, as early ticks may come before the dialog is visible.
    timer->start(10);
}

// A copy of the box's properties taken while it is open, for checking after the call returns. The
// defaults for format and icon differ from the expected values, so a field left unfilled fails its
// check.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool modal = false;
    QWidget* parent = nullptr;
};

// Call this before opening the box, since the opening call blocks. `seen` is held by reference and
// must outlive the dialog.
void record_and_close(SeenBox& seen) {
    answer_modal<QMessageBox>([&seen](QMessageBox* box) {
        seen.seen = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.format = box->textFormat();
        seen.icon = box->icon();
        // isModal() reports the property; activeModalWidget() shows that this box is the one
        // blocking input.
        seen.modal = box->isModal() && QApplication::activeModalWidget() == box;
        seen.parent = box->parentWidget();
        // Ends the box's event loop, which lets the blocked call in the test return.
        box->accept();
    });
}

TEST(QtDialogsTest, MessageBoxesAreModalPlainTextWithTheirIcon) {
    struct Case {
        const char* what;
        std::function<void(QtDialogs&, QWidget*, const QString&, const QString&)> open;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {
        {"critical",
         [](QtDialogs& d, QWidget* p, const QString& t, const QString& x) { d.critical(p, t, x); },
         QMessageBox::Critical},
        {"information",
         [](QtDialogs& d, QWidget* p, const QString& t, const QString& x) {
             d.information(p, t, x);
         },
         QMessageBox::Information},
    };
    QWidget parent;
    parent.show();
    for (const auto& c : cases) {
        QtDialogs dialogs;
        SeenBox seen;
        record_and_close(seen);
        // Markup on purpose: under Qt::AutoText this string would be shown as rich text, with the
        // tags swallowed.
        const QString text = QStringLiteral("<b>Velk</b> & <i>Tank</i>");
        c.open(dialogs, &parent, QStringLiteral("Title"), text);
        ASSERT_TRUE(seen.seen) << c.what;
        EXPECT_EQ(seen.title, "Title") << c.what;
        EXPECT_EQ(seen.text, text) << c.what;
        EXPECT_EQ(seen.format, Qt::PlainText) << c.what;
        EXPECT_EQ(seen.icon, c.icon) << c.what;
        EXPECT_TRUE(seen.modal) << c.what;
        EXPECT_EQ(seen.parent, &parent) << c.what;
    }
}

TEST(QtDialogsTest, FileDialogIsQtsOwnAndReturnsTheChosenFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fw.velkf"));
    {
        // The inner scope closes the file before the dialog opens; ExistingFile mode accepts a
        // name that exists on disk.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    QWidget parent;
    bool seen = false;
    answer_modal<QFileDialog>([&](QFileDialog* dialog) {
        seen = true;
        EXPECT_EQ(dialog->windowTitle(), "Load Firmware");
        EXPECT_EQ(dialog->nameFilters(), QStringList{"VELKF File (*.velkf)"});
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(dialog->parentWidget(), &parent);
        // The dialog was opened on "~/", so it is moved to the temporary folder before the file is
        // selected.
        dialog->setDirectory(dir.path());
        dialog->selectFile(path);
        // QFileDialog's accept() is protected; it checks the selection as a
        // click on "Open" does.
        static_cast<QDialog*>(dialog)->accept();
    });
    QtDialogs dialogs;
    const QString chosen =
        dialogs.get_open_file_name(&parent, QStringLiteral("Load Firmware"), QStringLiteral("~/"),
                                   QStringLiteral("VELKF File (*.velkf)"));
    EXPECT_TRUE(seen);
    EXPECT_EQ(chosen, path);
}

// "~/" means the home folder, which Qt's own dialog would not see; the
// cancelled dialog returns nothing.
TEST(QtDialogsTest, FileDialogStartsAtHomeAndCancelReturnsNothing) {
    bool seen = false;
    answer_modal<QFileDialog>([&](QFileDialog* dialog) {
        seen = true;
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
        dialog->reject();
    });
    QtDialogs dialogs;
    const QString chosen =
        dialogs.get_open_file_name(nullptr, QStringLiteral("Load Firmware"), QStringLiteral("~/"),
                                   QStringLiteral("VELKF File (*.velkf)"));
    // An empty result alone would also fit a dialog that did not open, so the visit is checked
    // too.
    EXPECT_TRUE(seen);
    EXPECT_TRUE(chosen.isEmpty());
}

}  // namespace
