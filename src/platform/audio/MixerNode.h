#pragma once

#include "AudioNode.h"
#include "FormatConverter.h"
#include "PcmBuffer.h"
#include "RealtimeResampler.h"

#include <atomic>
#include <memory>
#include <vector>

// Sums its inputs, each converted from its own format to the mixer's output format (channel
// mapping, then sample-rate conversion with a RealtimeResampler), and applies an output volume. A volume change ramps
// over one render call so that the modulated volume carries no clicks.
class MixerNode : public AudioNode {
public:
    MixerNode();
    std::string name() const override { return "mixer"; }

    float outputVolume() const { return volume_.load(std::memory_order_relaxed); }
    void setOutputVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    // The first input bus with nothing connected.
    std::uint32_t nextAvailableInputBus() const;

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    bool convertsFormat() const override { return true; }
    bool growsInputs() const override { return true; }
    void allocateResources(std::uint32_t maxFrames) override;
    void deallocateResources() override;

private:
    struct Input {
        MixerNode* mixer = nullptr;
        std::uint32_t bus = 0;
        AudioFormat format;
        std::unique_ptr<PcmBuffer> pulled;  // in the input's format
        std::unique_ptr<RealtimeResampler> resampler;
        AudioTimeStamp timeStamp;           // of the next pull, in the input's rate
    };
    int renderInput(std::uint32_t bus, Input& input, std::uint32_t frames, const AudioTimeStamp& timeStamp);
    static int pullForResampler(void* context, float* const* channels, std::uint32_t frames);

    std::atomic<float> volume_{1.0f};
    float appliedVolume_ = 1.0f;
    std::vector<Input> prepared_;
    std::unique_ptr<PcmBuffer> scratch_;  // one input's contribution in the output format
};
