#include "MixerNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

MixerNode::MixerNode() : AudioNode(1) {}

std::uint32_t MixerNode::nextAvailableInputBus() const {
    for (std::uint32_t bus = 0; bus < numberOfInputs(); ++bus)
        if (!isInputConnected(bus)) return bus;
    return numberOfInputs();
}

void MixerNode::allocateResources(std::uint32_t maxFrames) {
    const AudioFormat out = outputFormat(0);
    prepared_.clear();
    prepared_.resize(numberOfInputs());
    for (std::uint32_t bus = 0; bus < numberOfInputs(); ++bus) {
        Input& input = prepared_[bus];
        input.format = inputFormat(bus);
        if (!isInputConnected(bus)) continue;
        if (input.format != out) {
            input.pulled = std::make_unique<PcmBuffer>(input.format, maxFrames);
            input.converter = std::make_unique<FormatConverter>(input.format, out, maxFrames);
            if (input.converter->resamples())
                input.converted = std::make_unique<PcmBuffer>(out, input.converter->maxOutputFrames(maxFrames) + maxFrames);
        }
    }
    scratch_ = std::make_unique<PcmBuffer>(out, maxFrames);
    appliedVolume_ = volume_.load(std::memory_order_relaxed);
}

void MixerNode::deallocateResources() {
    prepared_.clear();
    scratch_.reset();
}

int MixerNode::renderInput(std::uint32_t bus, Input& input, std::uint32_t frames, const AudioTimeStamp& timeStamp) {
    const std::uint32_t channels = scratch_->channelCount();
    AudioBufferList target = scratch_->listForFrames(frames);
    if (!input.converter) return pullInput(bus, frames, timeStamp, target);

    if (!input.converter->resamples()) {
        AudioBufferList pulled = input.pulled->listForFrames(frames);
        const int status = pullInput(bus, frames, timeStamp, pulled);
        if (status != RenderStatus::noErr) return status;
        const float* in[AudioFormat::kMaxChannels];
        float* out[AudioFormat::kMaxChannels];
        for (std::uint32_t c = 0; c < input.format.channelCount(); ++c) in[c] = input.pulled->channel(c);
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = scratch_->channel(c);
        FormatConverter::mixChannels(in, input.format.channelCount(), out, channels, frames);
        return RenderStatus::noErr;
    }

    // Resampling: pull input in the input's rate until the backlog covers the request.
    PcmBuffer& backlog = *input.converted;
    const double ratio = input.format.sampleRate() / outputFormat(0).sampleRate();
    // The resampler works in blocks and gives its output in bursts, so the input is pulled in
    // pieces of at least 64 frames until a burst arrives.
    for (int guard = 0; input.backlog < frames && guard < 512; ++guard) {
        std::uint32_t want = std::uint32_t(std::ceil((frames - input.backlog) * ratio)) + 1;
        want = std::clamp<std::uint32_t>(want, std::min<std::uint32_t>(64, input.pulled->frameCapacity()),
                                         input.pulled->frameCapacity());
        const std::uint32_t room = backlog.frameCapacity() - input.backlog;
        if (room == 0) break;
        AudioBufferList pulled = input.pulled->listForFrames(want);
        AudioTimeStamp ts = timeStamp;
        ts.sampleTime = input.sampleTime;
        const int status = pullInput(bus, want, ts, pulled);
        if (status != RenderStatus::noErr) return status;
        input.sampleTime += want;
        const float* in[AudioFormat::kMaxChannels];
        float* out[AudioFormat::kMaxChannels];
        for (std::uint32_t c = 0; c < input.format.channelCount(); ++c) in[c] = input.pulled->channel(c);
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = backlog.channel(c) + input.backlog;
        input.backlog += input.converter->process(in, want, out, room);
    }
    const std::uint32_t take = std::min(frames, input.backlog);
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* dst = scratch_->channel(c);
        float* src = backlog.channel(c);
        std::memcpy(dst, src, take * sizeof(float));
        std::memset(dst + take, 0, (frames - take) * sizeof(float));
        std::memmove(src, src + take, (input.backlog - take) * sizeof(float));
    }
    input.backlog -= take;
    return RenderStatus::noErr;
}

int MixerNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    const std::uint32_t channels = std::min(out.numberBuffers, scratch_ ? scratch_->channelCount() : 0u);
    for (std::uint32_t c = 0; c < out.numberBuffers; ++c) std::memset(out[c].data, 0, frames * sizeof(float));
    if (!scratch_) return RenderStatus::noErr;
    const std::uint32_t buses = std::min<std::uint32_t>(numberOfInputs(), std::uint32_t(prepared_.size()));
    for (std::uint32_t bus = 0; bus < buses; ++bus) {
        if (!isInputConnected(bus)) continue;
        const int status = renderInput(bus, prepared_[bus], frames, timeStamp);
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
        const float step = (target - start) / float(std::max<std::uint32_t>(frames, 1));
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) out[c].data[f] *= start + step * float(f + 1);
    }
    appliedVolume_ = target;
    return RenderStatus::noErr;
}
