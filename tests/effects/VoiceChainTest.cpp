/*
 * Runs voice chains inside a RenderEngine in manual rendering mode and checks node settings,
 * rendered sound, lifetime and real-time behaviour. Rig builds the usual path: a looping source is
 * attached, a VoiceChain is placed behind it, and the engine renders offline into vectors. apply()
 * sets the nodes from a voice and modulate() then moves pitch and volume with time, called
 * directly or through ActiveChains by a Modulator. The engine has to outlive the chain built on
 * it. The last tests use realtime mode, where rendering must not allocate or lock and chains come
 * and go beside a running render thread.
 */
#include "effects/ActiveChains.h"
#include "effects/FormantShifterUnit.h"
#include "effects/GrainAudioUnit.h"
#include "effects/Modulator.h"
#include "effects/VoiceChain.h"

#include "platform/audio/AudioEngineException.h"
#include "platform/audio/SourceNode.h"

#include "support/AllocationCounter.h"
#include "signals/Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// A source playing `signal` (looped) on every channel of `format`.
std::shared_ptr<SourceNode> signalSource(const AudioFormat& format, std::vector<float> signal) {
    // The counter sits behind a shared pointer because the lambda captures by value and isn't
    // mutable: its own members are const, and copies of the function continue at the same
    // position.
    auto position = std::make_shared<std::size_t>(0);
    auto samples = std::make_shared<std::vector<float>>(std::move(signal));
    return std::make_shared<SourceNode>(
        format, [=](bool*, const AudioTimeStamp*, std::uint32_t frames, AudioBufferList* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                // Wraps at the end, so a one-sample signal is a constant. The signal must not be
                // empty, as the remainder by 0 is undefined.
                const float v = (*samples)[(*position)++ % samples->size()];
                for (std::uint32_t c = 0; c < out->numberBuffers; ++c) (*out)[c].data[f] = v;
            }
            return 0;
        });
}

// An engine rendering offline in the chain format with a chain behind a source.
struct Rig {
    // The order of these members matters: they are destroyed in reverse, so the chain goes before
    // the source and the engine it was built on.
    RenderEngine engine;
    std::shared_ptr<SourceNode> source;
    std::unique_ptr<VoiceChain> chain;

    // The source must be attached before the chain is built behind it. An outputRate of 0 takes
    // the source's rate; the output is stereo either way.
    Rig(const Voice& voice, const AudioFormat& sourceFormat, std::vector<float> signal,
        double outputRate = 0) {
        source = signalSource(sourceFormat, std::move(signal));
        engine.attach(source);
        chain = std::make_unique<VoiceChain>(voice, engine, *source, sourceFormat);
        engine.enableManualRenderingMode(
            ManualRenderingMode::offline,
            AudioFormat(outputRate > 0 ? outputRate : sourceFormat.sampleRate(), 2), 4096);
        engine.start();
    }

    // Renders `seconds` of output; returns the left channel.
    std::vector<float> render(double seconds, std::vector<float>* right = nullptr) {
        PcmBuffer buffer(engine.manualRenderingFormat(), 512);
        const auto total = std::size_t(seconds * engine.manualRenderingFormat().sampleRate());
        std::vector<float> left;
        // Renders whole blocks, so the result may be longer than asked: 1 s at 48 kHz takes 94
        // blocks, 48128 frames. A failed render still appends its 512 frames, so the loop ends.
        while (left.size() < total) {
            EXPECT_EQ(engine.renderOffline(512, buffer), ManualRenderingStatus::success);
            left.insert(left.end(), buffer.channel(0), buffer.channel(0) + 512);
            if (right) right->insert(right->end(), buffer.channel(1), buffer.channel(1) + 512);
        }
        return left;
    }
};

Voice voiceWith(std::function<void(Voice&)> change) {
    Voice v = Voice::natural();
    change(v);
    return v;
}

// One voice change and the state one equalizer band must have afterwards. An unchecked gain is NAN
// and not 0, since 0 is itself a possible gain.
struct BandCase {
    const char* what;
    std::function<void(Voice&)> change;
    std::uint32_t band;
    bool bypass;
    float frequency;  // 0: not checked
    float gain;       // NAN: not checked
};

