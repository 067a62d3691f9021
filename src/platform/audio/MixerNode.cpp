/*
 * Mixes the connected input buses by rendering them in turn into scratch_, adding that to the
 * output and finally scaling the sum by the volume. allocateResources() settles the route of a
 * bus: straight into scratch_ when the formats match, through a buffer and mixChannels() when just
 * the rates match, or through a resampler that calls back into pullForResampler(). render() gives
 * silence while those resources are absent. The volume is an atomic that render() reads once per
 * block, after the buses are summed.
 */
#include "MixerNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

MixerNode::MixerNode() : AudioNode(1) {}

std::uint32_t MixerNode::nextAvailableInputBus() const {
    for (std::uint32_t bus = 0; bus < numberOfInputs(); ++bus)
        if (!isInputConnected(bus)) return bus;
    // With the buses all taken, the result is the bus count itself, one past the last index.
    return numberOfInputs();
}

void MixerNode::allocateResources(std::uint32_t maxFrames) {
    const AudioFormat out = outputFormat(0);
    prepared_.clear();
    prepared_.resize(numberOfInputs());
    for (std::uint32_t bus = 0; bus < numberOfInputs(); ++bus) {
        Input& input = prepared_[bus];
        input.mixer = this;
        input.bus = bus;
        input.format = inputFormat(bus);
        // Leaving pulled empty is the sign for renderInput() to let the source write straight into
        // scratch_.
        if (!isInputConnected(bus) || input.format == out) continue;
        if (input.format.sampleRate() != out.sampleRate()) {
            // Channels are mapped before the resampling, so the resampler runs with the output's
            // channel count while pulled keeps the input's own layout.
            input.resampler = std::make_unique<RealtimeResampler>(input.format.sampleRate(), out.sampleRate(),
                                                                  out.channelCount(), std::min<std::uint32_t>(256, maxFrames));
            input.pulled = std::make_unique<PcmBuffer>(input.format, input.resampler->pullFrames());
        } else {
            input.pulled = std::make_unique<PcmBuffer>(input.format, maxFrames);
        }
    }
    scratch_ = std::make_unique<PcmBuffer>(out, maxFrames);
    // Starts from the current volume, so that a value left by an earlier run doesn't cause a ramp
    // in the first block.
    appliedVolume_ = volume_.load(std::memory_order_relaxed);
}

void MixerNode::deallocateResources() {
    prepared_.clear();
    scratch_.reset();
}

// Callback of the resampler, run inside renderInput() when it needs more input. The context is the
// bus's Input entry, through which this static function gets back to the mixer.
int MixerNode::pullForResampler(void* context, float* const* channels, std::uint32_t frames) {
    Input& input = *static_cast<Input*>(context);
    AudioBufferList pulled = input.pulled->listForFrames(frames);
    const int status = input.mixer->pullInput(input.bus, frames, input.timeStamp, pulled);
    if (status != RenderStatus::noErr) return status;
    // Counts input-rate frames, and moves on after a successful pull only, so a failed pull leaves
    // the time where it was.
    input.timeStamp.sampleTime += frames;
    const float* in[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < input.format.channelCount(); ++c) in[c] = input.pulled->channel(c);
    FormatConverter::mixChannels(in, input.format.channelCount(), channels, input.mixer->scratch_->channelCount(),
                                 frames);
    return RenderStatus::noErr;
}

int MixerNode::renderInput(std::uint32_t bus, Input& input, std::uint32_t frames, const AudioTimeStamp& timeStamp) {
    const std::uint32_t channels = scratch_->channelCount();
    float* out[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < channels; ++c) out[c] = scratch_->channel(c);
    if (input.resampler) {
        // Just the host time is taken from the caller. The sample time is counted in
        // pullForResampler(), because the resampler pulls blocks at another rate than the frames
        // rendered here.
        input.timeStamp.hostTime = timeStamp.hostTime;
        return input.resampler->render(out, frames, &MixerNode::pullForResampler, &input);
    }
    AudioBufferList target = scratch_->listForFrames(frames);
    if (!input.pulled) return pullInput(bus, frames, timeStamp, target);
    AudioBufferList pulled = input.pulled->listForFrames(frames);
    const int status = pullInput(bus, frames, timeStamp, pulled);
    if (status != RenderStatus::noErr) return status;
    const float* in[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < input.format.channelCount(); ++c) in[c] = input.pulled->channel(c);
    FormatConverter::mixChannels(in, input.format.channelCount(), out, channels, frames);
    return RenderStatus::noErr;
}

int MixerNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    const std::uint32_t channels = std::min(out.numberBuffers, scratch_ ? scratch_->channelCount() : 0u);
    // The buses are added with +=, so the output has to start at zero. This is also the silence
    // returned when scratch_ is missing.
    for (std::uint32_t c = 0; c < out.numberBuffers; ++c) std::memset(out[c].data, 0, frames * sizeof(float));
    if (!scratch_) return RenderStatus::noErr;
    // A bus added after allocateResources() has no Input entry yet and is left out.
    const std::uint32_t buses = std::min<std::uint32_t>(numberOfInputs(), std::uint32_t(prepared_.size()));
    for (std::uint32_t bus = 0; bus < buses; ++bus) {
        if (!isInputConnected(bus)) continue;
        const int status = renderInput(bus, prepared_[bus], frames, timeStamp);
        // A failing input ends the call before the volume step; appliedVolume_ stays as it was, so
        // a pending volume change still ramps in a later call.
        if (status != RenderStatus::noErr) return status;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* src = scratch_->channel(c);
            float* dst = out[c].data;
            for (std::uint32_t f = 0; f < frames; ++f) dst[f] += src[f];
        }
    }
    const float target = volume_.load(std::memory_order_relaxed);
    const float start = appliedVolume_;
    if (start == target) {
        if (target != 1.0f)
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t f = 0; f < frames; ++f) out[c].data[f] *= target;
    } else {
        // Going from 1 to 0.5 over 4 frames gives a step of -0.125 and gains of 0.875, 0.75, 0.625
        // and 0.5. Because of f + 1 the last frame lands on the target, where the next block
        // carries on.
        const float step = (target - start) / float(std::max<std::uint32_t>(frames, 1));
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) out[c].data[f] *= start + step * float(f + 1);
    }
    appliedVolume_ = target;
    return RenderStatus::noErr;
}
