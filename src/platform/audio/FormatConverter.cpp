/*
 * Converts planar float audio between channel counts and sample rates. Channels are mixed first,
 * so the resampler and the queue of leftover input both work in the target's channel count. Input
 * that the resampler can't take because the output is full waits in pending_ and goes first on the
 * next process call. At the end of a stream, flush is called until it returns 0; reset is needed
 * before new audio follows.
 */
#include "FormatConverter.h"

#include "AudioEngineException.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

FormatConverter::FormatConverter(const AudioFormat& from, const AudioFormat& to, std::uint32_t maxInputFrames)
    : from_(from), to_(to), maxInput_(std::max<std::uint32_t>(maxInputFrames, 1)) {
    if (!from.isValid() || !to.isValid())
        throw AudioEngineException(AudioEngineException::kName, "Can't convert from " + from.description() + " to " +
                                                                    to.description() + ".");
    // Both buffers hold the channels one after another, maxInput_ and pendingCapacity_ samples
    // apart. For stereo with 4096 input frames that is 8192 floats here and 32768 for the queue.
    mixed_ = std::make_unique<float[]>(std::size_t(to.channelCount()) * maxInput_);
    pendingCapacity_ = maxInput_ * 4;
    pending_ = std::make_unique<float[]>(std::size_t(to.channelCount()) * pendingCapacity_);
    if (from.sampleRate() != to.sampleRate()) makeResampler();
}

FormatConverter::~FormatConverter() {
    if (resampler_) soxr_delete(resampler_);
}

void FormatConverter::makeResampler() {
    soxr_error_t error = nullptr;
    // The split formats take one pointer per channel, matching the planar buffers.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    resampler_ = soxr_create(from_.sampleRate(), to_.sampleRate(), to_.channelCount(), &error, &io, &quality, &runtime);
    if (error || !resampler_) {
        resampler_ = nullptr;
        throw AudioEngineException(AudioEngineException::kName,
                                   std::string("The sample-rate converter couldn't be made: ") + (error ? error : "unknown error") + ".");
    }
}

// From 44100 to 48000 Hz, 4096 frames give 4458.2, rounded up to 4459, plus 512 is 4971. The extra
// room is for frames the resampler held back from earlier calls.
std::uint32_t FormatConverter::maxOutputFrames(std::uint32_t inputFrames) const {
    if (!resampler_) return inputFrames;
    const double ratio = to_.sampleRate() / from_.sampleRate();
    return std::uint32_t(std::ceil(inputFrames * ratio)) + 512;
}

