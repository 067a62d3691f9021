#include "platform/audio/AudioEngineException.h"
#include "platform/audio/AudioTap.h"
#include "platform/audio/EffectNode.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PeakLimiterUnit.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/ReverbNode.h"
#include "platform/audio/SourceNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A sine source in `format`, phase kept across render calls.
std::shared_ptr<SourceNode> sineSource(const AudioFormat& format, double hz, float amplitude) {
    // The callback captures by value and its call operator is const, so the running phase lives
    // behind a shared pointer. It can then be advanced from inside, and copies of the callback
    // continue the same wave.
    auto phase = std::make_shared<double>(0);
    return std::make_shared<SourceNode>(format, [=](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                    AudioBufferList* out) {
        // At 440 Hz and 48 kHz the phase grows by about 0.0576 radians a frame, one cycle in
        // roughly 109 frames. It advances once per frame and not per channel, so the channels stay
        // identical.
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float v = amplitude * float(std::sin(*phase));
            *phase += 2 * kPi * hz / format.sampleRate();
            for (std::uint32_t c = 0; c < out->numberBuffers; ++c) (*out)[c].data[f] = v;
        }
        return 0;
    });
}

}  // namespace

TEST(RenderEngine, RealtimeBlockRendersExactlyTheFramesAskedFor) {
    RenderEngine engine;
    const AudioFormat format(48000, 2);
    // The last argument is the largest block a single call may ask for; the 4097-frame request at
    // the end goes one over it.
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 4096);
    auto source = sineSource(format, 440, 0.5f);
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), format);
    engine.start();

    PcmBuffer out(format, 4096);
    // Block sizes run from a single frame up to the full maximum, with an odd one between, so
    // rendering can't depend on a fixed or even block length.
    for (std::uint32_t frames : {1u, 17u, 512u, 4096u}) {
        AudioBufferList list = out.listForFrames(frames);
        int code = 0;
        EXPECT_EQ(engine.manualRenderingBlock()(frames, &list, &code), ManualRenderingStatus::success);
        // Each channel has its own buffer of 4-byte floats, so 17 frames must report 68 bytes and
        // not the buffer's full capacity.
        EXPECT_EQ(list[0].dataByteSize, frames * 4);
    }
    // The sample time is the sum of the rendered blocks, 4626 frames. It is read before the
    // refused request below, so that call has no part in the sum.
    EXPECT_EQ(engine.manualRenderingSampleTime(), 1 + 17 + 512 + 4096);
    AudioBufferList list = out.listForFrames(4096);
    int code = 0;
    // Refusal has to come before any sample is written, because the list has room for 4096 frames
    // only. The precise reason arrives through the third argument, while the return value just
    // says error.
    EXPECT_EQ(engine.manualRenderingBlock()(4097, &list, &code), ManualRenderingStatus::error);
    EXPECT_EQ(code, RenderStatus::tooManyFramesToProcess);
}

TEST(RenderEngine, IncompatibleFormatsOnConnectRaise) {
    RenderEngine engine;
    auto eq = std::make_shared<EqualizerNode>(4);
    auto a = std::make_shared<MixerNode>();
    auto b = std::make_shared<MixerNode>();
    engine.attach(eq);
    engine.attach(a);
    engine.attach(b);
    engine.connect(*a, *eq, AudioFormat(48000, 2));
    // The equalizer already takes 48 kHz stereo in, so giving out 44.1 kHz mono would need a
    // conversion that an effect doesn't do, unlike a mixer.
    EXPECT_THROW(engine.connect(*eq, *b, AudioFormat(44100, 1)), AudioEngineException);
    // A sample rate of zero is rejected even between two mixers, which otherwise accept differing
    // formats.
    EXPECT_THROW(engine.connect(*a, *b, AudioFormat(0, 2)), AudioEngineException);
    // This mixer is deliberately not attached; both ends of a connection have to belong to the
    // engine.
    auto stray = std::make_shared<MixerNode>();
    EXPECT_THROW(engine.connect(*a, *stray, AudioFormat(48000, 2)), AudioEngineException);
}

