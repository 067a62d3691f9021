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
      m_clock(clock ? std::move(clock) : Clock(steadySeconds)),
      m_lastPublish(-std::numeric_limits<double>::infinity()) {}

void LevelMonitor::update(float level) {
    if (level > m_smoothed) {
        m_smoothed = level;
    } else {
        m_smoothed = 0.15f * level + 0.85f * m_smoothed;
    }
    const double now = m_clock();
    if (now - m_lastPublish >= kPublishInterval &&
        std::fabs(m_smoothed - m_value) > kPublishThreshold) {
        m_lastPublish = now;
        setValue(m_smoothed);
    }
}

void LevelMonitor::reset() {
    m_smoothed = 0;
    if (m_value != 0) setValue(0);
}

void LevelMonitor::setValue(float value) {
    m_value = value;
    emit valueChanged(m_value);
}