void FormatConverter::mixChannels(const float* const* in, std::uint32_t inChannels, float* const* out,
                                  std::uint32_t outChannels, std::uint32_t frames) {
    if (inChannels == 0) {
        for (std::uint32_t c = 0; c < outChannels; ++c) std::memset(out[c], 0, frames * sizeof(float));
        return;
    }
    // With as many or more outputs, the inputs repeat in turn: mono goes to every output, and
    // stereo to four gives left, right, left, right. An output that already is its input is left
    // alone.
    if (outChannels >= inChannels) {
        for (std::uint32_t c = 0; c < outChannels; ++c)
            if (out[c] != in[c % inChannels]) std::memcpy(out[c], in[c % inChannels], frames * sizeof(float));
        return;
    }
    if (outChannels == 2 && inChannels >= 3) {
        // Surround to stereo in the usual channel orders (3.0, 5.0, 5.1, 6.1, 7.1: front
        // left, front right, centre, [LFE], then surround pairs or a back centre): the centres
        // go to both sides at -3 dB, surrounds to their side at -3 dB, the LFE is left out.
        // Each side is scaled by its total weight, so full scale stays full scale.
        constexpr float kSurround = 0.70710678f;
        float weight[2][AudioFormat::kMaxChannels] = {};
        weight[0][0] = 1;
        weight[1][1] = 1;
        weight[0][2] = weight[1][2] = kSurround;
        // From six channels on, index 3 is the LFE; its weight stays 0 and the surrounds start at
        // index 4.
        const bool lfe = inChannels >= 6;
        std::uint32_t side = 0;
        for (std::uint32_t i = lfe ? 4 : 3; i < inChannels; ++i) {
            if (inChannels == 7 && i == 4) {
                weight[0][i] = weight[1][i] = kSurround;  // back centre
                continue;
            }
            weight[side][i] = kSurround;
            // Surrounds alternate left and right. In 5.1, channel 4 goes left and 5 right; in 6.1,
            // channel 4 is shared and 5 and 6 form the pair.
            side ^= 1;
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            // For the left side of 5.1 the weights add up to 1 + 0.707 + 0.707 = 2.414, so the
            // front gets 0.414 and the centre and surround 0.293 each.
            float total = 0;
            for (std::uint32_t i = 0; i < inChannels; ++i) total += weight[c][i];
            for (std::uint32_t i = 0; i < inChannels; ++i) weight[c][i] /= total;
        }
        for (std::uint32_t f = 0; f < frames; ++f) {
            // both sides from the input before either is written (out may be in)
            float sum[2] = {0, 0};
            for (std::uint32_t i = 0; i < inChannels; ++i)
                for (std::uint32_t c = 0; c < 2; ++c)
                    if (weight[c][i] != 0) sum[c] += weight[c][i] * in[i][f];
            out[0][f] = sum[0];
            out[1][f] = sum[1];
        }
        return;
    }
    // Otherwise each output averages every outChannels-th input. Six to four gives (0+4)/2,
    // (1+5)/2, 2 and 3; stereo to mono is the mean of both.
    for (std::uint32_t c = 0; c < outChannels; ++c) {
        std::uint32_t count = 0;
        for (std::uint32_t i = c; i < inChannels; i += outChannels) ++count;
        const float scale = 1.0f / float(count);
        for (std::uint32_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::uint32_t i = c; i < inChannels; i += outChannels) sum += in[i][f];
            out[c][f] = sum * scale;
        }
    }
}

// Pushes already mixed frames into the resampler, adding its output after the first written frames
// and raising that count. Returns how many input frames were taken, which may be fewer than given.
std::uint32_t FormatConverter::feed(const float* const* input, std::uint32_t frames, float* const* output,
                                    std::uint32_t outputCapacity, std::uint32_t& written) {
    const std::uint32_t channels = to_.channelCount();
    const float* in[AudioFormat::kMaxChannels];
    float* out[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < channels; ++c) in[c] = input[c];
    std::uint32_t fed = 0;
    while (fed < frames) {
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = output[c] + written;
        size_t done = 0, produced = 0;
        if (soxr_error_t error = soxr_process(resampler_, in, frames - fed, &done, out, outputCapacity - written, &produced))
            throw AudioEngineException(AudioEngineException::kName, std::string("The sample-rate converter failed: ") + error);
        written += std::uint32_t(produced);
        fed += std::uint32_t(done);
        for (std::uint32_t c = 0; c < channels; ++c) in[c] += done;
        if (done == 0) break;  // the output is full: the caller keeps the rest
    }
    return fed;
}

// Queues mixed frames behind those already waiting, up to the free space in pending_; frames
// beyond that are not stored.
void FormatConverter::keep(const float* const* input, std::uint32_t frames) {
    const std::uint32_t channels = to_.channelCount();
    frames = std::min(frames, pendingCapacity_ - pendingCount_);
    for (std::uint32_t c = 0; c < channels; ++c)
        std::memcpy(pending_.get() + std::size_t(c) * pendingCapacity_ + pendingCount_, input[c], frames * sizeof(float));
    pendingCount_ += frames;
}