#include "GraphTestSupport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace graphtest;


TEST(MixerNode, MonoAt44kIntoStereo48kKeepsLevelAndPitch) {
    const AudioFormat mono(44100, 1);
    const AudioFormat chain(48000, 2);
    // 44100 frames at 44.1 kHz last one second, as do the 48000 frames rendered below, so the
    // input covers the whole output.
    auto input = sine(1000, 44100, 44100, 0.5f);
    auto out = renderOffline(chain, 48000, [&](RenderEngine& engine) {
        auto source = signalSource(mono, {input});
        auto converter = std::make_shared<MixerNode>();
        engine.attach(source);
        engine.attach(converter);
        // The mixer takes mono at 44.1 kHz here and gives stereo at 48 kHz on the next connection,
        // so resampling and the spread to two channels both happen inside it.
        engine.connect(*source, *converter, mono);
        engine.connect(*converter, engine.mainMixerNode(), chain);
    });
    for (int c = 0; c < 2; ++c) {
        // Both ends of the signal are left out, where a resampler's start and finish would disturb
        // the level. A tolerance of 0.1 dB is about 1.2 percent, so a mono signal split at 3 dB
        // less per channel would fail.
        EXPECT_NEAR(dB(rms(out[c], 4800, 43200) / rms(input, 4800, 40000)), 0, 0.1) << c;
        // Counting crossings catches samples copied without resampling: the tone would then come
        // out near 1088 Hz, 1000 times 48000 / 44100.
        EXPECT_NEAR(crossingFrequency(out[c], 4800, 43200, 48000), 1000, 0.5) << c;
    }
}

TEST(MixerNode, OutputVolumeScalesAndStereoDownmixAverages) {
    const AudioFormat stereo(48000, 2);
    const AudioFormat mono(48000, 1);
    std::vector<float> left(4800, 0.5f), right(4800, 0.1f);
    auto out = renderOffline(mono, 4800, [&](RenderEngine& engine) {
        auto source = signalSource(stereo, {left, right});
        auto mixer = std::make_shared<MixerNode>();
        mixer->setOutputVolume(0.5f);
        engine.attach(source);
        engine.attach(mixer);
        engine.connect(*source, *mixer, stereo);
        engine.connect(*mixer, engine.mainMixerNode(), mono);
    });
    // The downmix averages 0.5 and 0.1 to 0.3, and the volume of 0.5 halves that to 0.15. Adding
    // the channels without averaging would give 0.3.
    EXPECT_FLOAT_EQ(out[0][1000], 0.15f);
}

TEST(RenderEngine, TapsDeliverEveryBufferInOrderOffTheRenderThread) {
    const AudioFormat format(48000, 1);
    // Each sample holds its own index, so a lost, repeated or swapped buffer shows up as a wrong
    // value. The largest index, 143999, is far below 2^24, so a float holds it exactly.
    std::vector<float> ramp(48000 * 3);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    std::mutex mutex;
    std::vector<float> seen;
    std::vector<double> times;
    std::atomic<bool> onRenderThread{false};
    // Taken before rendering begins, so the handler can compare its own thread with the one that
    // asks for the render.
    const auto renderThread = std::this_thread::get_id();
    renderOffline(format, ramp.size(), [&](RenderEngine& engine) {
        auto source = signalSource(format, {ramp});
        engine.attach(source);
        engine.connect(*source, engine.mainMixerNode(), format);
        source->installTap(0, 1024, format, [&](const PcmBuffer& buffer, const AudioTimeStamp& when) {
            if (std::this_thread::get_id() == renderThread) onRenderThread = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slowish handler
            // The vectors are filled on the handler's thread and read by the test afterwards, so
            // both sides take this mutex.
            std::lock_guard lock(mutex);
            EXPECT_EQ(buffer.frameLength(), 1024u);
            seen.insert(seen.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
            times.push_back(when.sampleTime);
        });
    });
    // stopping the engine keeps the tap; the engine's destruction ends it after delivering
    std::lock_guard lock(mutex);
    EXPECT_FALSE(onRenderThread);
    // Integer division keeps whole buffers: 144000 / 1024 is 140, so 143360 samples are expected
    // and the last 640, too few for a buffer, are not delivered.
    ASSERT_EQ(seen.size(), ramp.size() / 1024 * 1024);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], float(i)) << i;
    // A buffer's time is that of its first frame, so the times run 0, 1024, 2048 and so on.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], double(i * 1024));
}

