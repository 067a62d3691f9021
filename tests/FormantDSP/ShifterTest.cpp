#include "FormantDSP/mivo_shifter.h"

#include "support/AllocationCounter.h"
#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kRate = 48000;

// Runs a mono signal through a shifter in blocks of `block` frames.
std::vector<float> shift(const std::vector<float>& in, float pitch, float formant,
                         int block = 512, double rate = kRate) {
    mivo_shifter* s = mivo_shifter_create(1, rate);
    EXPECT_NE(s, nullptr);
    std::vector<float> out(in.size(), -7.0f);
    for (size_t at = 0; at < in.size(); at += block) {
        const int n = static_cast<int>(std::min<size_t>(block, in.size() - at));
        const float* ip = in.data() + at;
        float* op = out.data() + at;
        mivo_shifter_set(s, pitch, formant);
        mivo_shifter_process(s, &ip, &op, n);
    }
    mivo_shifter_destroy(s);
    return out;
}

struct PitchCase {
    float semitones;
};

class ShifterPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(ShifterPitch, SteadyVoicedToneLandsWithinTwentyCents) {
    const float p = GetParam().semitones;
    const auto in = testsignal::vowel(150, kRate, size_t(kRate * 1.5));
    const auto out = shift(in, p, 0);
    const double expected = 150.0 * std::pow(2.0, p / 12.0);
    const double measured =
        testsignal::autocorrelationPitch(out, size_t(kRate * 0.5), size_t(kRate * 0.8), kRate);
    ASSERT_GT(measured, 0);
    EXPECT_NEAR(testsignal::cents(measured, expected), 0.0, 20.0) << "measured " << measured;
}

INSTANTIATE_TEST_SUITE_P(Shifts, ShifterPitch,
                         ::testing::Values(PitchCase{6.5f}, PitchCase{-4.0f}, PitchCase{12.0f}));

struct FormantCase {
    float pitch;
    float formant;
};

class ShifterFormant : public ::testing::TestWithParam<FormantCase> {};

// A one-formant vowel (formant at 1500 Hz, voice at 200 Hz): the envelope peak moves by
// 2^(formant/12) whatever the pitch does. The short window follows the envelope well from
// about 180 Hz up; below that it only partly preserves it (measured), so the test voice sits
// above that. At some shifts the envelope of the shifted vowel swells and fades slowly
// (at -4 semitones half a second read the peak 7-12 % low, while 0.1 semitone either side
// read it within 3 %), so the peak is measured over 2.5 s.
TEST_P(ShifterFormant, EnvelopePeakMovesByTheFormantShift) {
    const auto [pitch, formant] = GetParam();
    const double f0 = 200;
    const auto in = testsignal::oneFormantVowel(f0, kRate, size_t(kRate * 3.5), 1500, 300);
    const auto out = shift(in, pitch, formant);
    const size_t from = size_t(kRate * 0.6), length = size_t(kRate * 2.5);
    const double before = testsignal::envelopePeak(in, from, length, f0, kRate, 300, 4000);
    const double outF0 = f0 * std::pow(2.0, pitch / 12.0);
    const double after = testsignal::envelopePeak(out, from, length, outF0, kRate, 300, 4000);
    const double expected = before * std::pow(2.0, formant / 12.0);
    EXPECT_NEAR(after / expected, 1.0, 0.10) << "peak " << before << " -> " << after;
}

INSTANTIATE_TEST_SUITE_P(Shifts, ShifterFormant,
                         ::testing::Values(FormantCase{0, 4}, FormantCase{0, -4},
                                           FormantCase{6.5f, 0}, FormantCase{-4, 0},
                                           FormantCase{6.5f, 3.5f}, FormantCase{12, 0},
                                           FormantCase{-4, -3}));

