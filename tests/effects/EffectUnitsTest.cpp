/*
 * Drives the formant shifter and the grain unit directly, without an engine. preparedUnit makes a
 * unit ready, render sends one block through its render block in place, and renderAll cuts a whole
 * signal into such blocks. The results are judged by the measured pitch of the output, by exact
 * comparison of samples, or by counting allocations and locks. Pitch, target and amount are
 * changed on a prepared unit, while the identical-channels setting is made before its resources
 * are allocated.
 */
#include "effects/FormantShifterUnit.h"
#include "effects/FourCC.h"
#include "effects/GrainAudioUnit.h"

#include "support/AllocationCounter.h"
#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// A unit with its render resources allocated for `format`; `configure` runs before that.
template <typename Unit>
std::unique_ptr<Unit> preparedUnit(const AudioFormat& format, std::uint32_t maxFrames = 4096,
                                   const std::function<void(Unit&)>& configure = {}) {
    auto unit = std::make_unique<Unit>(
        ComponentDescription{fourCC("aufx"), fourCC("test"), fourCC("Mvox"), 0, 0});
    if (configure) configure(*unit);
    (*unit->inputBusses())[0].setFormat(format);
    (*unit->outputBusses())[0].setFormat(format);
    // The formats and the frame limit are in place before the allocation, so the resources are
    // made for them.
    unit->setMaximumFramesToRender(maxFrames);
    unit->allocateRenderResources();
    return unit;
}

// Renders `frames` frames of `channels` (one vector per buffer of the list) through the
// unit's render block, the channels serving as the pulled input and as the output.
int render(AudioUnit& unit, std::vector<std::vector<float>>& channels, std::uint32_t at,
           std::uint32_t frames) {
    AudioBufferList list;
    list.numberBuffers = std::uint32_t(channels.size());
    for (std::uint32_t i = 0; i < list.numberBuffers; ++i) {
        list[i].data = channels[i].data() + at;
        list[i].dataByteSize = frames * 4;
    }
    // Pulling leaves the list untouched and reports success, so the samples already in `channels`
    // are the input, and the output overwrites them.
    const PullInputBlock pull = [](RenderActionFlags*, const AudioTimeStamp*, std::uint32_t,
                                   std::int64_t, AudioBufferList*) { return 0; };
    RenderActionFlags flags = 0;
    AudioTimeStamp stamp;
    return unit.renderBlock()(&flags, &stamp, frames, 0, &list, nullptr, &pull);
}

// The last block may be shorter: 72000 samples make 140 blocks of 512 and one of 320. The length
// comes from the first channel, so there must be at least one. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void renderAll(AudioUnit& unit, std::vector<std::vector<float>>& channels,
               std::uint32_t block = 512) {
    const std::uint32_t total = std::uint32_t(channels[0].size());
    for (std::uint32_t at = 0; at < total; at += block)
        ASSERT_EQ(render(unit, channels, at, std::min(block, total - at)), 0);
}

// The first five values are the arguments of shiftFor in its own order: shifts in semitones,
// target and detected pitch in hertz.
struct TargetCase {
    float pitch, vibrato, target, formant, detected;
    float expectedPitch, expectedFormant;
};

TEST(FormantShifterUnit, TargetPitchArithmetic) {
    // With both pitches known, the shift is 12 * log2(target / detected), and the manual pitch is
    // ignored. 108 against 216 gives -12, the vibrato makes it -11.8, and the formant becomes 1 -
    // 12 / 4 = -2, without the vibrato. 400 against 100 would be +24; the quarter is taken after
    // clamping, hence 14 / 4 = 3.5. In the manual cases the vibrato of 0.1 is not added either.
    const std::vector<TargetCase> cases = {
        // An octave down to the target, plus vibrato; the formants follow a quarter of it.
        {5, 0.2f, 108, 1, 216, -12 + 0.2f, 1 - 3},
        // Two octaves up is clamped at +14.
        {0, 0, 400, 0, 100, 14, 3.5f},
        {0, 0, 25, 0, 400, -14, -3.5f},
        // No target, or nothing detected yet: the manual values.
        {-4, 0.1f, 0, -0.5f, 216, -4, -0.5f},
        {-4, 0.1f, 108, -0.5f, 0, -4, -0.5f},
    };
    for (const auto& c : cases) {
        const auto s =
            FormantShifterUnit::shiftFor(c.pitch, c.vibrato, c.target, c.formant, c.detected);
        EXPECT_NEAR(s.pitch, c.expectedPitch, 1e-4f) << c.target << " / " << c.detected;
        EXPECT_NEAR(s.formant, c.expectedFormant, 1e-4f) << c.target << " / " << c.detected;
    }
}