TEST(VoiceChain, BandBypassRules) {
    // The values sit on both sides of each threshold: a low cut of 25 is still bypassed and 25.5
    // is not, a high cut of 19000 is bypassed and 18999 is not. A low cut of 10 must read back as
    // 20, and a body of -0 counts as 0.
    const std::vector<BandCase> cases = {
        {"low cut 25", [](Voice& v) { v.lowCut = 25; }, VoiceChain::highPassBand, true, 25, NAN},
        {"low cut 25.5", [](Voice& v) { v.lowCut = 25.5f; }, VoiceChain::highPassBand, false,
         25.5f, NAN},
        {"low cut 10", [](Voice& v) { v.lowCut = 10; }, VoiceChain::highPassBand, true, 20, NAN},
        {"high cut 19000", [](Voice& v) { v.highCut = 19000; }, VoiceChain::lowPassBand, true,
         19000, NAN},
        {"high cut 18999", [](Voice& v) { v.highCut = 18999; }, VoiceChain::lowPassBand, false,
         18999, NAN},
        {"body -0", [](Voice& v) { v.body = -0.0f; }, VoiceChain::lowShelfBand, true, 200, NAN},
        {"body 4", [](Voice& v) { v.body = 4; }, VoiceChain::lowShelfBand, false, 200, 4},
        {"presence 0", [](Voice& v) { v.presence = 0; }, VoiceChain::presenceBand, true, 2400,
         NAN},
        {"presence -1", [](Voice& v) { v.presence = -1; }, VoiceChain::presenceBand, false, 2400,
         -1},
    };
    const AudioFormat format(48000, 2);
    // One chain serves the whole table, so a case can also fail because apply() left a band as an
    // earlier case had set it.
    Rig rig(Voice::oldLady(), format, testsignal::sine(200, 48000, 4800));
    for (const auto& c : cases) {
        rig.chain->apply(voiceWith(c.change));
        const EqualizerBand& band = rig.chain->eq->band(c.band);
        EXPECT_EQ(band.bypass(), c.bypass) << c.what;
        if (c.frequency > 0) {
            EXPECT_EQ(band.frequency(), c.frequency) << c.what;
        }
        if (!std::isnan(c.gain)) {
            EXPECT_EQ(band.gain(), c.gain) << c.what;
        }
    }
    // The natural voice bypasses all four bands.
    rig.chain->apply(Voice::oldLady());
    rig.chain->apply(Voice::natural());
    for (std::uint32_t b = 0; b < 4; ++b) EXPECT_TRUE(rig.chain->eq->band(b).bypass()) << b;
    EXPECT_EQ(rig.chain->eq->band(VoiceChain::presenceBand).bandwidth(), 1.2f);
}

TEST(VoiceChain, ApplyWritesEveryNode) {
    const AudioFormat format(48000, 2);
    Rig rig(Voice::natural(), format, testsignal::sine(200, 48000, 4800));
    const Voice v = Voice::middleAgedMan();
    rig.chain->apply(v);
    EXPECT_EQ(rig.chain->voice(), v);
    EXPECT_EQ(rig.chain->reverb->wetDryMix(), 6.0f);
    EXPECT_EQ(rig.chain->eq->globalGain(), 1.0f);
    EXPECT_EQ(rig.chain->grainUnit().amount.load(), 0.0f);
    const FormantShifterUnit& s = rig.chain->shifterUnit();
    // Voices hold pitch in cents and the unit takes semitones, so -4 here stands for -400 cents.
    EXPECT_FLOAT_EQ(s.pitchSemitones.load(), -4.0f);
    EXPECT_EQ(s.vibratoSemitones.load(), 0.0f);
    EXPECT_EQ(s.targetHz.load(), 108.0f);
    EXPECT_EQ(s.formantSemitones.load(), -0.5f);
    EXPECT_EQ(rig.chain->output->outputVolume(), 1.0f);
    rig.chain->apply(Voice::oldLady());
    EXPECT_EQ(rig.chain->grainUnit().amount.load(), 0.15f);
}

