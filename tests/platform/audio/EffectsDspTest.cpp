// Measured responses of the equaliser, limiter and reverb nodes.
#include "GraphTestSupport.h"

#include "platform/audio/ComponentRegistry.h"
#include "platform/audio/EffectNode.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/PeakLimiterUnit.h"
#include "platform/audio/ReverbNode.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace graphtest;

namespace {

// Feeds known signals through one audio node at a time in an offline render and checks the numbers
// that come out against theory, a bypassed or dry signal, or a separate render. Most tests go
// through one helper that wires source, node and main mixer. Thin wrappers over it set up the
// equaliser, limiter or reverb, and the tests then compare levels, peaks or single samples. Nodes
// are built fresh for a render, so no filter state or reverb tail carries over from one
// measurement to the next.
constexpr double kRate = 48000;

// Renders `input` (every channel the same) through `node` offline.
std::vector<std::vector<float>> through(std::shared_ptr<AudioNode> node, const AudioFormat& format,
                                        const std::vector<float>& input, std::size_t frames) {
    // Both nodes are attached before anything is connected, and the output is taken after the main
    // mixer. `frames` may exceed the input's length, which is how the reverb tests capture a tail
    // that outlasts a one-sample impulse.
    return renderOffline(format, frames, [&](RenderEngine& engine) {
        auto source = signalSource(format, {input});
        engine.attach(source);
        engine.attach(node);
        engine.connect(*source, *node, format);
        engine.connect(*node, engine.mainMixerNode(), format);
    });
}

// Gain in dB of a one-band equaliser for a sine at `hz`, measured after the filter settles.
double measuredGain(EqualizerFilterType type, double frequency, double gain, double bandwidth, bool bypass,
                    double hz) {
    const AudioFormat format(kRate, 1);
    // One second of signal, of which only the second half is measured, so the filter has 24000
    // samples to settle. Input and output use the same window, which makes their ratio the gain at
    // `hz` alone.
    const std::size_t frames = 48000;
    auto input = sine(hz, kRate, frames, 0.25f);
    auto eq = std::make_shared<EqualizerNode>(1);
    eq->band(0).setFilterType(type);
    eq->band(0).setFrequency(float(frequency));
    eq->band(0).setGain(float(gain));
    eq->band(0).setBandwidth(float(bandwidth));
    eq->band(0).setBypass(bypass);
    auto out = through(eq, format, input, frames);
    return dB(rms(out[0], frames / 2) / rms(input, frames / 2));
}

// Magnitude of a second-order Butterworth filter in dB. `r` grows towards the stopband for either
// type: at the corner r = 1 gives -3.01 dB, and an octave beyond it r = 2 gives 1/sqrt(17), about
// -12.3 dB.
double butterworth(double fc, double f, bool highPass) {
    const double r = highPass ? fc / f : f / fc;
    return dB(1 / std::sqrt(1 + r * r * r * r));
}

}  // namespace

