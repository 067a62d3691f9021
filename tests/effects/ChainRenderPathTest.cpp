// The render path of a chain of nodes allocates nothing and takes no lock.
#include "support/AllocationCounter.h"
#include "effects/InPlaceEffectUnit.h"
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

namespace {
// A minimal effect that works in place and neither allocates nor locks, so whatever is counted
// comes from the nodes and the engine around it.
class GainUnit : public InPlaceEffectUnit {
public:
    using InPlaceEffectUnit::InPlaceEffectUnit;
    void process(AudioBufferList& buffers, std::uint32_t frames) override {
        for (std::uint32_t b = 0; b < buffers.numberBuffers; ++b)
            for (std::uint32_t f = 0; f < frames; ++f) buffers[b].data[f] *= 1.5f;
    }
};
}  // namespace

TEST(ChainRenderPath, AllocatesNothingAndTakesNoLock) {
    // At 44100 Hz the chain and the device agree; at 48000 Hz the engine also has to resample, and
    // that path must meet the same limits.
    for (double deviceRate : {44100.0, 48000.0}) {
        const AudioFormat mic(44100, 1);
        const AudioFormat chain(44100, 2);
        const AudioFormat device(deviceRate, 2);
        RenderEngine engine;
        // 4096 is the largest block the engine will be asked for, and also the largest entry in
        // `sizes`.
        engine.enableManualRenderingMode(ManualRenderingMode::realtime, device, 4096);
        double phase = 0;
        auto source = std::make_shared<SourceNode>(mic, [&](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                            AudioBufferList* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                (*out)[0].data[f] = 0.8f * float(std::sin(phase));
                phase += 2 * 3.14159265358979 * 220 / 44100;
            }
            return 0;
        });
        // Takes the mono microphone format in and gives stereo out, so that the effects after it
        // all run on two channels.
        auto converter = std::make_shared<MixerNode>();
        auto gain = InPlaceEffectUnit::makeNode<GainUnit>("gtst", "Gain Test");
        auto eq = std::make_shared<EqualizerNode>(4);
        const EqualizerFilterType types[] = {EqualizerFilterType::highPass, EqualizerFilterType::lowShelf,
                                             EqualizerFilterType::parametric, EqualizerFilterType::lowPass};
        // Each band gets a different filter type and is switched on, so four kinds of filter take
        // part in the measured rendering.
        for (std::uint32_t b = 0; b < 4; ++b) {
            eq->band(b).setFilterType(types[b]);
            eq->band(b).setBypass(false);
        }
        eq->band(0).setFrequency(80);
        eq->band(3).setFrequency(9000);
        eq->band(2).setGain(4);
        eq->setGlobalGain(3);
        auto reverb = std::make_shared<ReverbNode>();
        reverb->loadFactoryPreset(ReverbPreset::smallRoom);
        reverb->setWetDryMix(30);
        auto limiter = std::make_shared<EffectNode>(PeakLimiterUnit::componentDescription());
        auto output = std::make_shared<MixerNode>();
        for (auto node : std::initializer_list<std::shared_ptr<AudioNode>>{source, converter, gain, eq, reverb,
                                                                           limiter, output})
            engine.attach(node);
        engine.connect(*source, *converter, mic);
        engine.connect(*converter, *gain, chain);
        engine.connect(*gain, *eq, chain);
        engine.connect(*eq, *reverb, chain);
        engine.connect(*reverb, *limiter, chain);
        engine.connect(*limiter, *output, chain);
        engine.connect(*output, engine.mainMixerNode(), chain);
        std::atomic<int> tapped{0};
        // Installed before the measurement, so the tap's share of the render call is counted too.
        // The counter is atomic, which lets the block run on another thread.
        converter->installTap(0, 1024, chain, [&](const PcmBuffer&, const AudioTimeStamp&) { ++tapped; });
        engine.start();

        PcmBuffer out(device, 4096);
        int code = 0;
        const std::uint32_t sizes[] = {512, 128, 4096, 441, 1};
        // Twenty calls go through the five sizes four times, so the 4096-frame maximum has been
        // met before counting begins.
        for (int i = 0; i < 20; ++i) {  // settle the resampler's working memory
            AudioBufferList list = out.listForFrames(sizes[i % 5]);
            ASSERT_EQ(engine.manualRenderingBlock()(sizes[i % 5], &list, &code), ManualRenderingStatus::success);
        }
        std::uint64_t allocations = 0, locks = 0;
        {
            AllocationCounter::Scope scope;
            for (int i = 0; i < 200; ++i) {
                AudioBufferList list = out.listForFrames(sizes[i % 5]);
                // The volume flips between 0.9 and 0.8 from call to call, so changing a parameter
                // while rendering falls under the zero limits as well.
                output->setOutputVolume(i % 2 ? 0.8f : 0.9f);
                engine.manualRenderingBlock()(sizes[i % 5], &list, &code);
            }
            // Both counts are copied out while the scope is open and compared after it has closed,
            // which keeps the work of the checks out of the numbers.
            allocations = scope.allocations();
            locks = scope.locks();
        }
        EXPECT_EQ(allocations, 0u) << deviceRate;
        EXPECT_EQ(locks, 0u) << deviceRate;
        float peak = 0;
        // The buffer holds the remains of several calls: the last one (i = 199) asked for 1 frame,
        // the one before for 441 and the one before that for 4096. Looking at 512 frames therefore
        // does not depend on the single last frame.
        for (std::uint32_t f = 0; f < 512; ++f) peak = std::max(peak, std::fabs(out.channel(0)[f]));
        EXPECT_GT(peak, 0.05f);  // it did render sound
        engine.stop();
        // The tap's block refers to the local `tapped`, so it has to be removed before this pass
        // of the loop ends. One round of sizes is 512 + 128 + 4096 + 441 + 1 = 5178 frames, so the
        // 220 calls fill the 1024 frames asked for many times over.
        converter->removeTap(0);
        EXPECT_GT(tapped.load(), 0);
    }
}