// The quarter in the name is the value at t = 0: 0.35 sin(1.3) / 1.35 is 0.35 * 0.9636 / 1.35 =
// 0.2498 of the depth. With a depth of 30 cents that makes about 0.075 semitones.
TEST(VoiceChain, VibratoStaysWithinItsDepthAndStartsAtAQuarter) {
    const AudioFormat format(48000, 2);
    const Voice v = voiceWith([](Voice& v) {
        v.pitch = 650;
        v.vibratoDepth = 30;
        v.vibratoRate = 5.5f;
    });
    Rig rig(v, format, testsignal::sine(200, 48000, 4800));
    const FormantShifterUnit& s = rig.chain->shifterUnit();
    // apply() modulates at t = 0: 0.35 sin(1.3) / 1.35 of the depth.
    EXPECT_NEAR(s.vibratoSemitones.load(), 0.30 * 0.35 * std::sin(1.3) / 1.35, 1e-5);
    float lowest = 100, highest = -100;
    for (double t = 0; t < 4; t += 0.001) {
        rig.chain->modulate(t);
        const float p = s.pitchSemitones.load();
        // The pitch of 650 cents is 6.5 semitones and the depth is 0.3, so p stays between 6.2 and
        // 6.8. The small extra allows for float rounding.
        ASSERT_LE(std::fabs(p - 6.5f), 0.3f + 1e-5f) << t;
        ASSERT_NEAR(s.vibratoSemitones.load(), p - 6.5f, 1e-5f) << t;
        lowest = std::min(lowest, p);
        highest = std::max(highest, p);
    }
    EXPECT_GT(highest - lowest, 0.4f);  // it does swing
}

// Tremolo only lowers the volume from 1: with this voice's depth of 0.12 it moves between 0.88 and
// 1.
TEST(VoiceChain, TremoloSwingsBetweenOneAndOneMinusDepth) {
    const AudioFormat format(48000, 2);
    Rig rig(Voice::oldLady(), format, testsignal::sine(200, 48000, 4800));
    float lowest = 2, highest = -1;
    for (double t = 0; t < 2; t += 0.001) {
        rig.chain->modulate(t);
        const float volume = rig.chain->output->outputVolume();
        lowest = std::min(lowest, volume);
        highest = std::max(highest, volume);
    }
    EXPECT_GE(lowest, 0.88f - 1e-6f);
    EXPECT_LT(lowest, 0.8801f);
    EXPECT_LE(highest, 1.0f);
    EXPECT_GT(highest, 0.9999f);
    // The volume may still be below 1 from the last modulate(), so this also shows that a depth of
    // 0 brings it back to exactly 1.
    rig.chain->apply(Voice::middleAgedMan());  // tremolo depth 0
    for (double t = 0; t < 1; t += 0.01) {
        rig.chain->modulate(t);
        ASSERT_EQ(rig.chain->output->outputVolume(), 1.0f);
    }
}

TEST(VoiceChain, MonoSourceGivesAStereoChainAtItsRate) {
    const AudioFormat mono(44100, 1);
    Rig rig(Voice::natural(), mono, testsignal::vowel(150, 44100, 44100), 44100);
    EXPECT_EQ(rig.chain->format(), AudioFormat(44100, 2));
    std::vector<float> right;
    const auto left = rig.render(1.0, &right);
    // The natural voice passes the voice through (delayed by the shifter) on both sides.
    const double hz = testsignal::autocorrelationPitch(left, 22050, 17640, 44100);
    EXPECT_NEAR(testsignal::cents(hz, 150), 0.0, 20.0);
    EXPECT_GT(testsignal::autocorrelationPitch(right, 22050, 17640, 44100), 0);
}

TEST(VoiceChain, AStereoSourceKeepsItsChannelsApartThroughTheShifter) {
    const AudioFormat stereo(48000, 2);
    const auto low = testsignal::vowel(150, 48000, 48000), high = testsignal::vowel(200, 48000, 48000);
    RenderEngine engine;
    std::size_t position = 0;
    auto source = std::make_shared<SourceNode>(
        stereo, [&](bool*, const AudioTimeStamp*, std::uint32_t frames, AudioBufferList* out) {
            for (std::uint32_t f = 0; f < frames; ++f, ++position) {
                (*out)[0].data[f] = low[position % low.size()];
                (*out)[1].data[f] = high[position % high.size()];
            }
            return 0;
        });
    engine.attach(source);
    VoiceChain chain(voiceWith([](Voice& v) { v.pitch = 500; }), engine, *source, stereo);
    engine.enableManualRenderingMode(ManualRenderingMode::offline, stereo, 4096);
    engine.start();
    PcmBuffer buffer(stereo, 512);
    std::vector<float> left, right;
    while (left.size() < 48000) {
        ASSERT_EQ(engine.renderOffline(512, buffer), ManualRenderingStatus::success);
        left.insert(left.end(), buffer.channel(0), buffer.channel(0) + 512);
        right.insert(right.end(), buffer.channel(1), buffer.channel(1) + 512);
    }
    engine.stop();
    // 500 cents raise a pitch by 2^(5/12) = 1.335, so 150 Hz becomes 200.2 and 200 Hz becomes 267.
    // The shifted left side lands almost on the unshifted right one, so both sides have to be
    // checked to rule out a mix-up of the channels.
    const double up = std::pow(2.0, 5 / 12.0);
    EXPECT_NEAR(testsignal::cents(testsignal::autocorrelationPitch(left, 24000, 19200, 48000), 150 * up), 0.0, 20.0);
    EXPECT_NEAR(testsignal::cents(testsignal::autocorrelationPitch(right, 24000, 19200, 48000), 200 * up), 0.0, 20.0);
}

