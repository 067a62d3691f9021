#include "effects/GrainDSP.h"

#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Runs a stereo signal (the same on both channels unless `right` is given) through a fresh
// DSP in blocks of 512 frames and returns the left channel.
std::vector<float> run(GrainDSP& dsp, const std::vector<float>& left, float amount,
                       const std::vector<float>* right = nullptr) {
    std::vector<float> l = left, r = right ? *right : left;
    for (size_t at = 0; at < l.size(); at += 512) {
        const int n = int(std::min<size_t>(512, l.size() - at));
        float* io[2] = {l.data() + at, r.data() + at};
        dsp.process(io, 2, io, 2, n, amount);
    }
    return l;
}

TEST(GrainDSP, AtMostAThousandthIsBitIdenticalAndJustAboveProcesses) {
    const auto in = testsignal::vowel(150, 48000, 24000);
    for (float amount : {0.0f, 0.001f, -0.5f, NAN}) {
        GrainDSP dsp;
        EXPECT_EQ(run(dsp, in, amount), in) << amount;
        EXPECT_EQ(dsp.seed, 0x9E3779B9u) << amount;  // no state changes
    }
    GrainDSP dsp;
    EXPECT_NE(run(dsp, in, 0.0011f), in);
}

TEST(GrainDSP, TransparentCopyIntoSeparateOutput) {
    const auto in = testsignal::vowel(150, 48000, 1024);
    std::vector<float> out(1024, 9.0f);
    const float* ip[1] = {in.data()};
    float* op[1] = {out.data()};
    GrainDSP dsp;
    dsp.process(ip, 1, op, 1, 1024, 0.0f);
    EXPECT_EQ(out, in);
}

TEST(GrainDSP, AmountsAboveOneBehaveLikeOne) {
    const auto in = testsignal::vowel(150, 48000, 24000);
    GrainDSP a, b;
    EXPECT_EQ(run(a, in, 1.0f), run(b, in, 7.5f));
}

TEST(GrainDSP, SilenceStaysSilentAtAnyAmount) {
    const std::vector<float> silence(48000, 0.0f);
    for (float amount : {0.15f, 0.5f, 1.0f}) {
        GrainDSP dsp;
        dsp.prepare(48000);
        for (float v : run(dsp, silence, amount)) ASSERT_EQ(v, 0.0f) << amount;
    }
}

// The first frame after creation: the countdown is 0, so a creak pulse starts at once and
// the first two draws set the interval; the third draw is the noise.
TEST(GrainDSP, FirstFramesFollowFromTheSeed) {
    uint32_t s = 0x9E3779B9u;
    const uint32_t d1 = GrainDSP::xorshift(s), d2 = GrainDSP::xorshift(d1),
                   d3 = GrainDSP::xorshift(d2);
    // Reference values of the generator from the shifts alone.
    s = 0x9E3779B9u;
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    ASSERT_EQ(d1, s);

    const float sr = 48000, a = 1.0f, x = 0.5f;
    const float u1 = float(d1) / 4294967296.0f, u2 = float(d2) / 4294967296.0f;
    const int32_t countdown =
        int32_t(sr / (48.0f + 14.0f * (2 * u1 - 1)) * (1.0f + 0.3f * (2 * u2 - 1)));
    const float creak = std::exp(-1.0f / (sr * 0.0035f));
    const float envelope = x * (1.0f - std::exp(-1.0f / (sr * 0.002f)));
    const float noise = (2.0f * (float(d3) / 4294967296.0f) - 1.0f) * 0.45f;
    const float gate = 1.0f - 0.8f * a * (1.0f - creak);
    const float breath = gate * 0.5f * a * envelope * noise * 2.2f;
    const float drive = 1 + 7 * a;
    const float expected =
        (breath + gate * ((1 - 0.55f * a) * x + 0.55f * a * (1 / std::tanh(drive)) *
                                                    std::tanh(drive * x))) /
        (1 + 0.15f * a);

    GrainDSP dsp;
    dsp.prepare(sr);
    float l = x, r = x;
    float* io[2] = {&l, &r};
    dsp.process(io, 2, io, 2, 1, a);
    EXPECT_FLOAT_EQ(l, expected);
    EXPECT_EQ(l, r);
    EXPECT_EQ(dsp.creakCountdown, countdown - 1);
    EXPECT_EQ(dsp.seed, d3);
    // Pulses come 34 to 62 times a second, each interval stretched by up to 30 %.
    EXPECT_GE(countdown, int32_t(48000 / 62.0 * 0.7));
    EXPECT_LE(countdown, int32_t(48000 / 34.0 * 1.3) + 1);
}

TEST(GrainDSP, PrepareResetsStateButTheNoiseContinues) {
    const auto in = testsignal::vowel(150, 48000, 4800);
    GrainDSP dsp;
    dsp.prepare(48000);
    const auto first = run(dsp, in, 0.5f);
    const uint32_t seedAfter = dsp.seed;
    dsp.prepare(48000);
    EXPECT_EQ(dsp.seed, seedAfter);
    EXPECT_EQ(dsp.envelope, 0.0f);
    EXPECT_EQ(dsp.creakEnvelope, 1.0f);
    EXPECT_EQ(dsp.creakCountdown, 0);
    EXPECT_EQ(dsp.noiseState, 0.0f);
    EXPECT_NE(run(dsp, in, 0.5f), first);  // a new stretch of noise
}

TEST(GrainDSP, EnvelopeFollowsTheMeanOfTheChannels) {
    // Opposite channels cancel in the mean: no breath, only the pulses and saturation, which
    // are odd in x, so the two outputs stay exact opposites.
    const auto left = testsignal::vowel(150, 48000, 4800);
    std::vector<float> right(left.size());
    for (size_t i = 0; i < left.size(); ++i) right[i] = -left[i];
    GrainDSP dsp;
    std::vector<float> l = left, r = right;
    float* io[2] = {l.data(), r.data()};
    dsp.process(io, 2, io, 2, int(l.size()), 1.0f);
    EXPECT_EQ(dsp.envelope, 0.0f);
    for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(l[i], -r[i]);

    // A mono list and a stereo list of the same signal give the same channel.
    GrainDSP mono, stereo;
    std::vector<float> m = left;
    float* mp[1] = {m.data()};
    mono.process(mp, 1, mp, 1, int(m.size()), 0.6f);
    EXPECT_EQ(m, run(stereo, left, 0.6f));
}

TEST(GrainDSP, LoudInputStaysFiniteAndBounded) {
    const std::vector<std::vector<float>> inputs = {std::vector<float>(48000, 1.0f),
                                                    testsignal::noise(48000)};
    for (const auto& in : inputs) {
        GrainDSP dsp;
        for (float v : run(dsp, in, 1.0f)) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), 2.0f);  // the limiter after it takes care of the rest
        }
    }
}

}  // namespace
