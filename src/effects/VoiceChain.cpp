/*
 * Builds one voice's node chain, wires it into an engine and keeps its settings current. The
 * constructor makes the nodes, sets what doesn't depend on the voice, connects everything and ends
 * with apply. apply stores the voice and sets the static parameters, then calls modulate, which
 * works from a locked copy of the voice and updates only the shifter's values and the output
 * volume. The stored voice is thus the link between the thread that applies and the one that
 * modulates.
 */
#include "VoiceChain.h"

#include "FormantShifterUnit.h"
#include "FourCC.h"
#include "GrainAudioUnit.h"
#include "platform/audio/AudioEngineException.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

ComponentDescription limiterDescription() {
    return {fourCC("aufx"), fourCC("lmtr"), fourCC("appl"), 0, 0};
}

// Called from the constructor's initialiser list, so an unusable rate throws before a single node
// is made.
AudioFormat chainFormat(const AudioFormat& source) {
    const AudioFormat format = AudioFormat::standard(source.sampleRate(), 2);
    if (!format.isValid()) {
        throw AudioEngineException(
            AudioEngineException::kName,
            "No two-channel format can be made at a sample rate of " +
                std::to_string(source.sampleRate()) + " Hz.");
    }
    return format;
}

}  // namespace

VoiceChain::VoiceChain(const Voice& voice, RenderEngine& engine, AudioNode& source,
                       const AudioFormat& sourceFormat)
    : voice_(voice), format_(chainFormat(sourceFormat)) {
    converter = std::make_shared<MixerNode>();
    shifter = InPlaceEffectUnit::makeNode<FormantShifterUnit>("frmt", "Formant Shifter");
    grain = InPlaceEffectUnit::makeNode<GrainAudioUnit>("grai", "Grain");
    eq = std::make_shared<EqualizerNode>(4);
    reverb = std::make_shared<ReverbNode>();
    limiter = std::make_shared<EffectNode>(limiterDescription());
    output = std::make_shared<MixerNode>();
    // The units are created through the component registry, so their type is checked before use.
    // Both are plain pointers into units owned by the shifter and grain nodes, and last only as
    // long as those nodes.
    shifterUnit_ = dynamic_cast<FormantShifterUnit*>(shifter->audioUnit());
    grainUnit_ = dynamic_cast<GrainAudioUnit*>(grain->audioUnit());
    if (!shifterUnit_ || !grainUnit_) {
        throw AudioEngineException(AudioEngineException::kName,
                                   "The voice effects are registered with other units.");
    }
    // The converter spreads a mono source over both channels, so one of them is shifted.
    shifterUnit_->setIdenticalChannels(sourceFormat.channelCount() == 1);

    eq->band(highPassBand).setFilterType(EqualizerFilterType::highPass);
    eq->band(lowShelfBand).setFilterType(EqualizerFilterType::lowShelf);
    eq->band(lowShelfBand).setFrequency(200);
    eq->band(presenceBand).setFilterType(EqualizerFilterType::parametric);
    eq->band(presenceBand).setFrequency(2400);
    eq->band(presenceBand).setBandwidth(1.2f);
    eq->band(lowPassBand).setFilterType(EqualizerFilterType::lowPass);
    reverb->loadFactoryPreset(ReverbPreset::smallRoom);

    // Listed in signal order: the loop below connects each node to its successor, and the cleanup
    // walks the same list backwards.
    const std::vector<std::shared_ptr<AudioNode>> nodes = {converter, shifter, grain, eq,
                                                           reverb,    limiter, output};
    // Counts only the attaches that succeeded. If the third one throws, this is 2, and the cleanup
    // detaches the shifter and then the converter, touching no node the engine never took.
    std::size_t attached = 0;
    try {
        for (const auto& node : nodes) {
            engine.attach(node);
            ++attached;
        }
        // Only this link carries the source's own format; the converter's output and everything
        // after it use the chain format.
        engine.connect(source, *converter, sourceFormat);
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
            engine.connect(*nodes[i], *nodes[i + 1], format_);
        engine.connect(*output, engine.mainMixerNode(), format_);
    } catch (...) {
        for (std::size_t i = attached; i-- > 0;) engine.detach(*nodes[i]);
        throw;
    }
    // Set only once the whole graph is connected, so isAttached is never true for a half-built
    // chain.
    engine_ = &engine;
    apply(voice);
}

