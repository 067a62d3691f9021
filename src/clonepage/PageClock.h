#pragma once

#include <QObject>

#include <functional>
#include <memory>

// The time the cloned-voice page reads and waits on: a continuous monotonic clock in seconds
// and one-shot waits on the main thread. Tests give the page a clock they step by hand.
class PageClock {
public:
    virtual ~PageClock() = default;
    // Seconds on a continuous clock (only differences mean anything).
    virtual double now() const = 0;
    // Runs `fn` on the main thread once `seconds` have passed, unless the returned handle was
    // deleted first (that cancels the wait) or `context` was destroyed.
    virtual std::unique_ptr<QObject> after(double seconds, QObject* context, std::function<void()> fn) = 0;

    // The steady clock and Qt's precise timers.
    static PageClock& system();
};
