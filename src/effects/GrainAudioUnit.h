#pragma once

#include "GrainDSP.h"
#include "InPlaceEffectUnit.h"

#include <atomic>
#include <cstdint>

// Gives a voice an aged, rough texture (see GrainDSP), scaled by `amount` from 0 to 1, a
// single 32-bit value written by the voice chain and read once per render call.
class GrainAudioUnit : public InPlaceEffectUnit {
public:
    explicit GrainAudioUnit(const ComponentDescription& description);

    std::atomic<float> amount{0};

    void prepare(const AudioFormat& format, std::uint32_t maxFrames) override;
    void process(AudioBufferList& buffers, std::uint32_t frames) override;

    const GrainDSP& state() const { return dsp_; }

private:
    GrainDSP dsp_;
};
