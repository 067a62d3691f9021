/*
 * Builds a stereo wet signal by feeding the mono sum of both inputs through separate left and
 * right filter banks, then cross-mixing the two results. prepare() sizes the delay lines and has
 * to come before process(), which writes silence until then. Settings may be given earlier:
 * setSettings() stores them and prepare() applies them again.
 */
#include "Freeverb.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int kCombTunings[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassTunings[4] = {556, 441, 341, 225};
constexpr int kStereoSpread = 23;
constexpr float kFixedGain = 0.015f;
constexpr float kScaleWet = 3.0f;
constexpr float kScaleDamp = 0.4f;
constexpr float kScaleRoom = 0.28f;
constexpr float kOffsetRoom = 0.7f;
}  // namespace

void Freeverb::prepare(double sampleRate) {
    const double scale = sampleRate / 44100.0;
    // Rounds to whole samples: at 48 kHz the tuning 1116 becomes 1116 × 48000 / 44100, about 1215.
    // The minimum of 1 keeps the buffers non-empty, which the filters' index handling relies on.
    auto length = [&](int tuning) { return std::max<std::size_t>(1, std::size_t(std::lround(tuning * scale))); };
    for (int i = 0; i < 8; ++i) {
        combL_[i].buffer.assign(length(kCombTunings[i]), 0.0f);
        combR_[i].buffer.assign(length(kCombTunings[i] + kStereoSpread), 0.0f);
    }
    for (int i = 0; i < 4; ++i) {
        allpassL_[i].buffer.assign(length(kAllpassTunings[i]), 0.0f);
        allpassR_[i].buffer.assign(length(kAllpassTunings[i] + kStereoSpread), 0.0f);
    }
    reset();
    setSettings(settings_);
}

void Freeverb::setSettings(const Settings& settings) {
    settings_ = settings;
    // Room size 0..1 maps to 0.7..0.98, so 0.5 gives 0.84. Staying below 1 is what makes the comb
    // tails die away.
    feedback_ = settings.roomSize * kScaleRoom + kOffsetRoom;
    damp1_ = settings.damping * kScaleDamp;
    damp2_ = 1.0f - damp1_;
    const float wet = kScaleWet;
    // Width 1 gives wet1_ = 3 and wet2_ = 0, so the sides stay separate; width 0 gives 1.5 for
    // both, so left and right come out equal.
    wet1_ = wet * (settings.width / 2 + 0.5f);
    wet2_ = wet * ((1 - settings.width) / 2);
}

void Freeverb::reset() {
    for (auto* combs : {combL_, combR_})
        for (int i = 0; i < 8; ++i) {
            std::fill(combs[i].buffer.begin(), combs[i].buffer.end(), 0.0f);
            combs[i].store = 0;
            combs[i].index = 0;
        }
    for (auto* allpasses : {allpassL_, allpassR_})
        for (int i = 0; i < 4; ++i) {
            std::fill(allpasses[i].buffer.begin(), allpasses[i].buffer.end(), 0.0f);
            allpasses[i].index = 0;
        }
}

void Freeverb::process(const float* inL, const float* inR, float* wetL, float* wetR, std::uint32_t frames) {
    if (combL_[0].buffer.empty()) {
        std::fill(wetL, wetL + frames, 0.0f);
        std::fill(wetR, wetR + frames, 0.0f);
        return;
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float input = (inL[f] + inR[f]) * kFixedGain;
        float outL = 0, outR = 0;
        for (int i = 0; i < 8; ++i) {
            outL += combL_[i].process(input, feedback_, damp1_, damp2_);
            outR += combR_[i].process(input, feedback_, damp1_, damp2_);
        }
        for (int i = 0; i < 4; ++i) {
            outL = allpassL_[i].process(outL);
            outR = allpassR_[i].process(outR);
        }
        wetL[f] = outL * wet1_ + outR * wet2_;
        wetR[f] = outR * wet1_ + outL * wet2_;
    }
}
