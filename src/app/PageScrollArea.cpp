/*
 * Makes a page claim the width its content needs, and keeps the wheel from unfocused controls.
 * Both rest on event filters: QScrollArea installs itself on its content widget, and a WheelGuard
 * sits on each control as its child.
 */
#include "PageScrollArea.h"

#include <QEvent>
#include <QScrollBar>

PageScrollArea::PageScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QSize PageScrollArea::minimumSizeHint() const {
    QSize size = QScrollArea::minimumSizeHint();
    if (QWidget* content = widget()) {
        const int frame = 2 * frameWidth();
        // Reserved even while the bar is hidden, so its appearing does not cut into the content.
        const int bar = verticalScrollBar()->sizeHint().width();
        size.setWidth(std::max(size.width(), content->minimumSizeHint().width() + bar + frame));
    }
    return size;
}

bool PageScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // A content that needs another width tells the split view.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

namespace {

class WheelGuard : public QObject {
public:
    explicit WheelGuard(QWidget* control) : QObject(control), control_(control) {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == control_ && event->type() == QEvent::Wheel && !control_->hasFocus()) {
            // Not taken here: the event goes on to the parents, up to the page's scroll view.
            event->ignore();
            return true;
        }
        return false;
    }

private:
    QWidget* control_;
};

}  // namespace

void takeWheelOnlyWithFocus(QWidget* control) {
    // WheelFocus is StrongFocus plus one bit, and only that bit is tested, so a control with a
    // weaker policy, such as no focus, keeps it.
    if (control->focusPolicy() & Qt::WheelFocus & ~Qt::StrongFocus) control->setFocusPolicy(Qt::StrongFocus);
    new WheelGuard(control);
}
