#include "FloatSlider.h"

#include "PageScrollArea.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace {

// A thousandth of the range's decade, so ticks land on round numbers (0.01 st, 0.1 Hz, 10 Hz).
double tickFor(double range) {
    if (!(range > 0)) return 1;
    return std::pow(10.0, std::floor(std::log10(range))) / 1000.0;
}

}  // namespace

FloatSlider::FloatSlider(float minimum, float maximum, std::optional<float> step, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      tick_(tickFor(double(maximum) - double(minimum))),
      value_(minimum),
      slider_(new QSlider(Qt::Horizontal, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(slider_);
    const int ticks = int(std::lround((double(maximum) - double(minimum)) / tick_));
    slider_->setRange(0, ticks);
    // Arrow keys move by one step (or a hundredth of the range), page keys by a tenth.
    const int single = step ? std::max(1, int(std::lround(double(*step) / tick_))) : std::max(1, ticks / 100);
    slider_->setSingleStep(single);
    slider_->setPageStep(std::max(single, ticks / 10));
    slider_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(slider_);
    // Inside a scrolling page the wheel scrolls the page unless the slider has the focus.
    takeWheelOnlyWithFocus(slider_);
    connect(slider_, &QSlider::valueChanged, this, &FloatSlider::onSliderMoved);
}

float FloatSlider::snapped(float x, std::optional<float> step) {
    if (!step || *step <= 0) return x;
    // + 0 turns a negative zero (a small drag below zero) into zero, so it reads "+0.00".
    return *step * std::round(x / *step) + 0.0f;
}

float FloatSlider::valueAt(int position) const {
    return float(double(minimum_) + double(position) * tick_);
}

int FloatSlider::positionOf(float value) const {
    const long p = std::lround((double(value) - double(minimum_)) / tick_);
    return int(std::clamp<long>(p, slider_->minimum(), slider_->maximum()));
}

void FloatSlider::setValue(float value) {
    value_ = value;
    const int p = positionOf(value);
    if (slider_->value() != p) {
        const QSignalBlocker block(slider_);
        slider_->setValue(p);
    }
}

void FloatSlider::moveTo(float x) {
    const int p = positionOf(x);
    if (slider_->value() == p) {
        onSliderMoved(p);
    } else {
        slider_->setValue(p);  // reported through valueChanged
    }
}

void FloatSlider::onSliderMoved(int position) {
    const float v = snapped(valueAt(position), step_);
    value_ = v;
    emit valueEdited(v);
}
