/*
 * Turns callback times into a lag in frames and judges a window only when the first callback after
 * its end arrives, before that callback's own lag opens the next window.
 */
#include "OutputStallWatch.h"

#include <algorithm>
#include <cmath>

OutputStallWatch::OutputStallWatch(double sampleRate) : sampleRate_(sampleRate) {}

std::size_t OutputStallWatch::read(std::uint32_t frames, Clock::time_point now) {
    if (!started_) {
        started_ = true;
        start_ = now;
        windowEnd_ = kWindowSeconds;
    }
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::size_t behind = 0;
    if (elapsed >= windowEnd_) {
        if (windowSeen_) {
            if (!settledKnown_ || windowLeast_ < settled_) {
                // The first second, or an output running a little ahead of the clock.
                settled_ = windowLeast_;
                settledKnown_ = true;
            } else if (windowLeast_ - settled_ > kToleranceSeconds * sampleRate_) {
                // At 48000 Hz the tolerance is 480 frames: settled at 100, a least lag of 700
                // returns 600.
                behind = static_cast<std::size_t>(std::lround(windowLeast_ - settled_));
                settled_ = windowLeast_;
            }
        }
        windowSeen_ = false;
        // Goes to the next whole second, so after a pause a callback at 3.4 s gives 4.
        windowEnd_ = (std::floor(elapsed / kWindowSeconds) + 1) * kWindowSeconds;
    }
    const double lag = elapsed * sampleRate_ - framesRead_;
    windowLeast_ = windowSeen_ ? std::min(windowLeast_, lag) : lag;
    windowSeen_ = true;
    framesRead_ += frames;
    return behind;
}