TEST(Shifter, OutputMatchesInputCountAtAnyBlockSizeAndStartsSilent) {
    const auto in = testsignal::vowel(150, kRate, size_t(kRate * 1.2));
    for (int block : {1, 37, 512, 4096, 5000}) {
        const auto out = shift(in, 3, 0, block);
        ASSERT_EQ(out.size(), in.size());
        // Every sample was written (the sentinel is gone) and the start is silence.
        for (float v : out) ASSERT_NE(v, -7.0f) << "block " << block;
        EXPECT_EQ(out[0], 0.0f) << "block " << block;
        const double hz =
            testsignal::autocorrelationPitch(out, size_t(kRate * 0.5), size_t(kRate * 0.6), kRate);
        EXPECT_NEAR(testsignal::cents(hz, 150 * std::pow(2.0, 3 / 12.0)), 0.0, 20.0)
            << "block " << block;
    }
}

struct VibratoCase {
    float pitch;
    float depth;  // semitones either way, at 5.5 Hz
};

class ShifterVibrato : public ::testing::TestWithParam<VibratoCase> {};

// Under vibrato the shift changes at every 480-frame call, as the modulator makes it change.
// Over a minute the delay must stay where it started and no sample may drop out as silence.
// The input is a quiet vowel that never stops, with a loud burst every half second; the
// delay is where each burst's energy centres in the output.
TEST_P(ShifterVibrato, DelayHoldsAndNothingDropsOutOverAMinute) {
    const auto [pitch, depth] = GetParam();
    const size_t total = size_t(kRate * 60), period = size_t(kRate / 2), burst = size_t(kRate / 10);
    auto in = testsignal::vowel(150, kRate, total);
    for (size_t i = 0; i < total; ++i) {
        const size_t at = i % period;
        in[i] *= at < burst ? float(0.1 + 0.9 * std::sin(M_PI * double(at) / double(burst))) : 0.1f;
    }
    std::vector<float> out(total);
    mivo_shifter* s = mivo_shifter_create(1, kRate);
    for (size_t at = 0, call = 0; at < total; at += 480, ++call) {
        mivo_shifter_set(s, pitch + depth * float(std::sin(2.0 * M_PI * 5.5 * double(call) / 100.0)), 0);
        const float* ip = in.data() + at;
        float* op = out.data() + at;
        mivo_shifter_process(s, &ip, &op, 480);
    }
    mivo_shifter_destroy(s);

    size_t zeros = 0;
    for (size_t i = size_t(kRate); i < total; ++i) zeros += out[i] == 0.0f;
    EXPECT_EQ(zeros, 0u) << "samples that came out as silence after the first second";
    // Mean energy centre, in ms from the burst's start, of ten bursts from `first` on.
    auto delayMs = [&](size_t first) {
        double sum = 0;
        for (size_t b = first; b < first + 10; ++b) {
            double weight = 0, moment = 0;
            for (size_t i = 0; i < period; ++i) {
                const double e = double(out[b * period + i]) * out[b * period + i];
                weight += e;
                moment += e * double(i);
            }
            sum += moment / weight / (kRate / 1000);
        }
        return sum / 10;
    };
    const double early = delayMs(4), late = delayMs(105);
    EXPECT_NEAR(late, early, 3.0) << "bursts centred " << early << " ms in at the start, " << late
                                  << " ms after a minute";
}

INSTANTIATE_TEST_SUITE_P(Shifts, ShifterVibrato,
                         ::testing::Values(VibratoCase{6.5f, 0.1f}, VibratoCase{-4, 0.5f},
                                           VibratoCase{0, 2}));

