/*
 * Wraps the limiter as an audio unit that pulls its input directly into the caller's output
 * buffers and limits it there. allocateRenderResources() makes the pull buffer and prepares the
 * limiter; the render block returns noConnection while that buffer is absent.
 */
#include "PeakLimiterUnit.h"

ComponentDescription PeakLimiterUnit::componentDescription() {
    return ComponentDescription{ComponentCode::effect, ComponentCode::peakLimiter, ComponentCode::systemManufacturer,
                                0, 0};
}

PeakLimiterUnit::PeakLimiterUnit(const ComponentDescription& description) : AudioUnit(description) {
    const AudioFormat format(48000, 2);
    inputBus_ = std::make_shared<AudioUnitBus>(format);
    inputs_ = AudioUnitBusArray::make(this, AudioUnitBusArray::Type::input, inputBus_);
    outputs_ = AudioUnitBusArray::make(this, AudioUnitBusArray::Type::output, std::make_shared<AudioUnitBus>(format));
}

void PeakLimiterUnit::allocateRenderResources() {
    AudioUnit::allocateRenderResources();
    // The format is read from the input bus at this point, so the buffer and the limiter follow
    // what the bus holds now and not the constructor's 48 kHz stereo.
    const AudioFormat& format = inputBus_->format();
    pullBuffer_ = std::make_unique<PcmBuffer>(format, maximumFramesToRender());
    limiter_.prepare(format.sampleRate(), format.channelCount());
}

void PeakLimiterUnit::deallocateRenderResources() {
    pullBuffer_.reset();
    AudioUnit::deallocateRenderResources();
}

AudioUnitRenderBlock PeakLimiterUnit::internalRenderBlock() {
    // The block captures this, so the unit has to outlive it. pullBuffer_ is looked up on each
    // call, which lets a block fetched before allocation work afterwards.
    return [this](RenderActionFlags*, const AudioTimeStamp* timeStamp, std::uint32_t frames, std::int64_t,
                  AudioBufferList* output, const void*, const PullInputBlock* pullInput) -> int {
        PcmBuffer* pull = pullBuffer_.get();
        if (!pullInput || !*pullInput || !pull || pull->frameCapacity() < frames || !output)
            return RenderStatus::noConnection;
        for (std::uint32_t i = 0; i < output->numberBuffers; ++i) {
            // A caller may pass null data pointers to get the unit's own memory. Buffers beyond
            // the pull buffer's channels stay null and end in noConnection below.
            if (!(*output)[i].data && i < pull->bufferList().numberBuffers) (*output)[i].data = pull->channel(i);
            (*output)[i].dataByteSize = frames * sizeof(float);
            if (!(*output)[i].data) return RenderStatus::noConnection;
        }
        RenderActionFlags flags = 0;
        const int status = (*pullInput)(&flags, timeStamp, frames, 0, output);
        if (status != RenderStatus::noErr) return status;
        float* channels[AudioBufferList::kMaxBuffers];
        std::uint32_t n = 0;
        // Pointers are collected after the pull, so the limiter works on the memory the list
        // refers to by then.
        for (std::uint32_t i = 0; i < output->numberBuffers; ++i)
            if ((*output)[i].data) channels[n++] = (*output)[i].data;
        limiter_.process(channels, n, frames);
        return RenderStatus::noErr;
    };
}
