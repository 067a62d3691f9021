#include "effects/PitchTracker.h"

#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

void feed(PitchTracker& t, const std::vector<float>& x) {
    t.analyze(x.data(), static_cast<int>(x.size()));
}

// Feeds a tone in chunks of `chunk` samples.
void feedTone(PitchTracker& t, double hz, double rate, size_t frames, size_t chunk = 480) {
    const auto x = testsignal::sine(hz, rate, frames);
    for (size_t at = 0; at < frames; at += chunk)
        t.analyze(x.data() + at, static_cast<int>(std::min(chunk, frames - at)));
}

TEST(PitchTracker, DecimationFollowsTheRate) {
    const std::vector<std::pair<double, int>> cases = {
        {48000, 4}, {44100, 4}, {96000, 8}, {16000, 1}, {8000, 1}, {18000, 2}, {0, 1}, {NAN, 1}};
    for (auto [rate, decimation] : cases) {
        PitchTracker t;
        t.reset(rate);
        EXPECT_EQ(t.decimation(), decimation) << rate;
    }
}

TEST(PitchTracker, ReadsNothingUntilTheRingIsFullThenTheTone) {
    PitchTracker t;
    t.reset(48000);
    const auto x = testsignal::sine(200, 48000, 4000);
    // 680 analysis samples of 4 input samples each fill the ring.
    t.analyze(x.data(), 2719);
    EXPECT_EQ(t.smoothedHz(), 0.0f);
    t.analyze(x.data() + 2719, 1);
    EXPECT_NEAR(t.smoothedHz(), 200.0f, 0.01f);
}

struct ToneCase {
    double rate;
    double hz;
    float expected;  // 0: no detection
    float tolerance;
};

class PitchTrackerTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PitchTrackerTones, ReadsTheExpectedLag) {
    const auto c = GetParam();
    PitchTracker t;
    t.reset(c.rate);
    feedTone(t, c.hz, c.rate, size_t(c.rate));
    EXPECT_NEAR(t.smoothedHz(), c.expected, c.tolerance) << c.hz << " Hz at " << c.rate;
}

// Lags are whole analysis samples at the sample rate divided by the decimation, so a tone
// reads as that rate divided by the nearest lag.
INSTANTIATE_TEST_SUITE_P(
    Tones, PitchTrackerTones,
    ::testing::Values(ToneCase{48000, 200, 200, 0.01f},
                      // 11.025 kHz analysis: lag 55 (55.125).
                      ToneCase{44100, 200, 11025.0f / 55, 0.01f},
                      ToneCase{22050, 200, 11025.0f / 55, 0.01f},
                      // decimation 3, 10.667 kHz analysis: lag 53 (53.3).
                      ToneCase{32000, 200, 32000.0f / 3 / 53, 0.01f},
                      // Period above 199 lags.
                      ToneCase{48000, 50, 0, 0},
                      // Period below 30 lags: found at two periods, lag 53.
                      ToneCase{48000, 450, 12000.0f / 53, 0.01f},
                      ToneCase{96000, 150, 150, 0.01f},
                      // No decimation at 16 kHz: lag 80 of 16 kHz analysis samples.
                      ToneCase{16000, 200, 200, 0.01f},
                      ToneCase{16000, 100, 100, 0.01f},
                      ToneCase{8000, 200, 200, 0.01f}));

TEST(PitchTracker, A200HzVoiceReadsWithinTwentyCentsAtEveryCommonRate) {
    for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0}) {
        PitchTracker t;
        t.reset(rate);
        feedTone(t, 200, rate, std::size_t(rate));
        ASSERT_GT(t.smoothedHz(), 0) << rate;
        EXPECT_LT(std::fabs(1200 * std::log2(t.smoothedHz() / 200.0)), 20.0) << rate;
    }
}

TEST(PitchTracker, SilenceChangesNothing) {
    PitchTracker t;
    t.reset(48000);
    feedTone(t, 200, 48000, 48000);
    const float before = t.smoothedHz();
    ASSERT_GT(before, 0);
    feed(t, std::vector<float>(96000, 0.0f));
    EXPECT_EQ(t.smoothedHz(), before);
    // Noise below the energy gate (mean square 1e-6) is silence too.
    feed(t, testsignal::noise(96000, 0.0017f));
    EXPECT_EQ(t.smoothedHz(), before);
    // Silence from a fresh start leaves the reading at 0.
    t.reset(48000);
    feed(t, std::vector<float>(96000, 0.0f));
    EXPECT_EQ(t.smoothedHz(), 0.0f);
}

struct Jump {
    int detectionsBefore;
    float before;
    float after;
};

// 200 Hz until `detections` have been accepted, then enough silence to clear the ring (the
// tail may still be detected), then 400 Hz for a second.
Jump octaveJump(int detections) {
    PitchTracker t;
    t.reset(48000);
    const auto tone = testsignal::sine(200, 48000, 96000);
    for (size_t at = 0; t.detections() < detections && at + 4 <= tone.size(); at += 4)
        t.analyze(tone.data() + at, 4);
    feed(t, std::vector<float>(960 * 4, 0.0f));
    Jump jump{t.detections(), t.smoothedHz(), 0};
    feedTone(t, 400, 48000, 48000, 160);
    jump.after = t.smoothedHz();
    return jump;
}

TEST(PitchTracker, JumpGateRejectsOctaveJumpsAfterElevenDetections) {
    bool sawTen = false, sawEleven = false;
    for (int n = 6; n <= 12; ++n) {
        const Jump j = octaveJump(n);
        ASSERT_NEAR(j.before, 200.0f, 0.5f);
        if (j.detectionsBefore == 10) {
            // The eleventh detection is taken, 3 % of the way; then the gate shuts.
            EXPECT_NEAR(std::log2(j.after) - std::log2(j.before), 0.03f, 1e-4f);
            sawTen = true;
        } else if (j.detectionsBefore >= 11) {
            EXPECT_EQ(j.after, j.before);
            sawEleven = true;
        }
    }
    EXPECT_TRUE(sawTen);
    EXPECT_TRUE(sawEleven);
}

TEST(PitchTracker, HalfOctaveJumpIsFollowedSlowly) {
    PitchTracker t;
    t.reset(48000);
    feedTone(t, 200, 48000, 48000);
    const double target = 12000.0 / 42;  // 200 Hz times the square root of 2, at lag 42
    feedTone(t, 200 * std::sqrt(2.0), 48000, 960 * 6);
    const float early = t.smoothedHz();
    EXPECT_GT(early, 200.0f);
    EXPECT_LT(early, 215.0f);
    feedTone(t, 200 * std::sqrt(2.0), 48000, 960 * 400);
    EXPECT_NEAR(t.smoothedHz(), target, 1.0);
}

TEST(PitchTracker, ResetDropsTheReading) {
    PitchTracker t;
    t.reset(48000);
    feedTone(t, 200, 48000, 48000);
    ASSERT_GT(t.smoothedHz(), 0);
    t.reset(48000);
    EXPECT_EQ(t.smoothedHz(), 0.0f);
    // The first detection after a reset is taken as it is, not smoothed from the old one.
    feedTone(t, 300, 48000, 2720);
    EXPECT_NEAR(t.smoothedHz(), 300.0f, 0.01f);
}

}  // namespace
