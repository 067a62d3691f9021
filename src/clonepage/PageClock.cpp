/*
 * Supplies the page's real clock, shared by all callers of system(): time comes from an elapsed
 * timer, and each wait is a single-shot QTimer handed to the caller.
 */
#include "PageClock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace {

class SystemClock : public PageClock {
public:
    SystemClock() { started_.start(); }
    double now() const override { return double(started_.nsecsElapsed()) / 1e9; }
    // The timer has no parent, so the returned handle is its sole owner: dropping the result
    // cancels the wait at once.
    std::unique_ptr<QObject> after(double seconds, QObject* context, std::function<void()> fn) override {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QPointer<QObject> guard = context;
        QObject::connect(timer.get(), &QTimer::timeout, context, [guard, fn = std::move(fn)] {
            if (guard && fn) fn();
        });
        // Rounds to whole milliseconds, so 0.0004 s becomes 0 and fires on the next pass of the
        // event loop.
        timer->start(int(std::lround(seconds * 1000)));
        return timer;
    }

private:
    QElapsedTimer started_;  // monotonic
};

}  // namespace

PageClock& PageClock::system() {
    static SystemClock clock;
    return clock;
}
