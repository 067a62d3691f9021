#pragma once

#include "platform/audio/AudioFormat.h"
#include "platform/audio/EffectNode.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/ReverbNode.h"
#include "voices/Voice.h"

#include <functional>
#include <memory>
#include <mutex>

class FormantShifterUnit;
class GrainAudioUnit;

// The chain of nodes that turns one voice into sound inside one rendering engine, behind a
// given source node: converter mixer (source format to the chain's stereo format; the raw
// tap sits on its output), formant shifter, grain, four-band equaliser with the output gain,
// reverb, the system peak limiter, and an output mixer whose volume carries the tremolo.
class VoiceChain {
public:
    // Equaliser bands.
    static constexpr std::uint32_t highPassBand = 0;
    static constexpr std::uint32_t lowShelfBand = 1;
    static constexpr std::uint32_t presenceBand = 2;
    static constexpr std::uint32_t lowPassBand = 3;

    // Builds the chain in `engine` after `source` (already attached), which renders in
    // `sourceFormat`, connects it to the engine's main mixer and applies `voice`. Failures of
    // the graph are raised as AudioEngineException (run it through guardedAudio); so is a
    // source rate that gives no valid two-channel format, before anything is attached. A
    // failed build leaves none of its nodes in the engine.
    VoiceChain(const Voice& voice, RenderEngine& engine, AudioNode& source,
               const AudioFormat& sourceFormat);
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // Takes the chain's nodes out of its engine: they stop rendering, the source and the
    // main mixer lose their connections to them, and their render resources are freed. Runs
    // where the engine's graph is changed (main thread, or an export's task), when the chain
    // is replaced or torn down; the destructor doesn't, since the modulator's thread may hold
    // the last reference. modulate() stays safe afterwards. A second call does nothing.
    void detach();
    bool isAttached() const { return engine_ != nullptr; }

    // Maps a voice onto the nodes, then modulates at time 0.
    void apply(const Voice& voice);
    // The time-dependent part at `t` seconds: vibrato into the shifter, tremolo into the
    // output volume. Safe from the modulator's thread.
    void modulate(double t);
    // Hands each 1024-frame buffer of the unprocessed source, in the chain format, to `handler`
    // (on the tap's own thread).
    void installRawTap(std::function<void(const PcmBuffer&)> handler);

    // The voice last applied (a copy, taken under the chain's lock).
    Voice voice() const;
    // Standard (32-bit float, deinterleaved), two channels, at the source's rate.
    const AudioFormat& format() const { return format_; }

    FormantShifterUnit& shifterUnit() const { return *shifterUnit_; }
    GrainAudioUnit& grainUnit() const { return *grainUnit_; }

    // Output volume for a tremolo of `depth` (0 to 1) at `rate` Hz at time t: between 1 and
    // 1 - depth; exactly 1 without depth.
    static float tremoloVolume(float depth, float rate, double t);
    // Pitch in cents with the vibrato of the voice at time t.
    static double vibratoPitch(const Voice& voice, double t);

    std::shared_ptr<MixerNode> converter;
    std::shared_ptr<EffectNode> shifter;
    std::shared_ptr<EffectNode> grain;
    std::shared_ptr<EqualizerNode> eq;
    std::shared_ptr<ReverbNode> reverb;
    std::shared_ptr<EffectNode> limiter;
    std::shared_ptr<MixerNode> output;

private:
    mutable std::mutex lock_;  // guards voice_ only
    Voice voice_;
    AudioFormat format_;
    RenderEngine* engine_ = nullptr;  // until detach()
    FormantShifterUnit* shifterUnit_ = nullptr;
    GrainAudioUnit* grainUnit_ = nullptr;
};
