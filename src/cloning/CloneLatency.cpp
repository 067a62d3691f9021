/*
 * Looks up the texts of a latency choice in one table. value_ is the row index, so the rows must
 * keep the order of the values.
 */
#include "CloneLatency.h"

namespace {

struct Texts {
    const char* rawValue;
    const char* title;
    const char* delay;
};

// In case order.
constexpr Texts kTexts[] = {
    {"fastest", "Fastest", "~0.3 s"},
    {"balanced", "Balanced", "~0.4 s"},
    {"clearest", "Clearest", "~0.6 s"},
};

}  // namespace

// Compares the stored key exactly, including case: "fastest" matches, while the title "Fastest"
// gives nullopt.
std::optional<CloneLatency> CloneLatency::fromRawValue(const QString& rawValue) {
    for (CloneLatency latency : allCases()) {
        if (latency.rawValue() == rawValue) return latency;
    }
    return std::nullopt;
}

QString CloneLatency::rawValue() const { return QString::fromLatin1(kTexts[value_].rawValue); }

QString CloneLatency::title() const { return QString::fromLatin1(kTexts[value_].title); }

QString CloneLatency::delay() const { return QString::fromLatin1(kTexts[value_].delay); }
