/*
 * Applies a chain of biquad filters and then a global gain to the input, in place in the output
 * buffer. Band setters bump a shared generation counter; render compares it with the last value
 * seen and recomputes coefficients only after a change. allocateResources must run first, because
 * it sizes the per-band and per-channel state.
 */
#include "EqualizerNode.h"

#include <cmath>

BiquadCoefficients EqualizerBand::coefficients(double sampleRate) const {
    using Shape = BiquadCoefficients::Shape;
    Shape shape = Shape::peaking;
    switch (filterType()) {
    case EqualizerFilterType::parametric: shape = Shape::peaking; break;
    case EqualizerFilterType::lowPass: shape = Shape::lowPass; break;
    case EqualizerFilterType::highPass: shape = Shape::highPass; break;
    case EqualizerFilterType::lowShelf: shape = Shape::lowShelf; break;
    case EqualizerFilterType::highShelf: shape = Shape::highShelf; break;
    case EqualizerFilterType::bandPass: shape = Shape::bandPass; break;
    }
    return BiquadCoefficients::make(shape, sampleRate, frequency(), gain(), bandwidth());
}

EqualizerNode::EqualizerNode(std::uint32_t numberOfBands) : AudioNode(1) {
    for (std::uint32_t i = 0; i < numberOfBands; ++i)
        bands_.push_back(std::unique_ptr<EqualizerBand>(new EqualizerBand(&generation_)));
}

void EqualizerNode::allocateResources(std::uint32_t) {
    const AudioFormat format = outputFormat(0);
    sampleRate_ = format.sampleRate();
    channels_ = format.channelCount();
    coefficients_.assign(bands_.size(), BiquadCoefficients{});
    active_.assign(bands_.size(), 0);
    states_.assign(bands_.size() * channels_, BiquadState{});
    // The counter starts at 1, so 0 makes the first render compute every band.
    seenGeneration_ = 0;
}

void EqualizerNode::deallocateResources() {
    coefficients_.clear();
    active_.clear();
    states_.clear();
    channels_ = 0;
}

void EqualizerNode::updateCoefficients() {
    // Read before the settings: a change made during the loop bumps the counter again and is
    // picked up by the next render.
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    if (generation == seenGeneration_) return;
    seenGeneration_ = generation;
    for (std::size_t b = 0; b < bands_.size(); ++b) {
        const bool wasActive = active_[b];
        active_[b] = !bands_[b]->bypass();
        if (active_[b]) coefficients_[b] = bands_[b]->coefficients(sampleRate_);
        // A band coming back from bypass holds history from older audio, so it is cleared; a band
        // that stayed active keeps it, to avoid a break in the sound.
        if (active_[b] && !wasActive)
            for (std::uint32_t c = 0; c < channels_; ++c) states_[b * channels_ + c].reset();
    }
}

int EqualizerNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    const int status = pullInput(0, frames, timeStamp, out);
    if (status != RenderStatus::noErr || channels_ == 0) return status;
    updateCoefficients();
    const std::uint32_t channels = std::min(channels_, out.numberBuffers);
    // Decibels to a linear factor: -20 dB gives 0.1, and 0 dB gives exactly 1, which skips the
    // multiplication below.
    const float gain = float(std::pow(10.0, globalGain_.load(std::memory_order_relaxed) / 20.0));
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* x = out[c].data;
        for (std::size_t b = 0; b < bands_.size(); ++b) {
            if (!active_[b]) continue;
            // States lie band by band: with 2 channels, band 3 on channel 1 uses index 7.
            BiquadState& state = states_[b * channels_ + c];
            const BiquadCoefficients& k = coefficients_[b];
            for (std::uint32_t f = 0; f < frames; ++f) x[f] = state.process(k, x[f]);
        }
        if (gain != 1.0f)
            for (std::uint32_t f = 0; f < frames; ++f) x[f] *= gain;
    }
    return RenderStatus::noErr;
}
