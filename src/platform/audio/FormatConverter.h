#pragma once

#include "AudioFormat.h"
#include "PcmBuffer.h"

#include <cstdint>
#include <memory>

struct soxr;

// Streaming conversion between two standard formats: channel up/down mix, then sample-rate
// conversion with libsoxr (high quality, linear phase). The resampler keeps its state from
// block to block, so a stream converted in blocks equals the stream converted at once.
// After construction, process() allocates nothing for blocks up to maxInputFrames.
class FormatConverter {
public:
    // Throws AudioEngineException for invalid formats or when the resampler can't be made.
    FormatConverter(const AudioFormat& from, const AudioFormat& to, std::uint32_t maxInputFrames = 4096);
    ~FormatConverter();
    FormatConverter(const FormatConverter&) = delete;
    FormatConverter& operator=(const FormatConverter&) = delete;

    const AudioFormat& inputFormat() const { return from_; }
    const AudioFormat& outputFormat() const { return to_; }
    bool resamples() const { return resampler_ != nullptr; }
    std::uint32_t maxInputFrames() const { return maxInput_; }
    // Output frames that `inputFrames` frames of input can produce at most, resampler backlog included.
    std::uint32_t maxOutputFrames(std::uint32_t inputFrames) const;

    // Takes all `frames` input frames (one pointer per input channel) and writes up to
    // `outputCapacity` frames (one pointer per output channel); returns the frames written.
    // When resampling, input that gives more output than there is room for is kept for the
    // next call (up to four blocks of maxInputFrames); without resampling, frames beyond
    // outputCapacity are dropped.
    std::uint32_t process(const float* const* input, std::uint32_t frames, float* const* output,
                          std::uint32_t outputCapacity);
    // End of the stream: writes what the resampler still holds (up to outputCapacity).
    std::uint32_t flush(float* const* output, std::uint32_t outputCapacity);
    // Forgets the stream so far.
    void reset();

    // Whole-buffer form: converts in.frameLength frames; out.frameLength = frames written.
    void convert(const PcmBuffer& in, PcmBuffer& out);

    // Maps `inChannels` channels onto `outChannels`: duplicated up, averaged down; surround
    // layouts to stereo take the centres on both sides and leave the LFE out.
    static void mixChannels(const float* const* in, std::uint32_t inChannels, float* const* out,
                            std::uint32_t outChannels, std::uint32_t frames);

private:
    void makeResampler();
    std::uint32_t feed(const float* const* input, std::uint32_t frames, float* const* output,
                       std::uint32_t outputCapacity, std::uint32_t& written);
    void keep(const float* const* input, std::uint32_t frames);

    AudioFormat from_, to_;
    std::uint32_t maxInput_;
    soxr* resampler_ = nullptr;
    std::unique_ptr<float[]> mixed_;  // to_.channelCount() × maxInput_
    std::unique_ptr<float[]> pending_;  // input the resampler had no output room for
    std::uint32_t pendingCapacity_ = 0;
    std::uint32_t pendingCount_ = 0;
};
