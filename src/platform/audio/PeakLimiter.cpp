/*
 * Turns down loud passages by computing a gain per frame, shared by the channels, and applying it
 * to a delayed copy of the signal. In process() the frame's peak gives a required gain, which
 * passes through the minimum queue, the release follower and the moving average before it meets
 * the delayed samples. The queue, envelope, average and delay line carry over between calls, so a
 * stream can be handed over in blocks. prepare() must come first; until then process() leaves the
 * samples as they are.
 */
#include "PeakLimiter.h"

#include <algorithm>
#include <cmath>

void PeakLimiter::prepare(double sampleRate, std::uint32_t channels) {
    channels_ = std::max<std::uint32_t>(channels, 1);
    window_ = std::max<std::uint32_t>(1, std::uint32_t(std::lround(sampleRate * kAttackSeconds)));
    // At 48 kHz the release spans 1152 frames and the coefficient is about 0.00087, which closes
    // some 63% of the gap to a steady held gain in that time.
    releaseCoefficient_ = float(1.0 - std::exp(-1.0 / (sampleRate * kReleaseSeconds)));
    delay_ = std::make_unique<float[]>(std::size_t(channels_) * window_);
    minValues_ = std::make_unique<float[]>(window_ + 1);
    minTimes_ = std::make_unique<std::uint64_t[]>(window_ + 1);
    average_ = std::make_unique<float[]>(window_);
    reset();
}

void PeakLimiter::reset() {
    if (!delay_) return;
    std::fill(delay_.get(), delay_.get() + std::size_t(channels_) * window_, 0.0f);
    // The average starts at unity gain. averageSum_ is later updated by differences, so it has to
    // equal the total of this ring from the start.
    std::fill(average_.get(), average_.get() + window_, 1.0f);
    averageSum_ = window_;
    averageIndex_ = 0;
    delayIndex_ = 0;
    minHead_ = minCount_ = 0;
    time_ = 0;
    envelope_ = 1.0f;
    sinceResum_ = 0;
}

void PeakLimiter::process(float* const* channels, std::uint32_t channelCount, std::uint32_t frames) {
    if (!delay_) return;
    const std::uint32_t n = std::min(channelCount, channels_);
    const std::uint32_t ring = window_ + 1;
    for (std::uint32_t f = 0; f < frames; ++f) {
        float peak = 0;
        for (std::uint32_t c = 0; c < n; ++c) peak = std::max(peak, std::fabs(channels[c][f]));
        // A peak of 2 with the ceiling at 1 asks for a gain of 0.5. Quieter frames, silence
        // included, ask for 1 without a division.
        const float required = peak > ceiling_ ? ceiling_ / peak : 1.0f;

        // sliding minimum of the required gain over the last window_ frames
        while (minCount_ > 0) {
            std::uint32_t last = (minHead_ + minCount_ - 1) % ring;
            // An older value that isn't smaller can't become the minimum again, since the new one
            // stays longer. Dropping it keeps the values rising from the head, so the head is the
            // minimum.
            if (minValues_[last] >= required) --minCount_;
            else break;
        }
        std::uint32_t slot = (minHead_ + minCount_) % ring;
        minValues_[slot] = required;
        minTimes_[slot] = time_;
        ++minCount_;
        while (minTimes_[minHead_] + window_ <= time_) {
            minHead_ = (minHead_ + 1) % ring;
            --minCount_;
        }
        const float held = minValues_[minHead_];

        // release follower: falls at once, recovers exponentially
        if (held < envelope_) envelope_ = held;
        else envelope_ += (held - envelope_) * releaseCoefficient_;
        if (envelope_ > held) envelope_ = held;

        // moving average over the window
        averageSum_ += double(envelope_) - double(average_[averageIndex_]);
        average_[averageIndex_] = envelope_;
        averageIndex_ = (averageIndex_ + 1) % window_;
        // Long adding and subtracting gathers rounding error in the sum; a fresh total every 65536
        // frames clears it.
        if (++sinceResum_ >= 65536) {
            double s = 0;
            for (std::uint32_t i = 0; i < window_; ++i) s += average_[i];
            averageSum_ = s;
            sinceResum_ = 0;
        }
        const float gain = float(std::min(1.0, averageSum_ / window_));

        // delayed signal out, new signal in
        for (std::uint32_t c = 0; c < n; ++c) {
            float* line = delay_.get() + std::size_t(c) * window_;
            // Read before the write below: the slot still holds the sample from window_ frames
            // ago.
            const float delayed = line[delayIndex_];
            line[delayIndex_] = channels[c][f];
            float out = delayed * gain;
            // guard against rounding in the last bit
            out = std::clamp(out, -ceiling_, ceiling_);
            channels[c][f] = out;
        }
        delayIndex_ = (delayIndex_ + 1) % window_;
        ++time_;
    }
}
