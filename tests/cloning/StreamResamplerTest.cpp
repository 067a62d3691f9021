#include "cloning/StreamResampler.h"

#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

namespace {

constexpr double kTone = 1000.0;
constexpr double kAmplitude = 0.5;

std::vector<float> sineBlock(double rate, std::size_t start, std::size_t count) {
    std::vector<float> block(count);
    for (std::size_t i = 0; i < count; ++i) {
        block[i] = float(kAmplitude * std::sin(2 * std::numbers::pi * kTone * double(start + i) / rate));
    }
    return block;
}

// Least-squares fit of a sine at the tone's frequency over samples [from, to) of a signal
// that should be kAmplitude·sin(2π·f·k/rate): amplitude, lag in samples, and the largest
// deviation from the fitted sine.
struct Fit {
    double amplitude, lagSamples, worstError;
};
Fit fitTone(const std::vector<float>& y, std::size_t from, std::size_t to, double rate) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    const double w = 2 * std::numbers::pi * kTone / rate;
    for (std::size_t k = from; k < to; ++k) {
        const double s = std::sin(w * double(k)), c = std::cos(w * double(k));
        ss += s * s, sc += s * c, cc += c * c, ys += y[k] * s, yc += y[k] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double worst = 0;
    for (std::size_t k = from; k < to; ++k) {
        worst = std::max(worst, std::abs(y[k] - (a * std::sin(w * double(k)) + b * std::cos(w * double(k)))));
    }
    return {std::hypot(a, b), -std::atan2(b, a) / w, worst};
}

struct Direction {
    double from, to;
    std::size_t block;  // 0.04 s at the input rate, as the send timer and the worker give it
};

void PrintTo(const Direction& d, std::ostream* os) {
    *os << d.from << " Hz -> " << d.to << " Hz in blocks of " << d.block;
}

class StreamResamplerStream : public ::testing::TestWithParam<Direction> {};

// Ten seconds of a 1 kHz sine, streamed block by block.
TEST_P(StreamResamplerStream, KeepsToneLengthAndTimingAcrossBlocks) {
    const Direction d = GetParam();
    auto resampler = StreamResampler::make(d.from, d.to);
    ASSERT_TRUE(resampler.has_value());
    EXPECT_DOUBLE_EQ(resampler->ratio(), d.to / d.from);

    const std::size_t blocks = std::size_t(10 * d.from) / d.block;
    const double perBlock = resampler->ratio() * double(d.block);
    std::vector<float> output;
    std::size_t firstBlock = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::vector<float> out = resampler->convert(sineBlock(d.from, b * d.block, d.block));
        if (b == 0) firstBlock = out.size();
        // Never more than the room the block is given: ratio × n, truncated, plus 64.
        ASSERT_LE(out.size(), std::size_t(std::uint32_t(perBlock)) + 64) << "block " << b;
        output.insert(output.end(), out.begin(), out.end());
    }

    // The first block is short only by the filter's delay: what it gives is the start of the
    // signal, in time with the input (no lag, nothing dropped), and the rest follows later.
    EXPECT_GT(firstBlock, 0u);
    EXPECT_LT(double(firstBlock), perBlock);
    EXPECT_LT(perBlock - double(firstBlock), 0.02 * d.to) << "more than 20 ms held back";
    const Fit start = fitTone(output, 0, firstBlock, d.to);
    EXPECT_NEAR(start.lagSamples, 0.0, 0.5);
    EXPECT_NEAR(start.amplitude, kAmplitude, 0.01);

    const double expectedTotal = resampler->ratio() * double(blocks * d.block);
    EXPECT_NEAR(double(output.size()), expectedTotal, 0.005 * expectedTotal);

    const std::size_t settled = std::size_t(0.1 * d.to);
    const double f = testsignal::crossingFrequency(output, settled, output.size(), d.to);
    EXPECT_NEAR(f, kTone, 0.001 * kTone);

    // One continuous sine across every block boundary: a converter that lost its state
    // between blocks would click at each one.
    const Fit steady = fitTone(output, settled, output.size(), d.to);
    EXPECT_NEAR(steady.amplitude, kAmplitude, 0.005);
    EXPECT_NEAR(steady.lagSamples, 0.0, 0.05);
    EXPECT_LT(steady.worstError, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamResamplerStream,
                         ::testing::Values(Direction{48'000, 16'000, 1'920},
                                           Direction{24'000, 48'000, 960},
                                           Direction{44'100, 16'000, 1'764},
                                           Direction{24'000, 44'100, 960}),
                         [](const auto& info) {
                             return std::to_string(int(info.param.from)) + "to" +
                                    std::to_string(int(info.param.to));
                         });

TEST(StreamResampler, EmptyBlockGivesNothingAndLeavesTheStreamAlone) {
    auto plain = StreamResampler::make(48'000, 16'000);
    auto withGaps = StreamResampler::make(48'000, 16'000);
    ASSERT_TRUE(plain && withGaps);
    EXPECT_TRUE(withGaps->convert({}).empty());
    for (std::size_t b = 0; b < 10; ++b) {
        const std::vector<float> block = sineBlock(48'000, b * 1'920, 1'920);
        EXPECT_TRUE(withGaps->convert({}).empty());
        EXPECT_EQ(withGaps->convert(block), plain->convert(block)) << "block " << b;
    }
}

TEST(StreamResampler, NoResamplerForUnusableRates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double from, to;
    };
    for (const Row& row : {Row{0, 16'000}, Row{48'000, 0}, Row{-48'000, 16'000}, Row{nan, 16'000},
                           Row{48'000, inf}}) {
        EXPECT_FALSE(StreamResampler::make(row.from, row.to).has_value())
            << row.from << " -> " << row.to;
    }
}

TEST(StreamResampler, MovedResamplerCarriesTheStreamOn) {
    auto a = StreamResampler::make(24'000, 48'000);
    auto reference = StreamResampler::make(24'000, 48'000);
    ASSERT_TRUE(a && reference);
    const std::vector<float> first = sineBlock(24'000, 0, 960), second = sineBlock(24'000, 960, 960);
    EXPECT_EQ(a->convert(first), reference->convert(first));
    StreamResampler moved = std::move(*a);
    EXPECT_EQ(moved.convert(second), reference->convert(second));
    EXPECT_TRUE(a->convert(second).empty());  // the moved-from one holds no converter
}

}  // namespace
