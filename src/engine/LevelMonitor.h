#pragma once

#include <QObject>

#include <functional>

// The engine's level meter: a smoothed level from 0 to 1 that the level views draw. Levels
// come in on the main thread, one per audio buffer; they are smoothed with a fast attack and
// a slow release and published at most every 0.05 s, and only when the change exceeds 0.005.
class LevelMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(float value READ value NOTIFY valueChanged)

public:
    // Monotonic time in seconds.
    using Clock = std::function<double()>;

    explicit LevelMonitor(QObject* parent = nullptr);
    // With a clock of the caller's (tests step time by hand).
    explicit LevelMonitor(Clock clock, QObject* parent = nullptr);

    float value() const { return value_; }

    // Feeds one new level (0 to 1). Main thread only.
    void update(float level);

    // The engine's direct reset: drops the smoothed level and shows 0 at once, whatever the
    // rate limit; the time of the last publication is kept.
    void reset();

signals:
    void valueChanged(float value);

private:
    void setValue(float value);

    Clock clock_;
    float value_ = 0;
    float smoothed_ = 0;
    double lastPublish_;  // starts in the distant past
};