TEST(FormantShifterUnit, DetectsThePitchOnceTheRingIsFullAndStartsOverAtPrepare) {
    auto unit = preparedUnit<FormantShifterUnit>(AudioFormat(48000, 2));
    const auto tone = testsignal::sine(200, 48000, 9600);
    std::vector<std::vector<float>> ch = {tone, tone};
    // At 48000 Hz the ring takes 2720 samples. One short of that leaves the reading at 0, meaning
    // nothing detected, and the single frame that follows completes it.
    ASSERT_EQ(render(*unit, ch, 0, 2719), 0);
    EXPECT_EQ(unit->detectedHz.load(), 0.0f);
    ASSERT_EQ(render(*unit, ch, 2719, 1), 0);
    EXPECT_NEAR(unit->detectedHz.load(), 200.0f, 0.01f);
    ASSERT_EQ(render(*unit, ch, 2720, 4096), 0);
    EXPECT_NEAR(unit->detectedHz.load(), 200.0f, 0.01f);

    unit->deallocateRenderResources();
    unit->allocateRenderResources();
    EXPECT_EQ(unit->detectedHz.load(), 0.0f);
    std::vector<std::vector<float>> again = {tone, tone};
    // 2000 frames cannot fill the ring, so a reading here could only come from samples kept from
    // before the new allocation.
    ASSERT_EQ(render(*unit, again, 0, 2000), 0);
    EXPECT_EQ(unit->detectedHz.load(), 0.0f);
}

TEST(FormantShifterUnit, ShiftsTowardTheTargetPitch) {
    auto unit = preparedUnit<FormantShifterUnit>(AudioFormat(48000, 1));
    unit->pitchSemitones = 7;  // ignored while a target is set and a pitch is known
    unit->targetHz = 108;
    const auto voice = testsignal::vowel(216, 48000, 72000);
    std::vector<std::vector<float>> ch = {voice};
    renderAll(*unit, ch);
    // Measured from the middle of the signal, since the first blocks are rendered before a pitch
    // is known and so use the manual 7 semitones.
    const double hz = testsignal::autocorrelationPitch(ch[0], 36000, 24000, 48000);
    // 20 cents around 108 Hz is roughly 106.8 to 109.3 Hz.
    EXPECT_NEAR(testsignal::cents(hz, 108), 0.0, 20.0);
}

TEST(FormantShifterUnit, FewerBuffersThanChannelsAreShiftedAndTheRestIsSafe) {
    // Prepared for two channels, yet the first list brings only one buffer, so the unit has to go
    // by the list and not by its format.
    auto unit = preparedUnit<FormantShifterUnit>(AudioFormat(48000, 2));
    unit->pitchSemitones = 5;
    const auto voice = testsignal::vowel(150, 48000, 48000);
    std::vector<std::vector<float>> one = {voice};
    renderAll(*unit, one);
    for (float v : one[0]) ASSERT_TRUE(std::isfinite(v));
    const double hz = testsignal::autocorrelationPitch(one[0], 24000, 19200, 48000);
    // Five semitones up from 150 Hz is 150 * 1.335, about 200 Hz.
    EXPECT_NEAR(testsignal::cents(hz, 150 * std::pow(2.0, 5 / 12.0)), 0.0, 20.0);
    // Back to two buffers: both channels are shifted again.
    std::vector<std::vector<float>> two = {voice, voice};
    renderAll(*unit, two);
    EXPECT_GT(testsignal::autocorrelationPitch(two[1], 24000, 19200, 48000), 0);
    // No buffers at all: nothing happens.
    std::vector<std::vector<float>> none;
    AudioBufferList empty;
    const PullInputBlock pull = [](RenderActionFlags*, const AudioTimeStamp*, std::uint32_t,
                                   std::int64_t, AudioBufferList*) { return 0; };
    RenderActionFlags flags = 0;
    AudioTimeStamp stamp;
    EXPECT_EQ(unit->renderBlock()(&flags, &stamp, 512, 0, &empty, nullptr, &pull), 0);
}

