#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Notices an output that fell behind. A sound server's stream that underruns plays silence for
// the time it missed and then goes on at its pace without catching up, so whatever was queued
// for it is late by that much for good. Fed the frames of every render callback and the time
// the callback came, the watch keeps, for each second, the least lag of the frames read behind
// the clock (a callback that comes late only raises it for a moment). When a second's least
// lag is more than 10 ms above the lag the output settled at, the difference is returned once
// and becomes the new settled lag. Real-time safe: no allocation, no lock.
class OutputStallWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutputStallWatch(double sampleRate);

    // Called at the start of each render callback that reads `frames`; returns the frames the
    // output newly fell behind, usually 0.
    std::size_t read(std::uint32_t frames, Clock::time_point now);

    static constexpr double kWindowSeconds = 1.0;
    static constexpr double kToleranceSeconds = 0.01;

private:
    const double sampleRate_;
    Clock::time_point start_{};
    bool started_ = false;
    double framesRead_ = 0;     // before the current callback
    double windowEnd_ = 0;      // seconds since the start
    double windowLeast_ = 0;    // least lag in frames this window
    bool windowSeen_ = false;
    double settled_ = 0;
    bool settledKnown_ = false;
};
