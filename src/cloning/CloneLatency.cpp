#include "CloneLatency.h"

std::optional<CloneLatency> CloneLatency::fromRawValue(const QString& rawValue) {
    for (CloneLatency latency : allCases()) {
        if (latency.rawValue() == rawValue) return latency;
    }
    return std::nullopt;
}

QString CloneLatency::rawValue() const {
    switch (m_value) {
    case fastest: return QStringLiteral("fastest");
    case balanced: return QStringLiteral("balanced");
    case clearest: return QStringLiteral("clearest");
    }
    return {};
}

QString CloneLatency::title() const {
    switch (m_value) {
    case fastest: return QStringLiteral("Fastest");
    case balanced: return QStringLiteral("Balanced");
    case clearest: return QStringLiteral("Clearest");
    }
    return {};
}

QString CloneLatency::delay() const {
    switch (m_value) {
    case fastest: return QStringLiteral("~0.3 s");
    case balanced: return QStringLiteral("~0.4 s");
    case clearest: return QStringLiteral("~0.6 s");
    }
    return {};
}
