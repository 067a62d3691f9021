/*
 * Bridges the render call's buffer list to GrainDSP, which keeps the signal state from one call to
 * the next.
 */
#include "GrainAudioUnit.h"

GrainAudioUnit::GrainAudioUnit(const ComponentDescription& description)
    : InPlaceEffectUnit(description) {}

void GrainAudioUnit::prepare(const AudioFormat& format, std::uint32_t maxFrames) {
    dsp_.prepare(static_cast<float>(format.sampleRate()));
}

void GrainAudioUnit::process(AudioBufferList& buffers, std::uint32_t frames) {
    float* channels[AudioBufferList::kMaxBuffers];
    int count = 0;
    for (std::uint32_t i = 0; i < buffers.numberBuffers && i < AudioBufferList::kMaxBuffers; ++i) {
        // Channels end at the first buffer without memory; passing the same pointer array as input
        // and output makes the work happen in place.
        if (!buffers[i].data) break;
        channels[count++] = buffers[i].data;
    }
    dsp_.process(channels, count, channels, count, static_cast<int>(frames),
                amount.load(std::memory_order_relaxed));
}
