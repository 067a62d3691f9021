#include "FormantShifterUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr float kMaxTargetShift = 14.0f;  // semitones
constexpr float kFormantFollow = 0.25f;
}  // namespace

FormantShifterUnit::FormantShifterUnit(const ComponentDescription& description)
    : InPlaceEffectUnit(description) {}

FormantShifterUnit::~FormantShifterUnit() {
    release();
}

FormantShifterUnit::Shift FormantShifterUnit::shiftFor(float pitchSemitones,
                                                       float vibratoSemitones, float targetHz,
                                                       float formantSemitones,
                                                       float detectedHz) {
    if (targetHz > 0 && detectedHz > 0) {
        const float a = std::clamp(12.0f * std::log2(targetHz / detectedHz), -kMaxTargetShift,
                                   kMaxTargetShift);
        return {vibratoSemitones + a, formantSemitones + kFormantFollow * a};
    }
    return {pitchSemitones, formantSemitones};
}

void FormantShifterUnit::prepare(const AudioFormat& format, std::uint32_t maxFrames) {
    release();
    const std::uint32_t channels = format.channelCount();
    shifter = mivo_shifter_create(static_cast<int32_t>(channels), format.sampleRate());
    tracker.reset(format.sampleRate());
    detectedHz.store(0, std::memory_order_relaxed);
    scratch.assign(channels, std::vector<float>(maxFrames));
    inputPointers.assign(channels, nullptr);
    outputPointers.assign(channels, nullptr);
    scratchFrames = maxFrames;
}

void FormantShifterUnit::release() {
    mivo_shifter_destroy(shifter);
    shifter = nullptr;
    scratch.clear();
    scratch.shrink_to_fit();
    inputPointers.clear();
    inputPointers.shrink_to_fit();
    outputPointers.clear();
    outputPointers.shrink_to_fit();
    scratchFrames = 0;
}

void FormantShifterUnit::deallocateRenderResources() {
    InPlaceEffectUnit::deallocateRenderResources();
    release();
}

void FormantShifterUnit::process(AudioBufferList& buffers, std::uint32_t frames) {
    if (!shifter || inputPointers.empty() || outputPointers.empty()) return;
    if (frames == 0 || frames > scratchFrames) return;
    const std::size_t channels = scratch.size();
    std::size_t n = std::min<std::size_t>(buffers.numberBuffers, channels);
    for (std::size_t i = 0; i < n; ++i) {
        if (!buffers[std::uint32_t(i)].data) {
            n = i;
            break;
        }
    }
    if (n == 0) return;  // nothing to shift: the input passes through
    for (std::size_t i = 0; i < n; ++i) {
        float* out = buffers[std::uint32_t(i)].data;
        if (out != scratch[i].data()) std::memcpy(scratch[i].data(), out, frames * sizeof(float));
        inputPointers[i] = scratch[i].data();
        outputPointers[i] = out;
    }
    // A call with fewer buffers than prepared channels: the missing channels are fed the
    // first channel and their output goes into their own (unused) scratch buffers, so the
    // shifter only ever sees memory of this call and keeps running in step.
    for (std::size_t i = n; i < channels; ++i) {
        inputPointers[i] = scratch[0].data();
        outputPointers[i] = scratch[i].data();
    }

    const float formant = formantSemitones.load(std::memory_order_relaxed);
    const float pitch = pitchSemitones.load(std::memory_order_relaxed);

    tracker.analyze(scratch[0].data(), static_cast<int>(frames));
    const float detected = tracker.smoothedHz();
    detectedHz.store(detected, std::memory_order_relaxed);

    const Shift shift = shiftFor(pitch, vibratoSemitones.load(std::memory_order_relaxed),
                                 targetHz.load(std::memory_order_relaxed), formant, detected);
    mivo_shifter_set(shifter, shift.pitch, shift.formant);
    mivo_shifter_process(shifter, inputPointers.data(), outputPointers.data(),
                         static_cast<int32_t>(frames));
}