void VoiceChain::detach() {
    if (!engine_) return;
    // The pointer is cleared before the nodes are taken out, which makes a second call return
    // early. The nodes themselves stay alive in their members, so a late modulate still has
    // something to write to.
    RenderEngine& engine = *std::exchange(engine_, nullptr);
    for (AudioNode* node : {static_cast<AudioNode*>(output.get()), static_cast<AudioNode*>(limiter.get()),
                            static_cast<AudioNode*>(reverb.get()), static_cast<AudioNode*>(eq.get()),
                            static_cast<AudioNode*>(grain.get()), static_cast<AudioNode*>(shifter.get()),
                            static_cast<AudioNode*>(converter.get())})
        engine.detach(*node);
}

Voice VoiceChain::voice() const {
    std::lock_guard guard(lock_);
    return voice_;
}

void VoiceChain::apply(const Voice& voice) {
    {
        std::lock_guard guard(lock_);
        voice_ = voice;
    }
    EqualizerBand& highPass = eq->band(highPassBand);
    highPass.setFrequency(voice.lowCut <= 20 ? 20.0f : voice.lowCut);
    // Cuts of 25 Hz or less switch the band off, while the frequency is still set and kept at 20
    // or above: a lowCut of 0 gives 20 Hz, bypassed.
    highPass.setBypass(voice.lowCut <= 25);
    EqualizerBand& shelf = eq->band(lowShelfBand);
    shelf.setGain(voice.body);
    shelf.setBypass(voice.body == 0);
    EqualizerBand& presence = eq->band(presenceBand);
    presence.setGain(voice.presence);
    presence.setBypass(voice.presence == 0);
    EqualizerBand& lowPass = eq->band(lowPassBand);
    lowPass.setFrequency(voice.highCut);
    lowPass.setBypass(voice.highCut >= 19000);
    reverb->setWetDryMix(voice.reverb);
    grainUnit_->amount.store(voice.grain, std::memory_order_relaxed);
    eq->setGlobalGain(voice.gain);
    // Pitch, formant, target pitch and tremolo reach the nodes only through modulate, so this call
    // makes the new voice take effect without waiting for a tick.
    modulate(0);
}

double VoiceChain::vibratoPitch(const Voice& voice, double t) {
    if (!(voice.vibratoDepth > 0)) return voice.pitch;
    // The slower second sine, at 0.37 of the rate, keeps the cycles from being identical. Dividing
    // by 1.35, the sum of both amplitudes, holds the swing within the depth: pitch 200 with depth
    // 30 stays between 170 and 230 cents. At time 0 the offset isn't zero but about a quarter of
    // the depth, here 7.5 cents.
    const double w = kTwoPi * double(voice.vibratoRate);
    return double(voice.pitch) +
           double(voice.vibratoDepth) * (std::sin(w * t) + 0.35 * std::sin(0.37 * w * t + 1.3)) /
               1.35;
}

float VoiceChain::tremoloVolume(float depth, float rate, double t) {
    if (!(depth > 0)) return 1.0f;
    // With depth 0.4 the volume is 0.8 at time 0 and swings between 0.6 and 1.
    return float(1.0 - double(depth) * (1.0 + std::sin(kTwoPi * double(rate) * t)) / 2.0);
}

void VoiceChain::modulate(double t) {
    // One copy serves the whole tick, so an apply on another thread can't mix two voices' values
    // within it.
    const Voice v = voice();
    const double p = vibratoPitch(v, t);
    // Cents become semitones, so 250 is stored as 2.5. This value already contains the vibrato;
    // the next one repeats the vibrato's share alone.
    shifterUnit_->pitchSemitones.store(float(p / 100.0), std::memory_order_relaxed);
    shifterUnit_->vibratoSemitones.store(float((p - double(v.pitch)) / 100.0),
                                         std::memory_order_relaxed);
    shifterUnit_->targetHz.store(v.targetPitch, std::memory_order_relaxed);
    shifterUnit_->formantSemitones.store(v.formant, std::memory_order_relaxed);
    output->setOutputVolume(tremoloVolume(v.tremoloDepth, v.tremoloRate, t));
}

void VoiceChain::installRawTap(std::function<void(const PcmBuffer&)> handler) {
    // Tapping the converter's output gives the handler the source before any effect, already in
    // the chain's format.
    converter->installTap(0, 1024, format_,
                          [handler = std::move(handler)](const PcmBuffer& buffer,
                                                         const AudioTimeStamp&) {
                              handler(buffer);
                          });
}
