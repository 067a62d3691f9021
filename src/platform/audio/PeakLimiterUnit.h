#pragma once

#include "AudioUnit.h"
#include "PcmBuffer.h"
#include "PeakLimiter.h"

#include <memory>

// The built-in "system" peak limiter: effect component aufx/lmtr/appl at its default settings
// (attack about 12 ms, release about 24 ms, ceiling at full scale).
class PeakLimiterUnit : public AudioUnit {
public:
    static ComponentDescription componentDescription();

    explicit PeakLimiterUnit(const ComponentDescription& description);

    AudioUnitBusArray* inputBusses() override { return inputs_.get(); }
    AudioUnitBusArray* outputBusses() override { return outputs_.get(); }
    bool canProcessInPlace() const override { return true; }
    void allocateRenderResources() override;
    void deallocateRenderResources() override;

    std::uint32_t latencyFrames() const { return limiter_.latencyFrames(); }

protected:
    AudioUnitRenderBlock internalRenderBlock() override;

private:
    std::shared_ptr<AudioUnitBus> inputBus_;
    std::shared_ptr<AudioUnitBusArray> inputs_;
    std::shared_ptr<AudioUnitBusArray> outputs_;
    std::unique_ptr<PcmBuffer> pullBuffer_;
    PeakLimiter limiter_;
};
