/*
 * Draws a level that glides to each value the meter reports. A valueChanged signal reaches
 * follow(), which restarts the animation; each animation step stores shown_ and asks for a
 * repaint, and paintEvent draws from shown_ alone.
 */
#include "LevelBar.h"

#include "engine/LevelMonitor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

LevelBar::LevelBar(LevelMonitor* meter, QWidget* parent) : QWidget(parent), meter_(meter) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_.setDuration(80);
    animation_.setEasingCurve(QEasingCurve::Linear);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
    // Without a meter nothing is connected and the bar stays at 0; with one it starts at the
    // current value, with no animation.
    if (meter) {
        shown_ = std::clamp<double>(meter->value(), 0, 1);
        connect(meter, &LevelMonitor::valueChanged, this, &LevelBar::follow);
    }
}

// Starts from the width now on screen, so a value that arrives halfway through a move bends the
// motion instead of making it jump.
void LevelBar::follow(float value) {
    animation_.stop();
    animation_.setStartValue(shown_);
    animation_.setEndValue(std::clamp<double>(value, 0, 1));
    animation_.start();
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, width(), height());
    const double r = height() / 2.0;
    QColor faint = palette().color(QPalette::PlaceholderText);
    faint.setAlphaF(0.18);
    QPainterPath t;
    t.addRoundedRect(track, r, r);
    p.fillPath(t, faint);
    const double w = width() * shown_;
    if (w <= 0) return;
    // The gradient spans the whole widget, not the fill, so a colour belongs to a position: at 0.5
    // the fill ends in yellow and shows no orange.
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0, QColor(52, 199, 89));
    g.setColorAt(0.5, QColor(255, 204, 0));
    g.setColorAt(1, QColor(255, 149, 0));
    QPainterPath fill;
    fill.addRoundedRect(QRectF(0, 0, w, height()), r, r);
    p.fillPath(fill, g);
}