TEST(RenderEngine, ASlowTapHandlerNeverBlocksRendering) {
    const AudioFormat format(48000, 2);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 1024);
    auto source = sineSource(format, 100, 0.1f);
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), format);
    // The handler holds on to its first buffer until rendering has finished. Were rendering
    // waiting on the handler, the handler would give up after ten seconds instead.
    std::promise<void> renderingDone;
    std::shared_future<void> done = renderingDone.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> gaveUp{false};
    engine.mainMixerNode().installTap(0, 1024, std::nullopt, [&](const PcmBuffer&, const AudioTimeStamp&) {
        // The counter is tested first, so the wait applies to the first call alone; later calls
        // return at once.
        if (calls++ == 0 && done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            gaveUp = true;
    });
    engine.start();
    PcmBuffer out(format, 1024);
    // 500 blocks of 1024 frames come to 512000, far more than one tap buffer, so rendering goes on
    // long after the handler has got stuck.
    for (int i = 0; i < 500; ++i) {  // ten seconds of audio
        AudioBufferList list = out.listForFrames(1024);
        ASSERT_EQ(engine.manualRenderingBlock()(1024, &list, nullptr), ManualRenderingStatus::success);
    }
    // The promise is fulfilled before the tap is removed; a handler still parked in its wait would
    // otherwise stay there until its ten seconds ran out.
    renderingDone.set_value();
    engine.mainMixerNode().removeTap(0);
    EXPECT_FALSE(gaveUp) << "rendering waited for the tap handler";
    // Without at least one call the check above would pass while showing nothing.
    EXPECT_GE(calls.load(), 1);
}

TEST(RenderEngine, ConfigurationChangeReachesObserversUntilRemoved) {
    RenderEngine engine;
    int a = 0, b = 0;
    // The returned token identifies the observer for removal. The second observer's token is
    // dropped because that one stays registered to the end.
    auto first = engine.addConfigurationChangeObserver([&] { ++a; });
    engine.addConfigurationChangeObserver([&] { ++b; });
    engine.notifyConfigurationChange();
    engine.removeConfigurationChangeObserver(first);
    engine.notifyConfigurationChange();
    // The first observer saw one notification before its removal, the second saw both.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

TEST(RenderEngine, RenderingWhileStoppedCannotRenderInThisContext) {
    RenderEngine engine;
    const AudioFormat format(48000, 2);
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
    engine.mainMixerNode();
    PcmBuffer out(format, 512);
    AudioBufferList list = out.listForFrames(512);
    // A stopped engine answers with its own status and not a general error, so a caller can tell
    // "not now" from a failed render. The null third argument shows that the detailed code is
    // optional.
    EXPECT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::cannotDoInCurrentContext);
    engine.start();
    // No source is connected, yet a started engine still renders: an empty graph is not an error.
    EXPECT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    engine.stop();
    EXPECT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::cannotDoInCurrentContext);
}

