#pragma once

#include <cstdint>
#include <memory>

struct SRC_STATE_tag;

// Sample-rate conversion on a render thread: produces exactly the frames asked for and
// pulls its input through a callback in pieces of a fixed size. Built on libsamplerate's
// callback interface (band-limited sinc, medium quality), whose processing works in the
// memory made at creation; libsoxr grows its buffers while processing, so it serves the
// conversions that don't run on a render thread (FormatConverter).
class RealtimeResampler {
public:
    // Renders `frames` frames of input, one pointer per channel; returns a render status.
    using Pull = int (*)(void* context, float* const* channels, std::uint32_t frames);

    // Throws AudioEngineException when the converter can't be made.
    RealtimeResampler(double fromRate, double toRate, std::uint32_t channels, std::uint32_t pullFrames = 256);
    ~RealtimeResampler();
    RealtimeResampler(const RealtimeResampler&) = delete;
    RealtimeResampler& operator=(const RealtimeResampler&) = delete;

    std::uint32_t pullFrames() const { return pullFrames_; }

    // Fills `frames` frames of every channel of `output`, pulling input as needed. A failing
    // pull's status is returned; the frames it couldn't give are silence.
    int render(float* const* output, std::uint32_t frames, Pull pull, void* context);

private:
    static long supply(void* self, float** data);

    SRC_STATE_tag* state_ = nullptr;
    double ratio_;
    std::uint32_t channels_;
    std::uint32_t pullFrames_;
    std::unique_ptr<float[]> pulled_;       // channels × pullFrames, deinterleaved
    std::unique_ptr<float[]> interleaved_;  // pullFrames × channels
    std::unique_ptr<float[]> output_;       // outputCapacity × channels
    std::uint32_t outputCapacity_ = 0;
    Pull pull_ = nullptr;
    void* context_ = nullptr;
    int status_ = 0;
};