TEST(VoiceChain, ShippedVoicesShiftThePitch) {
    const AudioFormat format(48000, 2);
    Rig rig(Voice::oldLady(), format, testsignal::vowel(150, 48000, 48000 * 2));
    const auto out = rig.render(1.5);
    // 150 Hz raised by 650 cents is about 218 Hz. The tolerance of 40 cents leaves 10 beyond the
    // vibrato's depth.
    const double hz = testsignal::autocorrelationPitch(out, 48000, 24000, 48000);
    // +650 cents with a vibrato of 30 cents.
    EXPECT_NEAR(testsignal::cents(hz, 150), 650.0, 40.0);
}

TEST(VoiceChain, RateWithoutATwoChannelFormatFailsCleanly) {
    RenderEngine engine;
    const AudioFormat bad(0, 1);
    auto source = signalSource(AudioFormat(48000, 1), {0.0f});
    engine.attach(source);
    const auto before = engine.attachedNodes().size();
    for (double rate : {0.0, -44100.0, double(NAN), 1e12}) {
        // A destructor doesn't run for an object whose constructor throws. The constructor must
        // therefore refuse the rate before it attaches nodes or take them out again itself, or the
        // node count below would have grown.
        EXPECT_THROW(VoiceChain(Voice::natural(), engine, *source, AudioFormat(rate, 1)),
                     AudioEngineException)
            << rate;
    }
    EXPECT_EQ(engine.attachedNodes().size(), before);
}

TEST(VoiceChain, BuildingTwoChainsGivesEachWorkingNodes) {
    const AudioFormat format(48000, 2);
    Rig a(Voice::oldLady(), format, testsignal::vowel(150, 48000, 48000));
    Rig b(Voice::middleAgedMan(), format, testsignal::vowel(150, 48000, 48000));
    EXPECT_NE(&a.chain->shifterUnit(), &b.chain->shifterUnit());
    EXPECT_GT(testsignal::autocorrelationPitch(a.render(1.0), 24000, 19200, 48000), 0);
    EXPECT_GT(testsignal::autocorrelationPitch(b.render(1.0), 24000, 19200, 48000), 0);
}

TEST(VoiceChain, RawTapGivesTheUnprocessedSourceInTheChainFormat) {
    const AudioFormat mono(48000, 1);
    const auto tone = testsignal::sine(150, 48000, 48000);
    // Declared before the rig: the tap's thread may still deliver while the test ends.
    std::mutex m;
    std::vector<float> tapped;
    std::uint32_t channels = 0;
    Rig rig(Voice::oldLady(), mono, tone);
    // The function runs on the tap's own thread, hence the lock. It reads channel 1, which exists
    // because the mono source was widened to the chain's two channels.
    rig.chain->installRawTap([&](const PcmBuffer& b) {
        std::lock_guard g(m);
        channels = b.channelCount();
        tapped.insert(tapped.end(), b.channel(1), b.channel(1) + b.frameLength());
    });
    // Gives 47 blocks of 512, or 24064 frames: more than the 16384 compared below and less than
    // the tone's 48000, so the source has not looped yet.
    rig.render(0.5);
    // Waits up to about 2 s for the tap. The inner braces release the lock before the sleep; held
    // through it, the lock would keep the tap from appending.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard g(m);
            if (tapped.size() >= 16384) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Declared after the rig, so it unlocks before the rig is destroyed, when the tap may still be
    // waiting for the lock.
    std::lock_guard g(m);
    ASSERT_GE(tapped.size(), 16384u);
    EXPECT_EQ(channels, 2u);
    for (std::size_t i = 0; i < 16384; ++i) ASSERT_NEAR(tapped[i], tone[i], 1e-5f) << i;
}

