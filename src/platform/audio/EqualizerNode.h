#pragma once

#include "AudioNode.h"
#include "Biquad.h"

#include <atomic>
#include <memory>
#include <vector>

enum class EqualizerFilterType { parametric, lowPass, highPass, lowShelf, highShelf, bandPass };

// One band of an EqualizerNode. Settings may be written from any thread; the render thread
// picks them up at its next render call.
class EqualizerBand {
public:
    EqualizerFilterType filterType() const { return type_.load(); }
    void setFilterType(EqualizerFilterType type) { type_.store(type); touch(); }
    float frequency() const { return frequency_.load(); }
    void setFrequency(float hz) { frequency_.store(hz); touch(); }
    // Octaves; used by parametric and band-pass bands.
    float bandwidth() const { return bandwidth_.load(); }
    void setBandwidth(float octaves) { bandwidth_.store(octaves); touch(); }
    // dB; used by parametric and shelf bands.
    float gain() const { return gain_.load(); }
    void setGain(float dB) { gain_.store(dB); touch(); }
    bool bypass() const { return bypass_.load(); }
    void setBypass(bool bypass) { bypass_.store(bypass); touch(); }

    // The band's response as the node computes it.
    BiquadCoefficients coefficients(double sampleRate) const;

private:
    friend class EqualizerNode;
    explicit EqualizerBand(std::atomic<std::uint32_t>* generation) : generation_(generation) {}
    void touch() { generation_->fetch_add(1, std::memory_order_release); }

    std::atomic<EqualizerFilterType> type_{EqualizerFilterType::parametric};
    std::atomic<float> frequency_{1000.0f};
    std::atomic<float> bandwidth_{0.5f};
    std::atomic<float> gain_{0.0f};
    std::atomic<bool> bypass_{true};
    std::atomic<std::uint32_t>* generation_;
};

// An equaliser of a fixed number of bands (RBJ cookbook biquads, one per band and channel,
// in series) followed by a global gain in dB. Bands start bypassed.
class EqualizerNode : public AudioNode {
public:
    explicit EqualizerNode(std::uint32_t numberOfBands);
    std::string name() const override { return "equalizer"; }

    std::uint32_t numberOfBands() const { return std::uint32_t(bands_.size()); }
    EqualizerBand& band(std::uint32_t i) { return *bands_.at(i); }
    const EqualizerBand& band(std::uint32_t i) const { return *bands_.at(i); }
    float globalGain() const { return globalGain_.load(); }
    void setGlobalGain(float dB) { globalGain_.store(dB); }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    void allocateResources(std::uint32_t maxFrames) override;
    void deallocateResources() override;

private:
    void updateCoefficients();

    std::atomic<std::uint32_t> generation_{1};
    std::vector<std::unique_ptr<EqualizerBand>> bands_;
    std::atomic<float> globalGain_{0.0f};
    // render-thread state
    std::uint32_t seenGeneration_ = 0;
    double sampleRate_ = 48000;
    std::vector<BiquadCoefficients> coefficients_;
    std::vector<char> active_;
    std::vector<BiquadState> states_;  // bands × channels
    std::uint32_t channels_ = 0;
};
