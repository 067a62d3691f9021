/*
 * Checks how loudness becomes a meter reading. VoiceEngine::rms turns samples into a level from 0
 * to 1, and LevelMonitor smooths such levels and publishes them through valueChanged. A rise is
 * taken into the smoothed level at once and a fall is blended in gradually, while publishing waits
 * for both a large enough change and 50 ms since the last timed publication. Every monitor here
 * reads its time from a local variable, so a test has to set that variable before the update it is
 * meant for.
 */
#include "engine/LevelMonitor.h"
#include "engine/VoiceEngine.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

// A square wave of the given amplitude: its RMS is the amplitude.
std::vector<float> square(float amplitude, std::size_t frames = 1024) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = (i % 2) ? amplitude : -amplitude;
    return v;
}

// Turns decibels into an amplitude: -20 gives 0.1 and -50 gives about 0.00316.
float dbfs(double db) { return float(std::pow(10.0, db / 20.0)); }

TEST(VoiceEngineRms, LevelIsLinearInDecibelsFromMinus50To0) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        float level;
    };
    std::vector<float> sine(1000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        // A sine's RMS is its peak divided by the square root of 2, so this peak gives an RMS of
        // 0.1, the same as the -20 dBFS square. The 1000 samples hold ten whole periods of 100, so
        // no partial period shifts the mean.
        sine[i] = float(std::sqrt(2.0) * 0.1 * std::sin(2 * std::numbers::pi * double(i) / 100));
    }
    // The expected level is (dB + 50) / 50 held between 0 and 1: -20 dBFS gives 30 / 50 = 0.6, -60
    // dBFS falls below the range and gives 0, and an amplitude of 2 is held at 1.
    const Row rows[] = {
        {"silence", std::vector<float>(1024, 0.0f), 0},
        {"full-scale square", square(1), 1},
        {"above full scale", square(2), 1},
        {"-50 dBFS", square(dbfs(-50)), 0},
        {"-25 dBFS", square(dbfs(-25)), 0.5f},
        {"-20 dBFS", square(0.1f), 0.6f},
        {"-20 dBFS sine", sine, 0.6f},
        {"-60 dBFS", square(dbfs(-60)), 0},
        {"-10 dBFS, one frame", {dbfs(-10)}, 0.8f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In a stereo buffer whose second channel is always full scale: only the first counts.
        PcmBuffer buffer(AudioFormat::standard(48'000, 2), 2048);
        buffer.setFrameLength(std::uint32_t(row.samples.size()));
        std::copy(row.samples.begin(), row.samples.end(), buffer.channel(0));
        std::fill_n(buffer.channel(1), row.samples.size(), 1.0f);
        EXPECT_NEAR(VoiceEngine::rms(buffer), row.level, 1e-4);
        EXPECT_NEAR(VoiceEngine::rms(row.samples.data(), row.samples.size()), row.level, 1e-4);
    }
}

TEST(VoiceEngineRms, EmptyBufferOrNoSampleDataGivesZero) {
    PcmBuffer buffer(AudioFormat::standard(48'000, 1), 1024);
    std::fill_n(buffer.channel(0), 1024, 1.0f);  // loud samples beyond the frame length
    buffer.setFrameLength(0);
    EXPECT_EQ(VoiceEngine::rms(buffer), 0.0f);
    EXPECT_EQ(VoiceEngine::rms(nullptr, 1024), 0.0f);
}

TEST(VoiceEngineRms, MeasuresOnlyTheFrameLength) {
    PcmBuffer buffer(AudioFormat::standard(48'000, 1), 1024);
    std::fill_n(buffer.channel(0), 1024, 1.0f);
    // Only these 512 frames at 0.1 may count, giving 0.6. If the full-scale rest were measured
    // too, the RMS would be about 0.71 and the level about 0.94.
    std::fill_n(buffer.channel(0), 512, 0.1f);
    buffer.setFrameLength(512);
    EXPECT_NEAR(VoiceEngine::rms(buffer), 0.6f, 1e-4);
}

// Levels fed at given times, and what `value` shows after each.
struct Step {
    double time;
    float level;
    float value;     // expected `value` afterwards
    bool published;  // whether this step changed it
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LevelMonitorPublishing : public ::testing::TestWithParam<Case> {};

TEST_P(LevelMonitorPublishing, PublishesAtMostEvery50msAndOnlyChangesAbove0005) {
    double now = 0;
    // The clock captures `now` by reference, so assigning a step's time below moves the monitor's
    // time without any waiting.
    LevelMonitor meter([&] { return now; });
    QSignalSpy spy(&meter, &LevelMonitor::valueChanged);
    EXPECT_EQ(meter.value(), 0.0f);
    int published = 0;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " at " << step.time << " s");
        now = step.time;
        meter.update(step.level);
        EXPECT_FLOAT_EQ(meter.value(), step.value);
        if (step.published) ++published;
        // An assertion rather than an expectation, because spy.last() below needs at least one
        // recorded signal.
        ASSERT_EQ(spy.count(), published);
        if (step.published) {
            EXPECT_FLOAT_EQ(spy.last().at(0).toFloat(), step.value);
        }
    }
}

const float k85 = 0.85f;

// A falling level is smoothed as 0.15 * new + 0.85 * old, on every update and not only on
// published ones. In the silence case, three updates take 0.8 to about 0.491 before 0.06 s
// publishes it, and a fourth gives about 0.418. The last step then feeds 0.1, which yields 0.015 +
// 0.85 * 0.418, about 0.370.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelMonitorPublishing,
    ::testing::Values(
        Case{"first jump after the distant past", {{1000, 0.8f, 0.8f, true}}},
        Case{"jump within 50 ms of the last change waits, taken into the smoothing at once",
             {{0, 0.3f, 0.3f, true},
              {0.01, 0.8f, 0.3f, false},
              {0.049, 0.8f, 0.3f, false},
              // silence now: the smoothed 0.8 decays once, and 50 ms have passed
              {0.05, 0, 0.8f * k85, true}}},
        Case{"a change of exactly 0.005 is not published",
             {{0, 0.005f, 0, false}, {1, 0.0051f, 0.0051f, true}}},
        Case{"silence decays by 0.85 per buffer, published every 50 ms",
             {{0, 0.8f, 0.8f, true},
              {0.02, 0, 0.8f, false},
              {0.04, 0, 0.8f, false},
              {0.06, 0, 0.8f * k85 * k85 * k85, true},
              {0.11, 0, 0.8f * k85 * k85 * k85 * k85, true},
              {0.16, 0.1f, 0.15f * 0.1f + k85 * (0.8f * k85 * k85 * k85 * k85), true}}},
        Case{"a rise is taken at once",
             {{0, 0.2f, 0.2f, true}, {0.05, 0.9f, 0.9f, true}, {0.1, 0.95f, 0.95f, true}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LevelMonitor, DecayStopsOnceTheRestIsAtMost0005) {
    double now = 0;
    LevelMonitor meter([&] { return now; });
    meter.update(0.8f);
    // Attached after the first update, so the jump to 0.8 is not among the counted changes.
    QSignalSpy spy(&meter, &LevelMonitor::valueChanged);
    for (int i = 1; i <= 200; ++i) {
        now = 0.05 * i;
        meter.update(0);
    }
    EXPECT_GT(meter.value(), 0.0f);
    // A change is measured against the shown value. Once that is at most 0.005, the remaining way
    // down to 0 can't exceed the threshold, so the second run of silence publishes nothing and a
    // small remainder stays on show.
    EXPECT_LE(meter.value(), 0.005f);
    const int changes = spy.count();
    for (int i = 201; i <= 400; ++i) {
        now = 0.05 * i;
        meter.update(0);
    }
    EXPECT_EQ(spy.count(), changes);
}

TEST(LevelMonitor, ResetShowsZeroAtOnceAndKeepsTheRateLimit) {
    double now = 0;
    LevelMonitor meter([&] { return now; });
    meter.update(0.8f);
    QSignalSpy spy(&meter, &LevelMonitor::valueChanged);

    now = 0.01;
    meter.reset();
    EXPECT_EQ(meter.value(), 0.0f);
    ASSERT_EQ(spy.count(), 1);

    meter.reset();  // already 0: nothing published
    EXPECT_EQ(spy.count(), 1);

    now = 0.03;  // the last publication, at 0, is still less than 50 ms back
    meter.update(0.5f);
    EXPECT_EQ(meter.value(), 0.0f);
    // 50 ms after the update at 0 but only 40 ms after the reset at 0.01: the reset publishes
    // without restarting the interval.
    now = 0.05;
    meter.update(0.5f);
    EXPECT_FLOAT_EQ(meter.value(), 0.5f);
    EXPECT_EQ(spy.count(), 2);
}

TEST(LevelMonitor, ResetDropsTheSmoothedLevel) {
    double now = 0;
    LevelMonitor meter([&] { return now; });
    meter.update(0.8f);
    meter.reset();
    now = 1;
    meter.update(0.1f);  // from a smoothed 0, not 0.8: the rise to 0.1 is taken at once
    // Had the smoothed 0.8 outlived the reset, this would show 0.15 * 0.1 + 0.85 * 0.8 = 0.695.
    EXPECT_FLOAT_EQ(meter.value(), 0.1f);
}

}  // namespace