// How far the output lags the input, from the very first call on (a voice that is already
// speaking when the shifter starts must not come out late, nor later once it runs): a quiet
// vowel with a loud burst every quarter second, the first at the first sample, through
// 480-frame calls as the engine makes them. The delay is how much later each burst's energy
// centres in the output than in the input, burst by burst, and how late the output's first
// sound comes. The stretcher hands out nothing for its first calls and then about a hop per
// call, so the FIFO runs short over the first 50 ms and later now and then: a delay that
// only holds samples the FIFO would have lacked anyway (start-delay samples kept, silence
// put in the FIFO) is filled in there and changes nothing (measured: the same output to the
// sample), but one that makes output wait while the FIFO fills shows at every burst, the first
// included (holding 27 ms: 59-78 ms).
TEST(Shifter, ShiftedVoicesLagByTheStretchersOwnDelayOnly) {
    struct Case {
        float pitch, formant;
        double maxMs;  // what the stretcher itself needs at this shift, with a few ms to spare
    } cases[] = {
        {4, 0, 54}, {-4, 0, 66}, {7, -2, 52}, {-2, 3, 64}, {12, 0, 45},
    };
    const size_t total = size_t(kRate * 1), period = size_t(kRate / 4), burst = size_t(kRate / 10);
    auto in = testsignal::vowel(150, kRate, total);
    for (size_t i = 0; i < total; ++i) {
        const size_t at = i % period;
        in[i] *= at < burst ? float(0.1 + 0.9 * std::sin(M_PI * double(at) / double(burst))) : 0.1f;
    }
    auto centreMs = [&](const std::vector<float>& x, size_t b) {
        double weight = 0, moment = 0;
        for (size_t i = 0; i < period; ++i) {
            const double e = double(x[b * period + i]) * x[b * period + i];
            weight += e;
            moment += e * double(i);
        }
        return moment / weight / (kRate / 1000);
    };
    // Where a signal first reaches a hundredth of its peak, in ms.
    auto soundStartsMs = [](const std::vector<float>& x) {
        float peak = 0;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        size_t i = 0;
        while (i < x.size() && std::fabs(x[i]) < peak / 100) ++i;
        return double(i) / (kRate / 1000);
    };
    for (const Case& c : cases) {
        const auto out = shift(in, c.pitch, c.formant, 480);
        const double start = soundStartsMs(out) - soundStartsMs(in);
        std::vector<double> lags;
        for (size_t b = 0; b < total / period; ++b) lags.push_back(centreMs(out, b) - centreMs(in, b));
        std::printf("pitch %+.0f, formant %+.0f: sound starts %.1f ms late, bursts", c.pitch,
                    c.formant, start);
        for (double lag : lags) std::printf(" %.1f", lag);
        std::printf(" ms\n");
        EXPECT_LT(start, c.maxMs) << "pitch " << c.pitch << ", formant " << c.formant;
        for (size_t b = 0; b < lags.size(); ++b) {
            EXPECT_LT(lags[b], c.maxMs) << "burst " << b << ", pitch " << c.pitch << ", formant " << c.formant;
            EXPECT_GT(lags[b], 0.0) << "burst " << b << ", pitch " << c.pitch << ", formant " << c.formant;
        }
    }
}

// The engine takes render calls of up to 4096 frames, and sound servers run at quanta up to
// that. Whatever the call size the shift is set once per call, as the shifter unit does, and
// after the first second no sample of a voice that never stops may come out as silence.
TEST(Shifter, NothingDropsOutAtAnyCallSizeWhileTheShiftMoves) {
    struct Case {
        float pitch;
        float depth;  // semitones either way, at 5.5 Hz; 0 is a steady shift
    } cases[] = {{0, 2}, {-4, 0.5f}, {6.5f, 0.3f}, {-4, 0}};
    const size_t total = size_t(kRate * 30);
    const auto in = testsignal::vowel(150, kRate, total);
    for (const int block : {480, 1024, 2048, 4096}) {
        for (const Case& c : cases) {
            std::vector<float> out(total);
            mivo_shifter* s = mivo_shifter_create(1, kRate);
            for (size_t at = 0; at + size_t(block) <= total; at += size_t(block)) {
                const double t = double(at) / kRate;
                mivo_shifter_set(s, c.pitch + c.depth * float(std::sin(2.0 * M_PI * 5.5 * t)), 0);
                const float* ip = in.data() + at;
                float* op = out.data() + at;
                mivo_shifter_process(s, &ip, &op, block);
            }
            mivo_shifter_destroy(s);
            const size_t end = total - total % size_t(block);
            size_t zeros = 0, runs = 0;
            for (size_t i = size_t(kRate); i < end; ++i) {
                if (out[i] != 0.0f) continue;
                ++zeros;
                runs += out[i - 1] != 0.0f;
            }
            EXPECT_EQ(zeros, 0u) << block << "-frame calls, " << c.pitch << " +- " << c.depth
                                 << " semitones: " << zeros << " samples of silence in " << runs
                                 << " runs";
        }
    }
}

