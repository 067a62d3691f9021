#pragma once

#include "platform/audio/AudioFormat.h"

#include <optional>
#include <span>
#include <vector>

struct soxr;

// Converts a stream of mono float blocks from one sample rate to another. The converter keeps
// its filter state and any input it has not yet turned into output from one block to the
// next, and the stream is never ended, so a long stream comes out at ratio × its input length
// (the first blocks a little shorter, by the filter's delay). Used on one thread at a time.
class StreamResampler {
public:
    // None when either rate gives no valid mono format or the converter cannot be made.
    static std::optional<StreamResampler> make(double inputRate, double outputRate);

    StreamResampler(StreamResampler&& other) noexcept;
    StreamResampler& operator=(StreamResampler&& other) noexcept;
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;
    ~StreamResampler();

    // One block at the input rate in, what the converter gives for it at the output rate out.
    // Never throws: an empty block, or a failure, gives an empty list.
    std::vector<float> convert(std::span<const float> samples);

    // Mono standard float at the input and output rates.
    const AudioFormat& input() const { return input_; }
    const AudioFormat& output() const { return output_; }
    double ratio() const { return ratio_; }  // output rate ÷ input rate

private:
    StreamResampler(soxr* converter, const AudioFormat& input, const AudioFormat& output);

    soxr* converter_ = nullptr;
    AudioFormat input_;
    AudioFormat output_;
    double ratio_ = 0;
};