TEST(RenderEngine, ConnectingIntoALoopOrFromAFixedFormatSourceRaises) {
    RenderEngine engine;
    const AudioFormat format(48000, 2);
    auto a = std::make_shared<MixerNode>();
    auto b = std::make_shared<MixerNode>();
    auto source = sineSource(AudioFormat(44100, 1), 100, 0.1f);
    engine.attach(a);
    engine.attach(b);
    engine.attach(source);
    engine.connect(*a, *b, format);
    // The connection from a to b already stands, so b to a would close a circle in which each node
    // pulls from the other without end.
    EXPECT_THROW(engine.connect(*b, *a, format), AudioEngineException);
    // The source was made for 44.1 kHz mono and can't deliver another format, so the conversion
    // has to be left to the node it feeds, as the resampling tests do.
    EXPECT_THROW(engine.connect(*source, *a, format), AudioEngineException);
    // A maximum of 5000 frames is refused, whereas the first test shows 4096 being accepted.
    EXPECT_THROW(engine.enableManualRenderingMode(ManualRenderingMode::offline, format, 5000), AudioEngineException);
}

TEST(RenderEngine, ChangingTheGraphWhileAnotherThreadRendersIsSafe) {
    const AudioFormat format(48000, 2);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
    auto source = sineSource(format, 300, 0.2f);
    auto eq = std::make_shared<EqualizerNode>(4);
    engine.attach(source);
    engine.attach(eq);
    engine.connect(*source, *eq, format);
    engine.connect(*eq, engine.mainMixerNode(), format);
    engine.start();
    std::atomic<bool> quit{false};
    std::atomic<int> successes{0}, busy{0};
    std::thread renderer([&] {
        PcmBuffer out(format, 512);
        // The renderer pulls without a pause, so the graph changes below land at arbitrary points
        // of a render call. Being refused for the moment is an accepted outcome and is counted
        // apart from success.
        while (!quit) {
            AudioBufferList list = out.listForFrames(256);
            const auto status = engine.manualRenderingBlock()(256, &list, nullptr);
            if (status == ManualRenderingStatus::success) ++successes;
            else if (status == ManualRenderingStatus::cannotDoInCurrentContext) ++busy;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // A new reverb each round exercises attaching, connecting and detaching of nodes that have
        // just been made, not only the rewiring of old ones.
        auto reverb = std::make_shared<ReverbNode>();
        engine.attach(reverb);
        engine.connect(*eq, *reverb, format);
        engine.connect(*reverb, engine.mainMixerNode(), format);
        eq->installTap(0, 1024, std::nullopt, [](const PcmBuffer&, const AudioTimeStamp&) {});
        // The remainder alternates between 0 and 1, so the band's bypass really changes each round
        // while the equalizer may be rendering.
        eq->band(2).setBypass(i % 2);
        eq->removeTap(0);
        // Detaching the reverb leaves the equalizer with no path to the main mixer. The connection
        // after it restores the starting graph for the next round.
        engine.detach(*reverb);
        engine.connect(*eq, engine.mainMixerNode(), format);
    }
    // The thread uses the engine and these locals by reference, so it is told to quit and joined
    // before the engine stops and they go out of scope.
    quit = true;
    renderer.join();
    // At least one block must have got through; a renderer shut out for the whole run would fail
    // here.
    EXPECT_GT(successes.load(), 0);
    engine.stop();
}

TEST(RenderEngine, RendersIntoInterleavedOrMemorylessOutputLists) {
    const AudioFormat format(48000, 2);
    std::vector<float> left(64, 0.25f), right(64, -0.5f);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 64);
    // Each channel has a constant value of its own, so swapped or mixed channels are visible in
    // any single sample. The 64 frames are just enough for the two renders of 32 below.
    auto source = signalSource(format, {left, right});
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), format);
    engine.start();

    float interleaved[128] = {};
    AudioBufferList one;
    one.numberBuffers = 1;
    // One buffer with two channels means interleaved samples: left at even indexes, right at odd
    // ones.
    one[0].numberChannels = 2;
    one[0].data = interleaved;
    one[0].dataByteSize = sizeof interleaved;
    ASSERT_EQ(engine.manualRenderingBlock()(32, &one, nullptr), ManualRenderingStatus::success);
    EXPECT_FLOAT_EQ(interleaved[0], 0.25f);
    EXPECT_FLOAT_EQ(interleaved[1], -0.5f);
    // The size went in as 512 bytes, room for 64 frames, and must come back as what was written:
    // 32 frames of 2 channels at 4 bytes, 256.
    EXPECT_EQ(one[0].dataByteSize, 32u * 2 * 4);

    AudioBufferList empty;
    // Two buffers are announced but no memory is given for them, so the engine has to point them
    // at storage of its own.
    empty.numberBuffers = 2;
    ASSERT_EQ(engine.manualRenderingBlock()(32, &empty, nullptr), ManualRenderingStatus::success);
    ASSERT_NE(empty[1].data, nullptr);
    // Reading the second buffer checks that each channel got its own memory and not a shared one.
    EXPECT_FLOAT_EQ(empty[1].data[5], -0.5f);
}

