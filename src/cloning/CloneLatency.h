#pragma once

#include <QString>

#include <array>
#include <optional>

// The live-cloning delay profiles, in the order the delay picker shows them. The raw value is
// what the worker receives as the stream's profile and what is stored under "cloneLatency".
// The profile changes nothing in this program's own buffers; only the worker uses it.
class CloneLatency {
public:
    enum Case { fastest, balanced, clearest };

    constexpr CloneLatency(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // One of "fastest", "balanced", "clearest" (exact case), else none.
    static std::optional<CloneLatency> fromRawValue(const QString& rawValue);
    static constexpr std::array<Case, 3> allCases() { return {fastest, balanced, clearest}; }

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;  // "Fastest", "Balanced", "Clearest"
    QString delay() const;  // "~0.3 s", "~0.4 s", "~0.6 s"

private:
    Case value_;
};
