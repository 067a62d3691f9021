/*
 * Checks that resampling gives the same stream however the input is cut into blocks, that channels
 * are mixed up and down at the right levels, and that unusable formats and buffers throw. The
 * streaming test feeds its input through a helper that calls `process` block by block and then
 * `flush` once, since a converter carries state from one call to the next. Mixing is tested
 * through `process` at equal rates, where no resampling interferes, and directly through the
 * static `mixChannels` for surround layouts.
 */
#include "GraphTestSupport.h"

#include "platform/audio/AudioEngineException.h"
#include "platform/audio/FormatConverter.h"

#include <gtest/gtest.h>

using namespace graphtest;

namespace {
// Converts `input` (mono) in blocks of `block` frames; returns the first output channel.
std::vector<float> convertInBlocks(FormatConverter& converter, const std::vector<float>& input, std::size_t block) {
    std::vector<float> out;
    // Sized for input blocks of up to 4096 frames, the largest used here, with 4096 spare frames.
    // The channel vectors are never resized afterwards, so the pointers taken below stay valid.
    std::vector<std::vector<float>> scratch(converter.outputFormat().channelCount(),
                                            std::vector<float>(converter.maxOutputFrames(4096) + 4096));
    std::vector<float*> ptrs;
    for (auto& s : scratch) ptrs.push_back(s.data());
    for (std::size_t at = 0; at < input.size(); at += block) {
        const float* in[1] = {input.data() + at};
        // The last block takes what is left: 16000 frames in blocks of 4096 make three full ones
        // and one of 3712.
        const auto n = std::uint32_t(std::min(block, input.size() - at));
        const std::uint32_t got = converter.process(in, n, ptrs.data(), std::uint32_t(scratch[0].size()));
        // Only `got` frames are valid, and the count may differ between calls. They must be copied
        // out now because the next call writes over the scratch buffers from their start.
        out.insert(out.end(), scratch[0].begin(), scratch[0].begin() + got);
    }
    // Flushing comes after the last block and fetches the frames the converter still holds back;
    // without it the end of the signal would be missing.
    const std::uint32_t tail = converter.flush(ptrs.data(), std::uint32_t(scratch[0].size()));
    out.insert(out.end(), scratch[0].begin(), scratch[0].begin() + tail);
    return out;
}
}  // namespace

TEST(FormatConverter, StreamingInBlocksEqualsConvertingAtOnce) {
    const auto input = sine(1000, 16000, 16000, 0.5f);
    FormatConverter whole(AudioFormat(16000, 1), AudioFormat(48000, 2), 4096);
    // A second converter is needed because the first one's state has already moved on. Blocks of
    // 160 frames are 10 ms at 16 kHz, so this one gets 100 calls against the other's four.
    FormatConverter blocks(AudioFormat(16000, 1), AudioFormat(48000, 2), 4096);
    const auto a = convertInBlocks(whole, input, 4096);
    const auto b = convertInBlocks(blocks, input, 160);
    // Equal sizes are asserted first because the loop below indexes both vectors by the length of
    // `a`.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NEAR(double(a.size()), 48000, 2);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
    // Both windows span 0.1 s to 0.9 s, at 48 kHz and 16 kHz respectively, which keeps the
    // resampler's edges out of the level comparison.
    EXPECT_NEAR(dB(rms(a, 4800, 43200) / rms(input, 1600, 14400)), 0, 0.1);
}

