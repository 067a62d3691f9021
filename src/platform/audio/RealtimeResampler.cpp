/*
 * Converts between sample rates on demand: render() asks libsamplerate for output, and the library
 * calls supply() whenever it needs more input. supply() pulls separate channels from the caller's
 * function and interleaves them for the library; render() splits the result into channels again.
 * The pull function, its context and the status pass between the two through members, so one
 * object serves one render() call at a time.
 */
#include "RealtimeResampler.h"

#include "AudioBufferList.h"
#include "AudioEngineException.h"
#include "AudioFormat.h"
#include "platform/core/CallbackGuard.h"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

// The ratio is output over input: 44100 Hz to 48000 Hz gives about 1.088 output frames per input
// frame.
RealtimeResampler::RealtimeResampler(double fromRate, double toRate, std::uint32_t channels, std::uint32_t pullFrames)
    : ratio_(toRate / fromRate), channels_(channels), pullFrames_(std::max<std::uint32_t>(pullFrames, 1)) {
    // Written as negated comparisons so that a NaN rate is refused too.
    if (!(fromRate > 0) || !(toRate > 0) || channels == 0 || channels > AudioFormat::kMaxChannels ||
        !src_is_valid_ratio(ratio_))
        throw AudioEngineException(AudioEngineException::kName, "The sample-rate converter can't convert " +
                                                                    std::to_string(fromRate) + " Hz to " +
                                                                    std::to_string(toRate) + " Hz.");
    int error = 0;
    state_ = src_callback_new(&RealtimeResampler::supply, SRC_SINC_MEDIUM_QUALITY, int(channels), &error, this);
    if (!state_)
        throw AudioEngineException(AudioEngineException::kName,
                                   std::string("The sample-rate converter couldn't be made: ") + src_strerror(error));
    pulled_ = std::make_unique<float[]>(std::size_t(channels) * pullFrames_);
    interleaved_ = std::make_unique<float[]>(std::size_t(channels) * pullFrames_);
    // Frames fetched per read; render() loops for longer requests, so this doesn't limit them.
    outputCapacity_ = 1024;
    output_ = std::make_unique<float[]>(std::size_t(channels) * outputCapacity_);
}

RealtimeResampler::~RealtimeResampler() {
    if (state_) src_delete(state_);
}

// Hands over exactly pullFrames_ frames per call, real or silent. The first failure is kept in
// status_, and later calls within the same render() don't pull again.
long RealtimeResampler::supply(void* self, float** data) {
    auto* r = static_cast<RealtimeResampler*>(self);
    float* channels[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < r->channels_; ++c) channels[c] = r->pulled_.get() + std::size_t(c) * r->pullFrames_;
    float* out = r->interleaved_.get();
    // Once a pull failed in this render call, the converter is fed silence until the call
    // ends: handing it no frames would mark the stream as ended, after which it never asks
    // for input again and a read never finishes.
    const int status = r->status_ != RenderStatus::noErr ? r->status_
                       : r->pull_ ? CallbackGuard::run([&] { return r->pull_(r->context_, channels, r->pullFrames_); },
                                                       RenderStatus::renderFailed)
                                  : RenderStatus::noConnection;
    if (status != RenderStatus::noErr) {
        r->status_ = status;
        std::memset(out, 0, std::size_t(r->channels_) * r->pullFrames_ * sizeof(float));
        *data = out;
        return long(r->pullFrames_);
    }
    // Two channels come out as L0 R0 L1 R1, the layout the library reads.
    for (std::uint32_t f = 0; f < r->pullFrames_; ++f)
        for (std::uint32_t c = 0; c < r->channels_; ++c) *out++ = channels[c][f];
    *data = r->interleaved_.get();
    return long(r->pullFrames_);
}

int RealtimeResampler::render(float* const* output, std::uint32_t frames, Pull pull, void* context) {
    pull_ = pull;
    context_ = context;
    status_ = RenderStatus::noErr;
    std::uint32_t done = 0;
    while (done < frames) {
        // A request for 2500 frames is read as 1024, 1024 and 452.
        const std::uint32_t n = std::min(frames - done, outputCapacity_);
        const long got = src_callback_read(state_, ratio_, long(n), output_.get());
        const std::uint32_t m = got > 0 ? std::uint32_t(got) : 0;
        const float* in = output_.get();
        for (std::uint32_t f = 0; f < m; ++f)
            for (std::uint32_t c = 0; c < channels_; ++c) output[c][done + f] = *in++;
        done += m;
        // A short read or a failed pull ends the loop; the frames still missing are zeroed below.
        if (m < n || status_ != RenderStatus::noErr) break;
    }
    // After a failed pull the converter holds a mix of real input and padding; it starts
    // afresh so that the next call carries only what the input renders then.
    if (status_ != RenderStatus::noErr) src_reset(state_);
    for (std::uint32_t c = 0; c < channels_; ++c)
        if (done < frames) std::memset(output[c] + done, 0, (frames - done) * sizeof(float));
    // The caller's function and context are valid only during the call, so they aren't kept.
    pull_ = nullptr;
    context_ = nullptr;
    return status_;
}
