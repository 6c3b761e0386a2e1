// Stands in for the file dialog and the message boxes: answers the file
// dialog with a prepared path and records every request, so tests drive the
// front end without a blocking dialog.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <ostream>
#include <vector>

#include "app/device_widget.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace velk::testing {

class RecordingDialogs : public Dialogs {
public:
    struct FileRequest {
        QPointer<QWidget> parent;
        QString caption;
        QString dir;
        QString filter;
    };
    struct Message {
        QString kind;  // "critical", "information" or "question"
        QPointer<QWidget> parent;
        QString title;
        QString text;
    };

    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override {
        file_requests.push_back({parent, caption, dir, filter});
        return next_file;
    }
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override {
        save_requests.push_back({parent, caption, dir, filter});
        return next_save_file;
    }
    bool question(QWidget* parent, const QString& title, const QString& text) override {
        messages.push_back({QStringLiteral("question"), parent, title, text});
        return answer;
    }
    void critical(QWidget* parent, const QString& title, const QString& text) override {
        messages.push_back({QStringLiteral("critical"), parent, title, text});
    }
    void information(QWidget* parent, const QString& title, const QString& text) override {
        messages.push_back({QStringLiteral("information"), parent, title, text});
    }

    bool has_message(const QString& kind, const QString& text) const {
        for (const auto& message : messages) {
            if (message.kind == kind && message.text == text) {
                return true;
            }
        }
        return false;
    }

    QString next_file;       // the file dialog's answer; empty means cancelled
    QString next_save_file;  // the save dialog's answer
    bool answer = false;     // to every question
    std::vector<FileRequest> file_requests;
    std::vector<FileRequest> save_requests;
    std::vector<Message> messages;
};

}  // namespace velk::testing
