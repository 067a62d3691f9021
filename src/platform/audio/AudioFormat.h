#pragma once

#include <cstdint>
#include <string>

// Format of a stream of samples. The standard format is 32-bit float, deinterleaved (one
// buffer per channel); it is the only one the graph renders in. Render-path header.
class AudioFormat {
public:
    static constexpr std::uint32_t kMaxChannels = 16;

    AudioFormat() = default;
    AudioFormat(double sampleRate, std::uint32_t channelCount)
        : sampleRate_(sampleRate), channelCount_(channelCount) {}

    // The standard format; check isValid() before use.
    static AudioFormat standard(double sampleRate, std::uint32_t channelCount) {
        return AudioFormat(sampleRate, channelCount);
    }

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }

    // A positive, finite rate and 1 to kMaxChannels channels.
    bool isValid() const {
        return sampleRate_ > 0 && sampleRate_ < 1e7 && channelCount_ >= 1 &&
               channelCount_ <= kMaxChannels;
    }

    bool operator==(const AudioFormat& o) const {
        return sampleRate_ == o.sampleRate_ && channelCount_ == o.channelCount_;
    }
    bool operator!=(const AudioFormat& o) const { return !(*this == o); }

    // "2 ch, 48000 Hz, float32" for messages.
    std::string description() const;

private:
    double sampleRate_ = 0;
    std::uint32_t channelCount_ = 0;
};