TEST(EqualizerNode, BandResponsesMatchTheirDesignWithinHalfADecibel) {
    using T = EqualizerFilterType;
    struct Case {
        const char* what;
        T type;
        // Frequency is in Hz, gain in dB and bandwidth in octaves. The pass filters' rows leave
        // the gain at 0.
        double frequency, gain, bandwidth;
        bool bypass;
        // The frequency of the test sine in Hz, and the gain in dB it should come out with.
        double probe, expected;
    };
    // A shelf has half its dB gain at its set frequency, so 6 dB gives 3 there. A parametric band
    // has half its gain at half the bandwidth from the centre: 1.2 octaves puts the upper edge 0.6
    // octave up, near 3638 Hz, where 8 dB has dropped to 4.
    const Case cases[] = {
        {"high-pass at corner", T::highPass, 1000, 0, 0.5, false, 1000, -3.01},
        {"high-pass an octave below", T::highPass, 1000, 0, 0.5, false, 500, butterworth(1000, 500, true)},
        {"high-pass passband", T::highPass, 100, 0, 0.5, false, 3000, 0},
        {"low-pass at corner", T::lowPass, 4000, 0, 0.5, false, 4000, -3.01},
        {"low-pass an octave above", T::lowPass, 1000, 0, 0.5, false, 2000, butterworth(1000, 2000, false)},
        {"low-pass passband", T::lowPass, 8000, 0, 0.5, false, 300, 0},
        {"low shelf well below", T::lowShelf, 200, 6, 0.5, false, 25, 6},
        {"low shelf at its middle", T::lowShelf, 200, 6, 0.5, false, 200, 3},
        {"low shelf well above", T::lowShelf, 200, 6, 0.5, false, 6000, 0},
        {"parametric centre boost", T::parametric, 2400, 8, 1.2, false, 2400, 8},
        {"parametric centre cut", T::parametric, 2400, -6, 1.2, false, 2400, -6},
        {"parametric band edge", T::parametric, 2400, 8, 1.2, false, 2400 * std::pow(2.0, 0.6), 4},
        {"parametric far away", T::parametric, 2400, 8, 1.2, false, 100, 0},
        {"bypassed high-pass", T::highPass, 1000, 0, 0.5, true, 200, 0},
        {"bypassed parametric", T::parametric, 2400, 12, 1.2, true, 2400, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(measuredGain(c.type, c.frequency, c.gain, c.bandwidth, c.bypass, c.probe), c.expected, 0.5) << c.what;
}

TEST(EqualizerNode, GlobalGainScalesTheOutput) {
    const AudioFormat format(kRate, 2);
    auto input = sine(1000, kRate, 9600, 0.1f);
    // The four bands are left as constructed, so the check also fails if an unconfigured band
    // alters a 1 kHz tone.
    auto eq = std::make_shared<EqualizerNode>(4);
    eq->setGlobalGain(-6);
    auto out = through(eq, format, input, 9600);
    EXPECT_NEAR(dB(rms(out[1]) / rms(input)), -6, 0.05);
}

TEST(EqualizerNode, EachChannelIsFilteredOnItsOwn) {
    // Two different signals through one band: each channel must come out as it does alone.
    const std::size_t frames = 9600;
    // One tone lies well below the high-pass corner and the other near the boosted band, so they
    // are treated very differently and a mix-up of channel state would show.
    const auto low = sine(300, kRate, frames, 0.3f), high = sine(3100, kRate, frames, 0.2f);
    // Returns a new node per call, so the stereo render and the two mono ones all start from empty
    // filter state with equal settings.
    auto makeEq = [] {
        auto eq = std::make_shared<EqualizerNode>(2);
        eq->band(0).setFilterType(EqualizerFilterType::highPass);
        eq->band(0).setFrequency(1000);
        eq->band(0).setBypass(false);
        eq->band(1).setFilterType(EqualizerFilterType::parametric);
        eq->band(1).setFrequency(2500);
        eq->band(1).setGain(6);
        eq->band(1).setBypass(false);
        return eq;
    };
    const AudioFormat stereo(kRate, 2);
    auto eq = makeEq();
    // Wired by hand because `through` takes a single signal for all channels, and here left and
    // right must differ.
    const auto both = renderOffline(stereo, frames, [&](RenderEngine& engine) {
        auto source = signalSource(stereo, {low, high});
        engine.attach(source);
        engine.attach(eq);
        engine.connect(*source, *eq, stereo);
        engine.connect(*eq, engine.mainMixerNode(), stereo);
    });
    const auto alone = [&](const std::vector<float>& x) { return through(makeEq(), AudioFormat(kRate, 1), x, frames)[0]; };
    const auto leftAlone = alone(low), rightAlone = alone(high);
    ASSERT_EQ(both[0].size(), frames);
    double worst = 0;
    for (std::size_t i = 0; i < frames; ++i)
        worst = std::max({worst, double(std::fabs(both[0][i] - leftAlone[i])), double(std::fabs(both[1][i] - rightAlone[i]))});
    // Compared sample by sample from the first frame, so the filters' starting transient has to
    // agree too, not just the settled level.
    EXPECT_LT(worst, 1e-5);
}

namespace {
std::vector<std::vector<float>> throughLimiter(const std::vector<float>& input) {
    // The limiter is created from its component description, the same way the registry test below
    // builds it, and runs in stereo for exactly the input's length.
    return through(std::make_shared<EffectNode>(PeakLimiterUnit::componentDescription()), AudioFormat(kRate, 2), input,
                   input.size());
}
}  // namespace

TEST(PeakLimiter, OverdrivenInputNeverExceedsFullScale) {
    // +12 dB over full scale, with a sudden onset and a burst of loud transients
    auto input = sine(220, kRate, 48000, 4.0f);
    // The first 100 ms peak at 0.2, then the level jumps twentyfold to 4.0, which gives the
    // limiter no gradual rise to follow.
    for (std::size_t i = 0; i < 4800; ++i) input[i] *= 0.05f;
    // Ten samples flip between -4 and 4, the fastest change the sample rate can hold.
    for (std::size_t i = 30000; i < 30010; ++i) input[i] = (i % 2) ? 4.0f : -4.0f;
    auto out = throughLimiter(input);
    float peak = 0;
    for (auto& ch : out)
        for (float v : ch) peak = std::max(peak, std::fabs(v));
    // No tolerance here: a single sample above 1.0, even during the attack, fails the test.
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.9f);  // it limits, it doesn't mute
}

TEST(PeakLimiter, QuietInputPassesWithinATenthOfADecibel) {
    auto input = sine(440, kRate, 48000, 0.1f);  // -20 dBFS
    auto out = throughLimiter(input);
    // The first 100 ms are left out of both levels, so start-up behaviour doesn't count against
    // the tenth of a decibel.
    EXPECT_NEAR(dB(rms(out[0], 4800) / rms(input, 4800)), 0, 0.1);
}

TEST(PeakLimiter, OverdrivenInputIsTurnedDownNotClipped) {
    // A steady sine 12 dB over full scale comes out as the same sine at full scale: the gain
    // does the work, the final clamp only guards the last bit.
    const auto input = sine(220, kRate, 48000, 4.0f);
    const auto out = throughLimiter(input);
    const std::size_t from = 12000;  // past the attack
    EXPECT_NEAR(dB(rms(out[0], from) / rms(input, from)), dB(0.25), 0.3) << "a 12 dB gain reduction";
    std::size_t atCeiling = 0;
    // Adds one for each sample at the ceiling. Plain clipping of a sine four times too large would
    // hold about 84% of samples there, while a clean full-scale sine touches it for roughly 0.3%,
    // so the 1% limit below separates the two.
    for (std::size_t i = from; i < out[0].size(); ++i) atCeiling += std::fabs(out[0][i]) >= 0.99999f;
    EXPECT_LT(atCeiling, (out[0].size() - from) / 100) << "samples held at the ceiling: a clipped wave";
    float peak = 0;
    for (std::size_t i = from; i < out[0].size(); ++i) peak = std::max(peak, std::fabs(out[0][i]));
    EXPECT_GT(peak, 0.95f);
}

TEST(PeakLimiterUnit, IsRegisteredAsTheSystemLimiter) {
    // The lookup spells the identifiers out as numbers instead of asking PeakLimiterUnit for them,
    // so a change to the unit's own description can't slip through unnoticed.
    auto entry = ComponentRegistry::shared().find(ComponentDescription{0x61756678, 0x6c6d7472, 0x6170706c, 0, 0});
    // Must be an ASSERT, since the lines below dereference the entry.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "System: Peak Limiter");
    EXPECT_NO_THROW(EffectNode(entry->description));
}

namespace {
std::vector<std::vector<float>> throughReverb(const std::vector<float>& input, float mix, std::size_t frames) {
    auto reverb = std::make_shared<ReverbNode>();
    reverb->loadFactoryPreset(ReverbPreset::smallRoom);
    // Set after the preset is loaded, so the mix passed in is the last setting applied.
    reverb->setWetDryMix(mix);
    return through(reverb, AudioFormat(kRate, 2), input, frames);
}
}  // namespace

TEST(ReverbNode, SmallRoomTailDecays) {
    std::vector<float> impulse(1, 1.0f);
    auto out = throughReverb(impulse, 100, 96000);
    const std::size_t w = 4800;  // 100 ms windows
    // Holds rms levels despite its name, so the ratio below is one of amplitudes and -60 dB means
    // a thousandth of the first window.
    std::vector<double> energy;
    for (std::size_t at = 0; at + w <= out[0].size(); at += w) energy.push_back(rms(out[0], at, at + w));
    EXPECT_GT(energy[0], 1e-3);  // there is a reverberation
    // Starts at the second step, leaving the build-up from window 0 to 1 unchecked, and allows 5%
    // of ripple between neighbours.
    for (std::size_t i = 2; i < energy.size(); ++i) EXPECT_LT(energy[i], energy[i - 1] * 1.05) << i;
    EXPECT_LT(dB(energy.back() / energy[0]), -60);  // gone within two seconds
}

TEST(ReverbNode, ZeroPercentIsTheDrySignal) {
    auto input = sine(700, kRate, 9600, 0.3f);
    auto out = throughReverb(input, 0, 9600);
    // Exact equality: at zero mix the reverb may add neither delay nor rounding. ASSERT stops at
    // the first difference instead of reporting thousands.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[0][i], input[i]) << i;
}

TEST(ReverbNode, TheTailIsWideStereoFromAMonoSource) {
    // The same impulse on both channels: two tails of like strength that differ.
    std::vector<float> impulse(1, 1.0f);
    const auto out = throughReverb(impulse, 100, 48000);
    const double left = rms(out[0], 2400), right = rms(out[1], 2400);
    // Keeps the division by `left`, and the correlation further down, from working on near
    // silence.
    ASSERT_GT(left, 1e-4);
    EXPECT_NEAR(dB(right / left), 0, 3);
    double lr = 0, ll = 0, rr = 0;
    for (std::size_t i = 2400; i < out[0].size(); ++i) {
        lr += double(out[0][i]) * out[1][i];
        ll += double(out[0][i]) * out[0][i];
        rr += double(out[1][i]) * out[1][i];
    }
    // Normalised correlation of the two tails after the first 50 ms: 1 for identical channels, -1
    // for one inverted copy, near 0 for unrelated ones. The absolute value rejects the inverted
    // copy as well.
    EXPECT_LT(std::fabs(lr / std::sqrt(ll * rr)), 0.5) << "left and right are the same tail";
}

TEST(ReverbNode, TheMixIsHeldBetweenDryAndWet) {
    auto input = sine(700, kRate, 9600, 0.3f);
    // The fully wet render is the reference for the blends below, which works only if the reverb
    // gives the same tail on every run.
    const auto wet = throughReverb(input, 100, 9600);
    struct Case {
        float mix;
        float dryShare;  // of the mix actually used
    } cases[] = {{-40, 1}, {0, 1}, {25, 0.75f}, {100, 0}, {180, 0}};
    // Expected output is the linear blend of dry and wet: mix 25 gives 0.75 of the input plus 0.25
    // of the wet render. Out-of-range values act as the nearest end, -40 as 0 and 180 as 100.
    for (const Case& c : cases) {
        const auto out = throughReverb(input, c.mix, 9600);
        double worst = 0;
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < input.size(); ++i)
                worst = std::max(worst, std::fabs(double(out[ch][i]) - (c.dryShare * input[i] + (1 - c.dryShare) * wet[ch][i])));
        EXPECT_LT(worst, 1e-5) << "mix " << c.mix;
    }
}
