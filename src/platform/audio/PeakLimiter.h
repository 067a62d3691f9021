#pragma once

#include <cstdint>
#include <memory>

// Lookahead peak limiter that keeps every output sample at or below full scale.
//
// Design: the gain each sample needs (ceiling / |peak over channels|, at most 1) goes
// through a sliding minimum over the lookahead window and a release follower (instant down,
// exponential up with the release time), then through a moving average over the same window,
// while the signal is delayed by the window. Every averaged gain that reaches a sample is the
// mean of values that are each at most that sample's required gain, so no output exceeds the
// ceiling; the moving average makes the gain reduction a smooth ramp of the attack time.
// All memory is made in prepare(); process() allocates nothing and takes no lock.
class PeakLimiter {
public:
    static constexpr float kAttackSeconds = 0.012f;
    static constexpr float kReleaseSeconds = 0.024f;

    void prepare(double sampleRate, std::uint32_t channels);
    void reset();
    // In place; channels as prepared (fewer are processed as given).
    void process(float* const* channels, std::uint32_t channelCount, std::uint32_t frames);

    std::uint32_t latencyFrames() const { return window_; }

private:
    std::uint32_t channels_ = 0;
    std::uint32_t window_ = 1;       // lookahead = attack, in frames
    float releaseCoefficient_ = 0;
    float ceiling_ = 1.0f;
    // signal delay line, channels_ × window_
    std::unique_ptr<float[]> delay_;
    std::uint32_t delayIndex_ = 0;
    // sliding minimum (monotonic queue over a ring of window_ entries)
    std::unique_ptr<float[]> minValues_;
    std::unique_ptr<std::uint64_t[]> minTimes_;
    std::uint32_t minHead_ = 0, minCount_ = 0;
    std::uint64_t time_ = 0;
    float envelope_ = 1.0f;
    // moving average ring
    std::unique_ptr<float[]> average_;
    std::uint32_t averageIndex_ = 0;
    double averageSum_ = 0;
    std::uint32_t sinceResum_ = 0;
};
