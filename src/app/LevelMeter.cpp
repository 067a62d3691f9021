/*
 * Draws a bar whose width follows a monitor's value. `targetFraction` says where the bar should
 * be, `shown_` is what gets painted, and `follow` brings the second to the first, either at once
 * or through the animation, whose steps write `shown_` and ask for a repaint.
 */
#include "LevelMeter.h"

#include "engine/LevelMonitor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

LevelMeter::LevelMeter(LevelMonitor* meter, bool active, QWidget* parent)
    : QWidget(parent), meter_(meter), active_(active), animation_(new QVariantAnimation(this)) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Level"));
    animation_->setDuration(kAnimationMs);
    animation_->setEasingCurve(QEasingCurve::Linear);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
    if (meter_) connect(meter_, &LevelMonitor::valueChanged, this, [this] { follow(true); });
    follow(false);
}

// An inactive meter, or one whose monitor is gone, aims at 0; values outside 0 to 1 are clamped,
// so the bar never exceeds the track.
double LevelMeter::targetFraction() const {
    if (!active_ || !meter_) return 0;
    return std::clamp(double(meter_->value()), 0.0, 1.0);
}

void LevelMeter::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    follow(false);
}

void LevelMeter::follow(bool animate) {
    const double target = targetFraction();
    // Stopping first lets the new glide start from what is drawn now: a glide from 0.2 to 0.8
    // interrupted at 0.5 by a target of 0.1 continues from 0.5 down to 0.1.
    animation_->stop();
    // A hidden meter jumps to the target, as there is no glide to see.
    if (!animate || !isVisible()) {
        shown_ = target;
        update();
        return;
    }
    animation_->setStartValue(shown_);
    animation_->setEndValue(target);
    animation_->start();
}

int LevelMeter::fillWidth() const { return int(std::lround(width() * shown_)); }

QSize LevelMeter::sizeHint() const { return {200, kHeight}; }
QSize LevelMeter::minimumSizeHint() const { return {40, kHeight}; }

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    const double radius = height() / 2.0;
    QColor trackColor = palette().color(QPalette::WindowText);
    trackColor.setAlphaF(0.12);
    p.setBrush(trackColor);
    p.drawRoundedRect(track, radius, radius);
    const double w = width() * shown_;
    if (w <= 0) return;
    // The gradient spans the filled part, not the track, so the right end is orange at every
    // level.
    QLinearGradient gradient(0, 0, w, 0);
    gradient.setColorAt(0.0, QColor(0x34, 0xc7, 0x59));
    gradient.setColorAt(0.5, QColor(0xff, 0xcc, 0x00));
    gradient.setColorAt(1.0, QColor(0xff, 0x95, 0x00));
    p.setBrush(gradient);
    // A fill narrower than the bar's height gets a smaller horizontal radius: 4 px wide and 8 px
    // high gives 2 across and 4 down.
    p.drawRoundedRect(QRectF(0, 0, std::max(w, 0.0), height()), std::min(radius, w / 2), radius);
}