TEST(VoiceChain, BadInputNeverLeavesTheLimiterNonFiniteOrAboveFullScale) {
    const std::size_t n = 48000;
    std::vector<float> clipped = testsignal::sine(150, 48000, n, 4.0f);
    for (float& v : clipped) v = std::clamp(v, -1.0f, 1.0f);
    const std::vector<std::pair<const char*, std::vector<float>>> inputs = {
        {"silence", std::vector<float>(n, 0.0f)},
        {"dc", std::vector<float>(n, 1.0f)},
        {"noise", testsignal::noise(n)},
        {"clipped", clipped},
    };
    Voice loud = Voice::oldLady();
    loud.gain = 24;
    loud.body = 12;
    loud.grain = 1;
    for (const Voice& voice : {Voice::oldLady(), Voice::middleAgedMan(), Voice::natural(), loud}) {
        for (const auto& [what, signal] : inputs) {
            Rig rig(voice, AudioFormat(48000, 2), signal);
            std::vector<float> right;
            const auto left = rig.render(1.5, &right);
            float peak = 0;
            for (std::size_t i = 0; i < left.size(); ++i) {
                // Checked before the peak is updated, because comparisons with NaN are false and
                // std::max could pass over one.
                ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << what;
                peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
            }
            EXPECT_LE(peak, 1.0f) << what << " through " << voice.name.toStdString();
            // Silence must come out as exact zeros, so neither the grain nor the reverb may add
            // anything of its own.
            if (std::string(what) == "silence") {
                EXPECT_EQ(peak, 0.0f) << voice.name.toStdString();
            }
        }
    }
}

TEST(ActiveChains, ModulatesTheLiveThenThePlaybackChain) {
    const AudioFormat format(48000, 2);
    Rig live(Voice::oldLady(), format, {0.0f});
    Rig play(Voice::oldLady(), format, {0.0f});
    auto chains = std::make_shared<ActiveChains>();
    chains->modulate(1.0);  // no chains: nothing happens
    // Ownership moves from the rigs to shared pointers, which is what ActiveChains takes.
    // live.chain and play.chain are null from here on.
    std::shared_ptr<VoiceChain> liveChain(std::move(live.chain));
    std::shared_ptr<VoiceChain> playChain(std::move(play.chain));
    chains->setLive(liveChain);
    chains->setPlay(playChain);
    chains->modulate(0.123);
    const float expected = float(VoiceChain::vibratoPitch(Voice::oldLady(), 0.123) / 100.0);
    EXPECT_FLOAT_EQ(liveChain->shifterUnit().pitchSemitones.load(), expected);
    EXPECT_FLOAT_EQ(playChain->shifterUnit().pitchSemitones.load(), expected);
    EXPECT_EQ(liveChain->output->outputVolume(),
              VoiceChain::tremoloVolume(0.12f, 5.5f, 0.123));
    // Gives up the references held by ActiveChains, so that the reset() calls below drop the last
    // ones and the chains are destroyed there.
    chains->setLive(nullptr);
    chains->setPlay(nullptr);
    EXPECT_EQ(chains->live(), nullptr);
    EXPECT_EQ(chains->play(), nullptr);
    liveChain.reset();  // the engines outlive their chains here
    playChain.reset();
}