TEST(FormatConverter, MixesChannelsUpAndDown) {
    const float left[] = {1.0f, 0.5f}, right[] = {0.0f, -0.5f};
    const float* stereo[] = {left, right};
    float mono[2];
    float* monoOut[] = {mono};
    FormatConverter down(AudioFormat(48000, 2), AudioFormat(48000, 1));
    EXPECT_EQ(down.process(stereo, 2, monoOut, 2), 2u);
    // Downmixing averages the two sides: (1 + 0) / 2 = 0.5, then (0.5 - 0.5) / 2 = 0.
    EXPECT_FLOAT_EQ(mono[0], 0.5f);
    EXPECT_FLOAT_EQ(mono[1], 0.0f);
    float l[2], r[2];
    float* up[] = {l, r};
    const float* monoIn[] = {left};
    FormatConverter upmix(AudioFormat(48000, 1), AudioFormat(48000, 2));
    upmix.process(monoIn, 2, up, 2);
    // Upmixing copies the mono sample to both sides at full level, without halving it.
    EXPECT_FLOAT_EQ(l[1], 0.5f);
    EXPECT_FLOAT_EQ(r[1], 0.5f);
}

TEST(FormatConverter, InvalidFormatsAndBuffersRaise) {
    EXPECT_THROW(FormatConverter(AudioFormat(0, 1), AudioFormat(48000, 2)), AudioEngineException);
    EXPECT_THROW(FormatConverter(AudioFormat(48000, 0), AudioFormat(48000, 2)), AudioEngineException);
    EXPECT_THROW(PcmBuffer(AudioFormat(48000, 2), 0), AudioEngineException);
    EXPECT_THROW(PcmBuffer(AudioFormat(-1, 2), 10), AudioEngineException);
}

TEST(FormatConverter, SurroundDownmixPutsCentresOnBothSidesAndLeavesTheLfeOut) {
    struct Case {
        const char* what;
        std::uint32_t channels;
        std::uint32_t sounding;  // the one channel with signal
        bool left, right;        // where it must be heard
    };
    // The layout follows from the channel count alone, so the same index changes meaning: channel
    // 4 is left surround in 5.1, right surround in 5.0, which has no LFE before it, and back
    // centre in 6.1.
    const Case cases[] = {
        {"5.1 centre", 6, 2, true, true},        {"5.1 LFE", 6, 3, false, false},
        {"5.1 left surround", 6, 4, true, false}, {"5.1 right surround", 6, 5, false, true},
        {"3.0 centre", 3, 2, true, true},        {"5.0 right surround", 5, 4, false, true},
        {"7.1 right side", 8, 7, false, true},   {"6.1 back centre", 7, 4, true, true},
        {"5.1 front left", 6, 0, true, false},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> in(c.channels, std::vector<float>(16, 0.0f));
        std::fill(in[c.sounding].begin(), in[c.sounding].end(), 0.5f);
        std::vector<const float*> inPtrs;
        for (auto& ch : in) inPtrs.push_back(ch.data());
        std::vector<float> left(16), right(16);
        float* outPtrs[2] = {left.data(), right.data()};
        FormatConverter::mixChannels(inPtrs.data(), c.channels, outPtrs, 2, 16);
        // Only audibility is checked, against a small threshold, so the table doesn't fix the
        // mixing weights. Input is constant over the 16 frames, so any frame would do.
        EXPECT_EQ(left[5] > 0.01f, c.left) << c.what;
        EXPECT_EQ(right[5] > 0.01f, c.right) << c.what;
        if (c.left && c.right) {
            EXPECT_FLOAT_EQ(left[5], right[5]) << c.what;
        }
    }
    // Every channel at full scale gives full scale, never more.
    std::vector<std::vector<float>> full(6, std::vector<float>(4, 1.0f));
    std::vector<const float*> fullPtrs;
    for (auto& ch : full) fullPtrs.push_back(ch.data());
    std::vector<float> left(4), right(4);
    float* outPtrs[2] = {left.data(), right.data()};
    // The weights feeding each side must add up to one. Plain summing of front, centre and
    // surround at 1.0 would go past full scale.
    FormatConverter::mixChannels(fullPtrs.data(), 6, outPtrs, 2, 4);
    EXPECT_NEAR(left[0], 1.0f, 1e-6f);
    EXPECT_NEAR(right[0], 1.0f, 1e-6f);
}
