/*
 * Fits the field's height to its wrapped text. Each text change and each resize leads to fit(),
 * which measures the text at the current viewport width, stores the line count and fixes the
 * height.
 */
#include "GrowingTextField.h"

#include <QFontMetrics>
#include <QScrollBar>

#include <algorithm>

GrowingTextField::GrowingTextField(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &GrowingTextField::fit);
    fit();
}

void GrowingTextField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    fit();
}

void GrowingTextField::fit() {
    const QFontMetrics fm(font());
    const int margin = int(document()->documentMargin());
    const int width = std::max(20, viewport()->width() - 2 * margin - 2);
    // Empty text is measured as one space, so the field keeps a full line's height.
    const QString text = toPlainText().isEmpty() ? QStringLiteral(" ") : toPlainText();
    const QRect bounds = fm.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, text);
    // Rounds up to whole lines: with a line spacing of 16, a measured height of 33 gives (33 + 15)
    // / 16 = 3.
    lines_ = std::clamp((bounds.height() + fm.lineSpacing() - 1) / fm.lineSpacing(), 1, 4);
    const int h = fm.lineSpacing() * lines_ + 2 * margin + frameWidth() * 2 + 2;
    // A changed height causes another resize event and so another fit(); the check leaves a height
    // that already matches alone.
    if (height() != h) setFixedHeight(h);
    // Up to four lines show whole; longer text scrolls inside the field.
    setVerticalScrollBarPolicy(lines_ >= 4 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}
