#pragma once

#include "AudioNode.h"
#include "Freeverb.h"

#include <atomic>
#include <memory>

enum class ReverbPreset { smallRoom, mediumRoom, largeRoom };

// A reverb (Freeverb-style, see Freeverb.h) with factory presets and a wet/dry mix in
// percent: 0 gives the dry input unchanged, 100 only the reverberation. Mono streams are
// reverberated through the left channel; channels beyond two pass dry.
class ReverbNode : public AudioNode {
public:
    ReverbNode();
    std::string name() const override { return "reverb"; }

    void loadFactoryPreset(ReverbPreset preset);
    float wetDryMix() const { return wetDryMix_.load(); }
    void setWetDryMix(float percent) { wetDryMix_.store(percent); }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    void allocateResources(std::uint32_t maxFrames) override;
    void deallocateResources() override;

private:
    std::atomic<float> wetDryMix_{100.0f};
    std::atomic<std::uint32_t> presetGeneration_{1};
    std::atomic<float> roomSize_{0.3f}, damping_{0.6f};
    std::uint32_t seenPreset_ = 0;
    Freeverb reverb_;
    bool prepared_ = false;
    std::unique_ptr<float[]> wet_;  // 2 × maxFrames
    std::uint32_t capacity_ = 0;
};