TEST(RenderEngine, ReconnectingARunningEffectInAnotherFormatWorks) {
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, AudioFormat(48000, 2), 512);
    auto limiter = std::make_shared<EffectNode>(PeakLimiterUnit::componentDescription());
    auto mono = sineSource(AudioFormat(48000, 1), 200, 0.5f);
    auto stereo = sineSource(AudioFormat(44100, 2), 200, 0.5f);
    engine.attach(limiter);
    engine.attach(mono);
    engine.attach(stereo);
    engine.connect(*mono, *limiter, AudioFormat(48000, 1));
    engine.connect(*limiter, engine.mainMixerNode(), AudioFormat(48000, 1));
    engine.start();
    PcmBuffer out(AudioFormat(48000, 2), 512);
    AudioBufferList list = out.listForFrames(512);
    ASSERT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    // The old output goes first, so no 48 kHz mono connection stands beside the new 44.1 kHz
    // stereo input; the two sides of an effect have to agree.
    engine.disconnectNodeOutput(*limiter);
    engine.connect(*stereo, *limiter, AudioFormat(44100, 2));
    engine.connect(*limiter, engine.mainMixerNode(), AudioFormat(44100, 2));
    // Rendering may rewrite the sizes and pointers in a list, so a new one is taken for the next
    // block.
    list = out.listForFrames(512);
    ASSERT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    // Asking the audio unit itself shows that the new format reached the effect and not just the
    // engine's record of the connection.
    EXPECT_EQ((*limiter->audioUnit()->inputBusses())[0].format(), AudioFormat(44100, 2));
}

namespace {
// Records what the engine asks of an output device and renders on the test's thread.
class RecordingDriver : public OutputDriver {
public:
    // The flag belongs to the test, not the driver: the engine destroys the driver when it stops,
    // and the flag is read after that.
    RecordingDriver(AudioFormat format, bool* stopped) : format_(format), stopped_(stopped) {}
    AudioFormat format() const override { return format_; }
    // Nothing is played here. The callback is stored, and the test calls it in the place of a
    // device asking for frames.
    void start(Render render) override { render_ = std::move(render); }
    void stop() override {
        // Dropping the callback also releases whatever it captured, and no render can come through
        // this driver afterwards.
        render_ = nullptr;
        *stopped_ = true;
    }
    AudioFormat format_;
    bool* stopped_;
    Render render_;
};
}  // namespace

