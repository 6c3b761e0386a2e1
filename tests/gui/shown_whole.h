// Measures that a window shows all it holds: every visible part lies inside
// it, and each wrapped text has the room its lines need at the width it has.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

#include <initializer_list>

namespace velk::testing {

inline void expect_shown_whole(QWidget& window, std::initializer_list<QLabel*> texts,
                               const char* where) {
    for (int i = 0; i < 3; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    const QRect inside = window.rect();
    for (QWidget* part : window.findChildren<QWidget*>()) {
        if (part->isVisible()) {
            EXPECT_TRUE(inside.contains(QRect(part->mapTo(&window, QPoint(0, 0)), part->size())))
                << where << ": " << part->metaObject()->className();
        }
    }
    for (QLabel* label : texts) {
        if (label->text().isEmpty() || !label->isVisible()) {
            continue;
        }
        const QRect room = label->contentsRect();
        const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                               Qt::TextWordWrap, label->text());
        EXPECT_GE(room.height(), needed.height()) << where << ": " << label->text().toStdString();
        EXPECT_LE(needed.width(), room.width()) << where << ": " << label->text().toStdString();
    }
}

}  // namespace velk::testing