TEST(FormantShifterUnit, ChannelsAreShiftedApartUnlessDeclaredIdentical) {
    const auto low = testsignal::vowel(150, 48000, 48000);
    const auto high = testsignal::vowel(200, 48000, 48000);
    const double up = std::pow(2.0, 5 / 12.0);
    struct Case {
        bool identical;
        std::vector<float> left, right;
        double leftHz, rightHz;
    };
    // The first case has a different voice on each side, so copying the left result to the right
    // would show: about 200 Hz is due on the left and 267 Hz on the right. The other two feed the
    // same voice to both, once undeclared and once declared.
    const std::vector<Case> cases = {
        {false, low, high, 150 * up, 200 * up},
        {false, low, low, 150 * up, 150 * up},
        {true, low, low, 150 * up, 150 * up},
    };
    for (const Case& c : cases) {
        auto unit = preparedUnit<FormantShifterUnit>(
            AudioFormat(48000, 2), 4096, [&](FormantShifterUnit& u) { u.setIdenticalChannels(c.identical); });
        unit->pitchSemitones = 5;
        std::vector<std::vector<float>> ch = {c.left, c.right};
        renderAll(*unit, ch);
        EXPECT_NEAR(testsignal::cents(testsignal::autocorrelationPitch(ch[0], 24000, 19200, 48000), c.leftHz),
                    0.0, 20.0)
            << c.identical;
        EXPECT_NEAR(testsignal::cents(testsignal::autocorrelationPitch(ch[1], 24000, 19200, 48000), c.rightHz),
                    0.0, 20.0)
            << c.identical;
        // Exact equality is asked for only when the channels were declared identical; otherwise
        // matching pitches are enough.
        if (c.identical) {
            EXPECT_EQ(ch[0], ch[1]);
        }
    }
}

TEST(FormantShifterUnit, BeforePrepareTheInputPassesThrough) {
    FormantShifterUnit unit(ComponentDescription{fourCC("aufx"), fourCC("test"), fourCC("Mvox")});
    auto x = testsignal::vowel(150, 48000, 512);
    const auto before = x;
    AudioBufferList list;
    list.numberBuffers = 1;
    list[0].data = x.data();
    list[0].dataByteSize = 512 * 4;
    unit.pitchSemitones = 5;
    // Called directly, with no resources allocated. The samples must come back bit for bit even
    // though a shift of 5 semitones is set.
    unit.process(list, 512);
    EXPECT_EQ(x, before);
}

TEST(FormantShifterUnit, RenderAllocatesNothingAndTakesNoLock) {
    auto unit = preparedUnit<FormantShifterUnit>(AudioFormat(48000, 2));
    const auto voice = testsignal::vowel(150, 48000, 48000);
    std::vector<std::vector<float>> ch = {voice, voice};
    // Counting starts with the very first render, without a settling phase, so the memory needed
    // has to come from preparing the unit.
    AllocationCounter::Scope scope;
    // Makes 43 calls, with every fourth one rendering 4096 frames. Those overlap the blocks that
    // follow, so some samples are shifted more than once, which does not matter as only the counts
    // are checked.
    for (std::uint32_t at = 0, i = 0; at + 4096 <= 48000; at += 1024, ++i) {
        unit->pitchSemitones = 6.5f + 0.3f * std::sin(float(i));
        // Switches between following a target and the manual pitch on each call, so both ways and
        // the change between them are covered.
        unit->targetHz = (i % 2) ? 108.0f : 0.0f;
        ASSERT_EQ(render(*unit, ch, at, (i % 4 == 0) ? 4096 : 1024), 0);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
}

TEST(GrainAudioUnit, TransparentAtZeroAndTheSeedOutlivesPrepare) {
    auto unit = preparedUnit<GrainAudioUnit>(AudioFormat(44100, 2));
    EXPECT_EQ(unit->state().sampleRate, 44100.0f);
    const auto voice = testsignal::vowel(150, 44100, 8192);
    std::vector<std::vector<float>> ch = {voice, voice};
    renderAll(*unit, ch);
    // No amount has been set yet, and the output must then equal the input exactly, not just
    // closely.
    EXPECT_EQ(ch[0], voice);

    unit->amount = 0.4f;
    renderAll(*unit, ch);
    EXPECT_NE(ch[0], voice);
    const std::uint32_t seed = unit->state().seed;
    EXPECT_NE(seed, 0x9E3779B9u);
    unit->deallocateRenderResources();
    unit->allocateRenderResources();
    // Allocating again returns the countdown and the envelope to zero but must leave the seed
    // where rendering had brought it.
    EXPECT_EQ(unit->state().seed, seed);
    EXPECT_EQ(unit->state().creakCountdown, 0);
    EXPECT_EQ(unit->state().envelope, 0.0f);
}

TEST(GrainAudioUnit, RenderAllocatesNothingAndTakesNoLock) {
    auto unit = preparedUnit<GrainAudioUnit>(AudioFormat(48000, 2));
    unit->amount = 0.15f;
    const auto voice = testsignal::vowel(150, 48000, 8192);
    std::vector<std::vector<float>> ch = {voice, voice};
    AllocationCounter::Scope scope;
    // 8192 samples make 16 full blocks, all rendered inside the counting scope with the effect
    // switched on.
    renderAll(*unit, ch);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
}

}  // namespace