TEST(RenderEngine, PlaysToTheDeviceTheOutputDriverFactoryGives) {
    RecordingDriver* driver = nullptr;
    bool stopped = false;
    std::optional<std::uint32_t> askedDevice;
    // The factory is shared by all engines and this one refers to locals, so it is reset at the
    // end of the test, after the engine's scope has closed.
    RenderEngine::setOutputDriverFactory([&](std::optional<std::uint32_t> device, RenderEngine&) {
        askedDevice = device;
        auto made = std::make_unique<RecordingDriver>(AudioFormat(44100, 2), &stopped);
        // Ownership passes to the caller with the return. The raw pointer lets the test reach the
        // driver and holds only until the engine stops.
        driver = made.get();
        return made;
    });
    {
        RenderEngine engine;
        engine.outputNode().setDevice(42u);
        auto source = sineSource(AudioFormat(48000, 1), 440, 0.5f);
        engine.attach(source);
        // Source and device differ in both rate and channel count, so the main mixer has to
        // convert on the way.
        engine.connect(*source, engine.mainMixerNode(), AudioFormat(48000, 1));
        std::atomic<int> tapped{0};
        engine.mainMixerNode().installTap(0, 1024, std::nullopt, [&](const PcmBuffer& buffer, const AudioTimeStamp&) {
            EXPECT_EQ(buffer.format(), AudioFormat(44100, 2));
            ++tapped;
        });
        // No manual rendering mode was enabled, so starting asks the factory for a driver, with
        // the device number chosen above, and hands it the render callback.
        engine.start();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(askedDevice, 42u);
        // The main mixer's output takes on the device's format, not the format of the source
        // connected to it.
        EXPECT_EQ(engine.mainMixerNode().outputFormat(0), AudioFormat(44100, 2));
        ASSERT_TRUE(driver->render_);
        PcmBuffer out(AudioFormat(44100, 2), 2048);
        AudioBufferList list = out.listForFrames(2048);
        EXPECT_EQ(driver->render_(2048, &list), 0);
        // The second channel must carry the mono tone too. Frame 1500 lies well past the start,
        // where a resampler could still be giving silence.
        EXPECT_GT(std::fabs(out.channel(1)[1500]), 0.0f);
        engine.stop();  // stops and releases the driver
        EXPECT_TRUE(stopped);
        // The tap is removed before its count is read: 2048 rendered frames make two buffers of
        // 1024.
        engine.mainMixerNode().removeTap(0);
        EXPECT_EQ(tapped.load(), 2);
    }
    RenderEngine::setOutputDriverFactory(nullptr);
}

TEST(MixerNode, AResamplingInputRecoversAfterAFailedPull) {
    // A 44.1 kHz source that fails one render call in the middle; the main mixer resamples it
    // to 48 kHz. Every render call after the failure must return and carry the tone again.
    const AudioFormat source44(44100, 1);
    const AudioFormat out48(48000, 1);
    auto failNext = std::make_shared<std::atomic<bool>>(false);
    auto phase = std::make_shared<double>(0);
    auto source = std::make_shared<SourceNode>(source44, [=](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                             AudioBufferList* out) {
        // Exchanging the flag fails one pull for each time it is set. The phase is left untouched,
        // so the tone goes on where it stopped.
        if (failNext->exchange(false)) return RenderStatus::noConnection;
        for (std::uint32_t f = 0; f < frames; ++f) {
            (*out)[0].data[f] = 0.5f * float(std::sin(*phase));
            *phase += 2 * graphtest::kPi * 500 / 44100;
        }
        return RenderStatus::noErr;
    });
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::offline, out48, 512);
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), source44);
    engine.start();
    // Rendering runs on another thread so that a call that doesn't return can be noticed by the
    // timed wait below.
    auto rendering = std::async(std::launch::async, [&] {
        PcmBuffer buffer(out48, 512);
        std::vector<float> after;
        int failures = 0;
        for (int block = 0; block < 80; ++block) {
            // Failure comes at block 20 and collecting starts at block 31, which leaves the
            // resampler ten blocks to settle.
            if (block == 20) *failNext = true;
            const auto status = engine.renderOffline(512, buffer);
            if (status != ManualRenderingStatus::success) ++failures;
            else if (block > 30) after.insert(after.end(), buffer.channel(0), buffer.channel(0) + 512);
        }
        return std::make_pair(failures, after);
    });
    if (rendering.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "rendering never returned after a failed pull";
        // Returning normally would not help: the future's destructor waits for the task that
        // std::async started.
        std::_Exit(1);  // the render thread spins for good; nothing else can end the test
    }
    const auto [failures, after] = rendering.get();
    EXPECT_EQ(failures, 1);
    // Blocks 31 to 79 are 49 blocks, so all of them must have succeeded.
    ASSERT_EQ(after.size(), 49u * 512);
    // A sine of amplitude 0.5 has an rms of 0.5 / sqrt(2), about 0.354. Gaps or silence after the
    // failure would pull the level down.
    EXPECT_NEAR(dB(rms(after) / (0.5 / std::sqrt(2.0))), 0, 0.2);
    EXPECT_NEAR(crossingFrequency(after, 0, after.size(), 48000), 500, 1);
    engine.stop();
}

