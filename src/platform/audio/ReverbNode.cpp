/*
 * Pulls the input into the output buffers and blends Freeverb's wet signal over it in place. The
 * setters only store atomics, which render picks up on its next call. Until resources are
 * allocated, or when more frames than the capacity are asked for, the input passes through dry.
 */
#include "ReverbNode.h"

#include <algorithm>

ReverbNode::ReverbNode() : AudioNode(1) { loadFactoryPreset(ReverbPreset::mediumRoom); }

void ReverbNode::loadFactoryPreset(ReverbPreset preset) {
    switch (preset) {
    case ReverbPreset::smallRoom: roomSize_.store(0.30f); damping_.store(0.60f); break;
    case ReverbPreset::mediumRoom: roomSize_.store(0.55f); damping_.store(0.50f); break;
    case ReverbPreset::largeRoom: roomSize_.store(0.80f); damping_.store(0.40f); break;
    }
    // Raised after both values are stored, so a render that sees the new count also reads the new
    // values.
    presetGeneration_.fetch_add(1);
}

void ReverbNode::allocateResources(std::uint32_t maxFrames) {
    reverb_.prepare(outputFormat(0).sampleRate());
    wet_ = std::make_unique<float[]>(std::size_t(maxFrames) * 2);
    capacity_ = maxFrames;
    // The counter starts at 1, so 0 makes the next render apply the settings to the freshly
    // prepared reverb.
    seenPreset_ = 0;
    prepared_ = true;
}

void ReverbNode::deallocateResources() {
    prepared_ = false;
    wet_.reset();
    capacity_ = 0;
}

int ReverbNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    const int status = pullInput(0, frames, timeStamp, out);
    if (status != RenderStatus::noErr || !prepared_ || out.numberBuffers == 0 || frames > capacity_) return status;
    const std::uint32_t generation = presetGeneration_.load();
    if (generation != seenPreset_) {
        seenPreset_ = generation;
        reverb_.setSettings(Freeverb::Settings{roomSize_.load(), damping_.load(), 1.0f});
    }
    const float mix = std::clamp(wetDryMix_.load(std::memory_order_relaxed), 0.0f, 100.0f) / 100.0f;
    float* left = out[0].data;
    // With one buffer right aliases left, and the second blend below is skipped; otherwise the wet
    // signal would be mixed in twice.
    float* right = out.numberBuffers > 1 ? out[1].data : out[0].data;
    float* wetL = wet_.get();
    float* wetR = wet_.get() + capacity_;
    // The tail keeps running at 0 % so that raising the mix brings in a settled reverb.
    reverb_.process(left, right, wetL, wetR, frames);
    if (mix <= 0.0f) return RenderStatus::noErr;
    const float dry = 1.0f - mix;
    for (std::uint32_t f = 0; f < frames; ++f) left[f] = left[f] * dry + wetL[f] * mix;
    if (right != left)
        for (std::uint32_t f = 0; f < frames; ++f) right[f] = right[f] * dry + wetR[f] * mix;
    return RenderStatus::noErr;
}