std::uint32_t FormatConverter::process(const float* const* input, std::uint32_t frames, float* const* output,
                                       std::uint32_t outputCapacity) {
    const std::uint32_t channels = to_.channelCount();
    std::uint32_t written = 0;
    float* out[AudioFormat::kMaxChannels];
    // Without a rate change nothing is queued: at most outputCapacity frames are mixed straight
    // into the output.
    if (!resampler_) {
        const std::uint32_t m = std::min(frames, outputCapacity);
        const float* in[AudioFormat::kMaxChannels];
        for (std::uint32_t c = 0; c < from_.channelCount(); ++c) in[c] = input[c];
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = output[c];
        mixChannels(in, from_.channelCount(), out, channels, m);
        return m;
    }
    // input that didn't fit an earlier call goes first
    if (pendingCount_ > 0) {
        const float* pending[AudioFormat::kMaxChannels] = {};
        for (std::uint32_t c = 0; c < channels; ++c) pending[c] = pending_.get() + std::size_t(c) * pendingCapacity_;
        const std::uint32_t fed = feed(pending, pendingCount_, output, outputCapacity, written);
        if (fed > 0) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* p = pending_.get() + std::size_t(c) * pendingCapacity_;
                // The ranges can overlap, so this is memmove and not memcpy.
                std::memmove(p, p + fed, (pendingCount_ - fed) * sizeof(float));
            }
            pendingCount_ -= fed;
        }
    }
    std::uint32_t consumed = 0;
    float* mixed[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < channels; ++c) mixed[c] = mixed_.get() + std::size_t(c) * maxInput_;
    while (consumed < frames) {
        // mixed_ holds maxInput_ frames, so longer input is taken in pieces: 10000 frames at a
        // limit of 4096 go as 4096, 4096 and 1808.
        const std::uint32_t n = std::min(maxInput_, frames - consumed);
        const float* in[AudioFormat::kMaxChannels];
        for (std::uint32_t c = 0; c < from_.channelCount(); ++c) in[c] = input[c] + consumed;
        mixChannels(in, from_.channelCount(), mixed, channels, n);
        std::uint32_t fed = 0;
        // While older frames still wait, new ones must queue behind them, or the audio would come
        // out in the wrong order.
        if (pendingCount_ == 0) fed = feed(mixed, n, output, outputCapacity, written);
        if (fed < n) {
            const float* rest[AudioFormat::kMaxChannels];
            for (std::uint32_t c = 0; c < channels; ++c) rest[c] = mixed[c] + fed;
            keep(rest, n - fed);
        }
        consumed += n;
    }
    return written;
}

std::uint32_t FormatConverter::flush(float* const* output, std::uint32_t outputCapacity) {
    if (!resampler_) return 0;
    float* out[AudioFormat::kMaxChannels];
    std::uint32_t written = 0;
    if (pendingCount_ > 0) {
        const float* none[AudioFormat::kMaxChannels] = {};
        // With zero frames, process only works through the queue and never touches the null input
        // pointers.
        written = process(none, 0, output, outputCapacity);
        // The null input below tells soxr that the input has ended, so it must not be sent while
        // frames still wait. The caller comes back with fresh output space.
        if (pendingCount_ > 0) return written;
    }
    while (written < outputCapacity) {
        for (std::uint32_t c = 0; c < to_.channelCount(); ++c) out[c] = output[c] + written;
        size_t produced = 0;
        if (soxr_error_t error = soxr_process(resampler_, nullptr, 0, nullptr, out, outputCapacity - written, &produced))
            throw AudioEngineException(AudioEngineException::kName, std::string("The sample-rate converter failed: ") + error);
        if (produced == 0) break;
        written += std::uint32_t(produced);
    }
    return written;
}

// Drops queued input and the resampler's history, so the next audio starts without traces of the
// last.
void FormatConverter::reset() {
    pendingCount_ = 0;
    if (resampler_) soxr_clear(resampler_);
}

// One process call over whole buffers. The resampler isn't flushed, so its tail stays for the next
// call, and the output's frame length is set to what was produced.
void FormatConverter::convert(const PcmBuffer& in, PcmBuffer& out) {
    const float* input[AudioFormat::kMaxChannels];
    float* output[AudioFormat::kMaxChannels];
    // A buffer with fewer channels than the format has its last channel used for the missing ones.
    for (std::uint32_t c = 0; c < from_.channelCount(); ++c) input[c] = in.channel(std::min(c, in.channelCount() - 1));
    for (std::uint32_t c = 0; c < to_.channelCount(); ++c) output[c] = out.channel(std::min(c, out.channelCount() - 1));
    out.setFrameLength(process(input, in.frameLength(), output, out.frameCapacity()));
}
