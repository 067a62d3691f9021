#pragma once

#include "FormantDSP/mivo_shifter.h"
#include "InPlaceEffectUnit.h"
#include "PitchTracker.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The first effect of every voice chain: shifts pitch and formants, tracks the pitch of the
// incoming voice and, when a target pitch is set, works out the shift that moves the voice
// there. The five parameters are single 32-bit values that other threads write and read
// without a lock (relaxed atomics); the render thread reads each once per call.
class FormantShifterUnit : public InPlaceEffectUnit {
public:
    explicit FormantShifterUnit(const ComponentDescription& description);
    ~FormantShifterUnit() override;

    std::atomic<float> pitchSemitones{0};    // manual shift, vibrato included
    std::atomic<float> targetHz{0};          // 0 = automatic pitch off
    std::atomic<float> vibratoSemitones{0};  // the vibrato part of the shift
    std::atomic<float> formantSemitones{0};
    // Smoothed detected pitch in Hz, written by the render thread; 0 until detected since
    // the last prepare.
    std::atomic<float> detectedHz{0};

    // The shift and formant shift (semitones) one render call asks of the shifter: with a
    // target and a detected pitch, the vibrato plus the way to the target (at most 14
    // semitones either way) and a quarter of that way added to the formant; else the manual
    // values.
    struct Shift {
        float pitch;
        float formant;
    };
    static Shift shiftFor(float pitchSemitones, float vibratoSemitones, float targetHz,
                          float formantSemitones, float detectedHz);

    // Whether every input channel carries the same signal (a mono source spread over the
    // chain's channels). The shifter then shifts the first channel only and copies the
    // result to the others, at half the cost for stereo. Takes effect at the next prepare.
    void setIdenticalChannels(bool identical) { identicalChannels_ = identical; }

    void prepare(const AudioFormat& format, std::uint32_t maxFrames) override;
    void process(AudioBufferList& buffers, std::uint32_t frames) override;
    void deallocateRenderResources() override;

private:
    void release();

    PitchTracker tracker_;
    mivo_shifter* shifter_ = nullptr;
    std::vector<std::vector<float>> scratch_;  // a copy of each input channel
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::uint32_t scratchFrames_ = 0;
    bool identicalChannels_ = false;
    std::size_t shiftedChannels_ = 0;  // channels the shifter was made with
};