TEST(Modulator, TicksEveryFiveMillisecondsWithOrWithoutChains) {
    auto chains = std::make_shared<ActiveChains>();
    {
        Modulator idle(chains, Modulator::Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // 60 ms have room for about 12 ticks; asking for 3 leaves slack on a busy machine.
        EXPECT_GE(idle.ticks(), 3u);  // first at once, then every 5 ms
    }
    const AudioFormat format(48000, 2);
    Rig rig(Voice::oldLady(), format, {0.0f});
    std::shared_ptr<VoiceChain> chain(std::move(rig.chain));
    chains->setLive(chain);
    // Puts the clock's start 10 s in the past, so the first tick already modulates far from t = 0.
    const auto created = Modulator::Clock::now() - std::chrono::seconds(10);
    const float atZero = chain->shifterUnit().pitchSemitones.load();
    {
        Modulator modulator(chains, created);
        for (int i = 0; i < 200 && modulator.ticks() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(modulator.ticks(), 5u);
    }
    // Modulated at about t = 10 s: within the vibrato's range, and not the t = 0 value.
    const float p = chain->shifterUnit().pitchSemitones.load();
    EXPECT_LE(std::fabs(p - 6.5f), 0.3f + 1e-5f);
    EXPECT_NE(p, atZero);
    chains->setLive(nullptr);
    chain.reset();
}

}  // namespace

namespace {

TEST(VoiceChain, RealtimeRenderingAllocatesNothingAndTakesNoLock) {
    for (const AudioFormat& sourceFormat : {AudioFormat(48000, 2), AudioFormat(44100, 1)}) {
        const AudioFormat format(sourceFormat.sampleRate(), 2);
        RenderEngine engine;
        auto source = signalSource(sourceFormat, testsignal::vowel(150, format.sampleRate(), 48000));
        engine.attach(source);
        VoiceChain chain(Voice::oldLady(), engine, *source, sourceFormat);
        engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 4096);
        engine.start();
        PcmBuffer out(format, 4096);
        // Opened after the engine, chain and buffer are set up, so their allocations don't count.
        // What the loop does is counted, listForFrames() included.
        AllocationCounter::Scope scope;
        for (int i = 0; i < 100; ++i) {
            // Every tenth block, starting with the first, asks for the full 4096 frames the engine
            // was enabled for; the others take 480. Scratch memory that grew with the block size
            // would show up as an allocation.
            const std::uint32_t frames = (i % 10 == 0) ? 4096 : 480;
            AudioBufferList list = out.listForFrames(frames);
            int code = 0;
            ASSERT_EQ(engine.manualRenderingBlock()(frames, &list, &code),
                      ManualRenderingStatus::success);
        }
        EXPECT_EQ(scope.allocations(), 0u) << sourceFormat.description();
        EXPECT_EQ(scope.locks(), 0u) << sourceFormat.description();
    }
}

}  // namespace

TEST(VoiceChain, AttachingAndDetachingChainsLeavesTheGraphAsItWas) {
    // Every voice switch replaces the chain while the graph renders on another thread.
    const AudioFormat format(48000, 2);
    RenderEngine engine;
    auto source = signalSource(format, testsignal::vowel(150, 48000, 48000));
    engine.attach(source);
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
    MixerNode& main = engine.mainMixerNode();
    engine.start();
    const auto nodesBefore = engine.attachedNodes();
    auto connectedInputs = [&] {
        std::uint32_t n = 0;
        for (std::uint32_t bus = 0; bus < main.numberOfInputs(); ++bus) n += main.isInputConnected(bus);
        return n;
    };
    const std::uint32_t inputsBefore = connectedInputs();

    std::atomic<bool> quit{false};
    std::atomic<int> rendered{0};
    std::atomic<float> lastPeak{0};
    std::thread renderer([&] {
        PcmBuffer out(format, 512);
        while (!quit) {
            AudioBufferList list = out.listForFrames(256);
            if (engine.manualRenderingBlock()(256, &list, nullptr) != ManualRenderingStatus::success) continue;
            float peak = 0;
            for (std::uint32_t f = 0; f < 256; ++f) peak = std::max(peak, std::fabs(out.channel(0)[f]));
            // Stored before the count goes up, so a thread that sees the new count also sees this
            // peak or a later one.
            lastPeak = peak;
            ++rendered;
        }
    });
    std::vector<std::weak_ptr<AudioNode>> released;
    for (int i = 0; i < 6; ++i) {
        auto chain = std::make_unique<VoiceChain>(i % 2 ? Voice::oldLady() : Voice::middleAgedMan(), engine,
                                                  *source, format);
        EXPECT_EQ(engine.attachedNodes().size(), nodesBefore.size() + 7) << i;
        // Waits for four more finished blocks, so that the renderer has run with the new chain in
        // the graph before the chain is detached.
        const int from = rendered;
        while (rendered < from + 4) std::this_thread::yield();
        chain->detach();
        chain->detach();  // a second call does nothing
        EXPECT_FALSE(chain->isAttached());
        chain->modulate(0.25);  // the modulator may still hold the chain
        EXPECT_EQ(chain->shifter->engine(), nullptr) << i;
        EXPECT_EQ(chain->output->engine(), nullptr) << i;
        released.push_back(chain->shifter);
        chain.reset();
        EXPECT_EQ(engine.attachedNodes(), nodesBefore) << i;
        EXPECT_EQ(connectedInputs(), inputsBefore) << i;
        EXPECT_FALSE(source->isOutputConnected()) << i;
        EXPECT_LE(main.numberOfInputs(), 2u) << "the main mixer's free buses are reused";
    }
    // The next block to finish may have begun before the last detach(), but the fourth began after
    // it, so lastPeak then comes from a graph without chains.
    const int from = rendered;
    while (rendered < from + 4) std::this_thread::yield();
    quit = true;
    renderer.join();
    EXPECT_EQ(lastPeak.load(), 0.0f) << "nothing renders once the chains are gone";
    // Checked once the render thread has joined, so a reference it held during a block can't be
    // what keeps a node alive.
    for (const auto& node : released) EXPECT_TRUE(node.expired()) << "the engine still holds a chain's node";
    engine.stop();
}