TEST(Shifter, InPlaceProcessingGivesTheSameOutput) {
    const auto in = testsignal::vowel(150, kRate, size_t(kRate * 0.5));
    const auto separate = shift(in, -4, 1);
    std::vector<float> buffer = in;
    mivo_shifter* s = mivo_shifter_create(1, kRate);
    for (size_t at = 0; at < buffer.size(); at += 512) {
        float* p = buffer.data() + at;
        const float* ip = p;
        mivo_shifter_set(s, -4, 1);
        mivo_shifter_process(s, &ip, &p, int(std::min<size_t>(512, buffer.size() - at)));
    }
    mivo_shifter_destroy(s);
    EXPECT_EQ(buffer, separate);
}

TEST(Shifter, InvalidArgumentsAreRefusedAndNullIsHarmless) {
    EXPECT_EQ(mivo_shifter_create(0, kRate), nullptr);
    EXPECT_EQ(mivo_shifter_create(-2, kRate), nullptr);
    EXPECT_EQ(mivo_shifter_create(2, 0), nullptr);
    EXPECT_EQ(mivo_shifter_create(2, NAN), nullptr);
    EXPECT_EQ(mivo_shifter_create(2, 1e9), nullptr);
    float x = 0.5f;
    float* p = &x;
    mivo_shifter_set(nullptr, 1, 1);
    mivo_shifter_process(nullptr, &p, &p, 1);
    mivo_shifter_destroy(nullptr);
    EXPECT_EQ(x, 0.5f);
}

TEST(Shifter, ProcessAndChangingParametersAllocateNothingAndTakeNoLock) {
    mivo_shifter* s = mivo_shifter_create(2, kRate);
    const auto in = testsignal::vowel(150, kRate, 48000);
    std::vector<float> l(4096), r(4096);
    const float* ip[2] = {in.data(), in.data()};
    float* op[2] = {l.data(), r.data()};
    AllocationCounter::Scope scope;
    for (int i = 0; i < 80; ++i) {
        const int n = (i % 3 == 0) ? 4096 : 480;  // the first call primes the stretcher
        ip[0] = ip[1] = in.data() + (i * 480) % 40000;
        mivo_shifter_set(s, 6.5f + 0.3f * std::sin(i * 0.4f), 3.5f + 0.1f * (i % 5));
        mivo_shifter_process(s, ip, op, n);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
    mivo_shifter_destroy(s);
}

TEST(Shifter, BadInputGivesFiniteOutputAndSilenceStaysSilent) {
    const size_t n = size_t(kRate);
    std::vector<float> dc(n, 0.9f), clipped = testsignal::sine(150, kRate, n, 4.0f);
    for (float& v : clipped) v = std::clamp(v, -1.0f, 1.0f);
    const std::vector<std::vector<float>> inputs = {std::vector<float>(n, 0.0f), dc,
                                                    testsignal::noise(n), clipped};
    for (size_t k = 0; k < inputs.size(); ++k) {
        const auto out = shift(inputs[k], 12, -6);
        float peak = 0;
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v)) << "input " << k;
            peak = std::max(peak, std::fabs(v));
        }
        if (k == 0) {
            EXPECT_EQ(peak, 0.0f);
        }
    }
}

TEST(Shifter, NonFiniteParametersAreIgnored) {
    const auto in = testsignal::vowel(150, kRate, size_t(kRate * 1.2));
    mivo_shifter* s = mivo_shifter_create(1, kRate);
    std::vector<float> out(in.size());
    for (size_t at = 0; at < in.size(); at += 480) {
        const float* ip = in.data() + at;
        float* op = out.data() + at;
        mivo_shifter_set(s, 5, 0);
        mivo_shifter_set(s, NAN, 0);
        mivo_shifter_set(s, 5, INFINITY);
        mivo_shifter_process(s, &ip, &op, 480);
    }
    mivo_shifter_destroy(s);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    const double hz = testsignal::autocorrelationPitch(out, 24000, 24000, kRate);
    EXPECT_NEAR(testsignal::cents(hz, 150 * std::pow(2.0, 5 / 12.0)), 0.0, 20.0);
}

}  // namespace
