/*
 * Shifts a block in place: the input is copied to scratch, its pitch is tracked, and the shifter
 * writes its output back over the caller's buffers. prepare allocates everything process needs,
 * and release returns the unit to an empty state in which process leaves the audio untouched.
 * Parameters are read anew for each block, so a change takes effect at the next call.
 */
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
    // Both values must be positive for the ratio and its logarithm to make sense. A target of 220
    // Hz with 110 Hz detected gives 12 semitones and adds 3 to the formant; with 55 Hz detected
    // the way of 24 is cut to 14 and adds 3.5. The manual pitch is left out here because it
    // already contains the vibrato.
    if (targetHz > 0 && detectedHz > 0) {
        const float a = std::clamp(12.0f * std::log2(targetHz / detectedHz), -kMaxTargetShift,
                                   kMaxTargetShift);
        return {vibratoSemitones + a, formantSemitones + kFormantFollow * a};
    }
    return {pitchSemitones, formantSemitones};
}

void FormantShifterUnit::prepare(const AudioFormat& format, std::uint32_t maxFrames) {
    // Frees the shifter of an earlier prepare, whose handle would otherwise be overwritten and
    // lost.
    release();
    const std::uint32_t channels = format.channelCount();
    shiftedChannels_ = identicalChannels_ ? std::min<std::uint32_t>(channels, 1) : channels;
    shifter_ = mivo_shifter_create(static_cast<int32_t>(shiftedChannels_), format.sampleRate());
    tracker_.reset(format.sampleRate());
    // Back to "not detected", so a pitch from the previous run isn't reported as current.
    detectedHz.store(0, std::memory_order_relaxed);
    scratch_.assign(channels, std::vector<float>(maxFrames));
    inputPointers_.assign(channels, nullptr);
    outputPointers_.assign(channels, nullptr);
    scratchFrames_ = maxFrames;
}

void FormantShifterUnit::release() {
    mivo_shifter_destroy(shifter_);
    // Cleared so that a later release can't destroy the same shifter twice and process sees there
    // is none.
    shifter_ = nullptr;
    scratch_.clear();
    scratch_.shrink_to_fit();
    inputPointers_.clear();
    inputPointers_.shrink_to_fit();
    outputPointers_.clear();
    outputPointers_.shrink_to_fit();
    scratchFrames_ = 0;
    shiftedChannels_ = 0;
}

void FormantShifterUnit::deallocateRenderResources() {
    InPlaceEffectUnit::deallocateRenderResources();
    release();
}

void FormantShifterUnit::process(AudioBufferList& buffers, std::uint32_t frames) {
    if (!shifter_ || inputPointers_.empty() || outputPointers_.empty()) return;
    // Each scratch channel holds `scratchFrames_` samples, so a longer block would overrun it; it
    // passes through unshifted instead.
    if (frames == 0 || frames > scratchFrames_) return;
    const std::size_t channels = scratch_.size();
    // `n` counts the leading buffers that have data: with data in buffers 0 and 2 but not in 1, it
    // is 1.
    std::size_t n = std::min<std::size_t>(buffers.numberBuffers, channels);
    for (std::size_t i = 0; i < n; ++i) {
        if (!buffers[std::uint32_t(i)].data) {
            n = i;
            break;
        }
    }
    if (n == 0) return;  // nothing to shift: the input passes through
    const std::size_t shifted = shiftedChannels_;
    for (std::size_t i = 0; i < std::min(n, shifted); ++i) {
        float* out = buffers[std::uint32_t(i)].data;
        // The shifter reads this copy while it writes to `out`, so output can't overwrite input
        // still to be read. The test avoids a memcpy onto itself, which is undefined.
        if (out != scratch_[i].data()) std::memcpy(scratch_[i].data(), out, frames * sizeof(float));
        inputPointers_[i] = scratch_[i].data();
        outputPointers_[i] = out;
    }
    // A call with fewer buffers than prepared channels: the missing channels are fed the
    // first channel and their output goes into their own (unused) scratch buffers, so the
    // shifter only ever sees memory of this call and keeps running in step.
    for (std::size_t i = n; i < shifted; ++i) {
        // Since `n` is at least 1 here, scratch channel 0 has been filled above and is never used
        // as an output.
        inputPointers_[i] = scratch_[0].data();
        outputPointers_[i] = scratch_[i].data();
    }

    const float formant = formantSemitones.load(std::memory_order_relaxed);
    const float pitch = pitchSemitones.load(std::memory_order_relaxed);

    // Analyses the unshifted copy, so the way to the target is measured from the incoming voice
    // and not from the shifter's own output.
    tracker_.analyze(scratch_[0].data(), static_cast<int>(frames));
    const float detected = tracker_.smoothedHz();
    detectedHz.store(detected, std::memory_order_relaxed);

    const Shift shift = shiftFor(pitch, vibratoSemitones.load(std::memory_order_relaxed),
                                 targetHz.load(std::memory_order_relaxed), formant, detected);
    mivo_shifter_set(shifter_, shift.pitch, shift.formant);
    mivo_shifter_process(shifter_, inputPointers_.data(), outputPointers_.data(),
                         static_cast<int32_t>(frames));
    // Channels left out of the shift carry the same signal as the first: they get its output.
    for (std::size_t i = shifted; i < n; ++i)
        std::memcpy(buffers[std::uint32_t(i)].data, outputPointers_[0], frames * sizeof(float));
}