TEST(RenderEngine, AThrowingSourceFailsTheRenderCallInsteadOfAborting) {
    // Directly into the main mixer, and through a resampling input whose pull runs inside
    // the C resampler.
    for (double rate : {48000.0, 44100.0}) {
        const AudioFormat sourceFormat(rate, 1);
        const AudioFormat out(48000, 1);
        auto throwNext = std::make_shared<std::atomic<bool>>(false);
        auto source = std::make_shared<SourceNode>(sourceFormat, [=](bool*, const AudioTimeStamp*,
                                                                     std::uint32_t frames, AudioBufferList* list) {
            if (throwNext->exchange(false)) throw std::runtime_error("the source failed");
            for (std::uint32_t f = 0; f < frames; ++f) (*list)[0].data[f] = 0.25f;
            return RenderStatus::noErr;
        });
        RenderEngine engine;
        engine.enableManualRenderingMode(ManualRenderingMode::realtime, out, 512);
        engine.attach(source);
        engine.connect(*source, engine.mainMixerNode(), sourceFormat);
        engine.start();
        PcmBuffer buffer(out, 512);
        std::vector<ManualRenderingStatus> statuses;
        int code = 0;
        for (int i = 0; i < 12; ++i) {
            // Four good blocks come first, so the exception hits a graph that is already running.
            if (i == 4) *throwNext = true;
            AudioBufferList list = buffer.listForFrames(512);
            statuses.push_back(engine.manualRenderingBlock()(512, &list, &code));
        }
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ManualRenderingStatus::error), 1) << rate;
        // The same variable goes into all twelve calls and still holds the failure's code after
        // later successes, so a successful call must leave it alone.
        EXPECT_EQ(code, RenderStatus::renderFailed) << rate;
        EXPECT_EQ(statuses.back(), ManualRenderingStatus::success) << rate;
        // The last block must hold the source's constant level again; the tolerance allows for the
        // resampler's ripple.
        EXPECT_NEAR(buffer.channel(0)[400], 0.25f, 0.01f) << rate;
        engine.stop();
    }
}

TEST(RenderEngine, ConnectingWhileRunningRemakesOnlyTheNodesItChanges) {
    // An impulse into a reverb; while its tail rings, another source joins the main mixer.
    // The tail must ring on; remaking every node would cut it.
    const AudioFormat format(48000, 2);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
    std::vector<float> impulse(48000, 0.0f);
    impulse[0] = 1.0f;
    auto source = signalSource(format, {impulse});
    auto reverb = std::make_shared<ReverbNode>();
    reverb->loadFactoryPreset(ReverbPreset::largeRoom);
    // Fully wet, so the direct impulse isn't heard and what is measured is the reverb's tail.
    reverb->setWetDryMix(100);
    // The late source holds a single zero sample and adds nothing to the mix, so a change of level
    // can come only from the reverb.
    auto late = signalSource(AudioFormat(48000, 1), {std::vector<float>(1, 0.0f)});
    engine.attach(source);
    engine.attach(reverb);
    engine.attach(late);
    engine.connect(*source, *reverb, format);
    engine.connect(*reverb, engine.mainMixerNode(), format);
    engine.start();
    PcmBuffer out(format, 512);
    auto render = [&] {
        AudioBufferList list = out.listForFrames(512);
        EXPECT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
        return rms(std::vector<float>(out.channel(0), out.channel(0) + 512));
    };
    for (int i = 0; i < 10; ++i) render();
    const double before = render();
    // There must be a tail to cut; otherwise the comparison below would mean nothing.
    ASSERT_GT(before, 1e-4);
    engine.connect(*late, engine.mainMixerNode(), AudioFormat(48000, 1));
    // The impulse is long past, so a reverb made anew would have almost nothing to give. The
    // factor 0.3 leaves room for natural decay over one block.
    EXPECT_GT(render(), before * 0.3) << "the reverb's tail was cut";
    engine.stop();
}

