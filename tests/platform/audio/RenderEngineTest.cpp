#include "platform/audio/AudioEngineException.h"
#include "platform/audio/EffectNode.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PeakLimiterUnit.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/ReverbNode.h"
#include "platform/audio/SourceNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A sine source in `format`, phase kept across render calls.
std::shared_ptr<SourceNode> sineSource(const AudioFormat& format, double hz, float amplitude) {
    auto phase = std::make_shared<double>(0);
    return std::make_shared<SourceNode>(format, [=](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                    AudioBufferList* out) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float v = amplitude * float(std::sin(*phase));
            *phase += 2 * kPi * hz / format.sampleRate();
            for (std::uint32_t c = 0; c < out->numberBuffers; ++c) (*out)[c].data[f] = v;
        }
        return 0;
    });
}

double rms(const float* x, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}

}  // namespace

TEST(RenderEngine, RealtimeBlockRendersExactlyTheFramesAskedFor) {
    RenderEngine engine;
    const AudioFormat format(48000, 2);
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, format, 4096);
    auto source = sineSource(format, 440, 0.5f);
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), format);
    engine.start();

    PcmBuffer out(format, 4096);
    for (std::uint32_t frames : {1u, 17u, 512u, 4096u}) {
        AudioBufferList list = out.listForFrames(frames);
        int code = 0;
        EXPECT_EQ(engine.manualRenderingBlock()(frames, &list, &code), ManualRenderingStatus::success);
        EXPECT_EQ(list[0].dataByteSize, frames * 4);
    }
    EXPECT_EQ(engine.manualRenderingSampleTime(), 1 + 17 + 512 + 4096);
    AudioBufferList list = out.listForFrames(4096);
    int code = 0;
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
    EXPECT_THROW(engine.connect(*eq, *b, AudioFormat(44100, 1)), AudioEngineException);
    EXPECT_THROW(engine.connect(*a, *b, AudioFormat(0, 2)), AudioEngineException);
    auto stray = std::make_shared<MixerNode>();
    EXPECT_THROW(engine.connect(*a, *stray, AudioFormat(48000, 2)), AudioEngineException);
}