TEST(VoiceChain, RenderingThroughUpstreamErrorsAndVoiceChangesAllocatesNothing) {
    // A 44.1 kHz microphone into a 48 kHz device: the source fails now and then, and the
    // voice changes on another thread (its pitch, formants, filters, reverb, grain, gain and
    // tremolo; its vibrato runs all along), while the render thread is counted.
    const AudioFormat sourceFormat(44100, 1);
    const AudioFormat device(48000, 2);
    RenderEngine engine;
    const auto vowel = testsignal::vowel(150, 44100, 44100);
    std::atomic<int> calls{0};
    std::size_t position = 0;
    auto source = std::make_shared<SourceNode>(sourceFormat, [&](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                                 AudioBufferList* out) {
        // Every 17th call fails and leaves position alone, so the vowel later goes on where it
        // stopped.
        if (++calls % 17 == 0) return RenderStatus::noConnection;
        for (std::uint32_t f = 0; f < frames; ++f) (*out)[0].data[f] = vowel[position++ % vowel.size()];
        return RenderStatus::noErr;
    });
    engine.attach(source);
    VoiceChain chain(Voice::oldLady(), engine, *source, sourceFormat);
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, device, 4096);
    engine.start();
    PcmBuffer out(device, 4096);
    for (int i = 0; i < 10; ++i) {  // settle
        AudioBufferList list = out.listForFrames(480);
        engine.manualRenderingBlock()(480, &list, nullptr);
    }
    std::atomic<bool> quit{false};
    // Starts as a copy, so its vibrato stays that of oldLady, while the fields set below are
    // written anew at each switch.
    Voice other = Voice::oldLady();
    other.pitch = -400;
    other.formant = -0.5f;
    other.lowCut = 120;
    other.highCut = 9000;
    other.body = 4;
    other.presence = -3;
    other.reverb = 35;
    other.grain = 0.4f;
    other.gain = -2;
    other.tremoloDepth = 0.2f;
    std::thread voices([&] {
        for (int i = 0; !quit; ++i) {
            // apply() modulates at t = 0 and modulate() moves on at once, so a round can change
            // pitch and volume twice. With the 1 ms sleep, many rounds fall within the counted
            // renders.
            chain.apply(i % 2 ? other : Voice::oldLady());
            chain.modulate(i * 0.005);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int errors = 0;
    // Kept outside the scope, so the join and the checks below run after the counting has ended.
    std::uint64_t allocations = 0, locks = 0;
    {
        AllocationCounter::Scope scope;
        for (int i = 0; i < 300; ++i) {
            AudioBufferList list = out.listForFrames(480);
            if (engine.manualRenderingBlock()(480, &list, nullptr) == ManualRenderingStatus::error) ++errors;
        }
        allocations = scope.allocations();
        locks = scope.locks();
    }
    // The thread holds a reference to chain, so it has to end before the chain goes out of scope.
    quit = true;
    voices.join();
    // Without this the test would also pass if no source error ever reached the render block.
    EXPECT_GT(errors, 0);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    engine.stop();
}
