// A plain-text label whose text wraps and that asks, at every width it is
// given, for the height its wrapped lines need: inside a window's layout it
// grows the window downwards instead of clipping its first and last lines.
#pragma once

#include <QLabel>
#include <QResizeEvent>

namespace velk {

class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent = nullptr) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }

    // Use this, not setText(): a new text at the same width needs a new
    // height too.
    void set_text(const QString& text) {
        setText(text);
        fit(width());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit(event->size().width());
    }

private:
    // The width decides the height; a taller minimum does not change the
    // width, so the layout settles at once.
    void fit(int width) {
        const int needed = text().isEmpty() || width <= 0 ? 0 : heightForWidth(width);
        if (needed != minimumHeight()) {
            setMinimumHeight(needed);
        }
    }
};

}  // namespace velk