TEST(RenderEngine, AConnectionWhoseResourcesCantBeMadeLeavesTheRunningGraphAsItWas) {
    // A 100 Hz source can't be resampled to 48 kHz: making the mixer's converter fails.
    const AudioFormat format(48000, 1);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 512);
    auto tone = sineSource(format, 440, 0.5f);
    auto odd = sineSource(AudioFormat(100, 1), 10, 0.5f);
    engine.attach(tone);
    engine.attach(odd);
    engine.connect(*tone, engine.mainMixerNode(), format);
    engine.start();
    PcmBuffer out(format, 512);
    AudioBufferList list = out.listForFrames(512);
    ASSERT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    EXPECT_THROW(engine.connect(*odd, engine.mainMixerNode(), AudioFormat(100, 1)), AudioEngineException);
    // The failed connection must leave no trace on the new source, while the old one keeps its
    // place in the graph.
    EXPECT_FALSE(odd->isOutputConnected());
    EXPECT_TRUE(tone->isOutputConnected());
    for (int i = 0; i < 4; ++i) {
        list = out.listForFrames(512);
        ASSERT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    }
    // 512 frames hold about 4.7 cycles of 440 Hz, not a whole number, so the rms strays a little
    // from 0.354 and the tolerance is wider.
    EXPECT_NEAR(rms(std::vector<float>(out.channel(0), out.channel(0) + 512)), 0.5 / std::sqrt(2.0), 0.02);
    engine.stop();
}

TEST(AudioTap, BuffersKeepTheirRenderedTimeAfterDroppedFrames) {
    // A ramp whose every sample is its own sample time; the handler is stuck while the ring
    // overflows, so frames are dropped in between.
    const AudioFormat format(48000, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::pair<float, double>> seen;  // first sample, time
    // Declared after the promise, mutex and vector that its handler uses, so the tap is destroyed
    // before them.
    AudioTap tap(format, 1024, [&](const PcmBuffer& buffer, const AudioTimeStamp& when) {
        released.wait();
        std::lock_guard lock(mutex);
        seen.emplace_back(buffer.channel(0)[0], when.sampleTime);
    });
    // Pushes of 1000 frames don't line up with tap buffers of 1024, so a buffer's time has to be
    // worked out from within a push.
    std::vector<float> block(1000);
    AudioBufferList list;
    list.numberBuffers = 1;
    list[0].numberChannels = 1;
    list[0].data = block.data();
    list[0].dataByteSize = 1000 * sizeof(float);
    auto push = [&](double at) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(at + double(i));
        tap.push(list, 1000, at);
    };
    double at = 5000;  // a render that didn't start at 0
    for (int i = 0; i < 300; ++i, at += 1000) push(at);
    // Proves that the ring did overflow; without dropped frames the time check would be too easy.
    ASSERT_GT(tap.droppedFrames(), 0u);
    release.set_value();
    // New frames arrive after the gap, slowly enough for the freed handler to make room for them.
    for (int i = 0; i < 20; ++i, at += 1000) {
        push(at);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex);
    ASSERT_GT(seen.size(), 100u);
    // Sample and time must agree on both sides of the gap. A clock that merely counted delivered
    // frames would lag by the number dropped.
    for (const auto& [first, time] : seen) ASSERT_EQ(double(first), time);
}
