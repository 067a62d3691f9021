#pragma once

#include <QScrollArea>

// The vertical scroll view of a page (the voice editor, the cloned-voice page). It scrolls
// only up and down, so it asks its container for at least the width its content needs: the
// window's split view then narrows the sidebar (down to its own minimum) before the page's
// right edge is cut off.
class PageScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit PageScrollArea(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Lets a value control (slider, menu) inside a scrolling page take the mouse wheel only while
// it has the keyboard focus; otherwise the wheel scrolls the page, so scrolling past a
// control never changes what it edits. The wheel no longer gives the control the focus.
void takeWheelOnlyWithFocus(QWidget* control);
