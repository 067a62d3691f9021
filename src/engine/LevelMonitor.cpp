/*
 * Smooths incoming levels and passes them on through a time limit and a threshold.
 */
#include "LevelMonitor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace {

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr double kPublishInterval = 0.05;
constexpr float kPublishThreshold = 0.005f;

}  // namespace

LevelMonitor::LevelMonitor(QObject* parent) : LevelMonitor(Clock(steadySeconds), parent) {}

LevelMonitor::LevelMonitor(Clock clock, QObject* parent)
    : QObject(parent),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)),
      lastPublish_(-std::numeric_limits<double>::infinity()) {}

void LevelMonitor::update(float level) {
    if (level > smoothed_) {
        smoothed_ = level;
    } else {
        // After a peak of 1, silence gives 0.85, then 0.7225.
        smoothed_ = 0.15f * level + 0.85f * smoothed_;
    }
    const double now = clock_();
    // A change held back here isn't dropped: smoothed_ has already moved, and the next update
    // compares it with the last published value again.
    if (now - lastPublish_ >= kPublishInterval &&
        std::fabs(smoothed_ - value_) > kPublishThreshold) {
        lastPublish_ = now;
        setValue(smoothed_);
    }
}

void LevelMonitor::reset() {
    smoothed_ = 0;
    // Notifies only when something other than 0 was showing.
    if (value_ != 0) setValue(0);
}

void LevelMonitor::setValue(float value) {
    value_ = value;
    emit valueChanged(value_);
}
