// Renders 60 s of stereo 48 kHz through mixer -> equaliser -> reverb -> limiter -> mixer
// offline on one thread, in 256-frame blocks, and prints how much faster than real time.
#include "platform/audio/EffectNode.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PeakLimiterUnit.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/ReverbNode.h"
#include "platform/audio/SourceNode.h"

#include <chrono>
#include <cmath>
#include <cstdio>

// Builds the whole node chain first, then times only the loop that pulls blocks out of the engine.
// The source lambda makes its signal on demand and keeps its phase and noise state in locals
// captured by reference, so these must outlive rendering. The engine's own sample time drives the
// loop and decides when it ends. One sample of every block is summed and the exit code depends on
// that sum, which keeps the rendered audio in use.
int main() {
    const AudioFormat format(48000, 2);
    const std::int64_t total = 60 * 48000;
    const std::uint32_t block = 256;

    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, block);
    double phase = 0;
    std::uint32_t noise = 1;
    auto source = std::make_shared<SourceNode>(format, [&](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                           AudioBufferList* out) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            // Unsigned arithmetic wraps at 2^32, which this generator relies on. The top 24 bits
            // fit a float exactly and scale to 0..1, so the noise spans about ±0.1 and the sum
            // with the sine stays within ±0.7.
            noise = noise * 1664525u + 1013904223u;
            const float v = 0.6f * float(std::sin(phase)) + 0.2f * (float(noise >> 8) / 16777216.0f - 0.5f);
            phase += 2 * 3.14159265358979 * 180 / 48000;
            (*out)[0].data[f] = v;
            (*out)[1].data[f] = -v;
        }
        return 0;
    });
    auto input = std::make_shared<MixerNode>();
    auto eq = std::make_shared<EqualizerNode>(4);
    const EqualizerFilterType types[] = {EqualizerFilterType::highPass, EqualizerFilterType::lowShelf,
                                         EqualizerFilterType::parametric, EqualizerFilterType::lowPass};
    const float frequencies[] = {80, 200, 2400, 9000};
    for (std::uint32_t b = 0; b < 4; ++b) {
        eq->band(b).setFilterType(types[b]);
        eq->band(b).setFrequency(frequencies[b]);
        eq->band(b).setBypass(false);
    }
    // Indices follow the arrays above: band 1 is the low shelf at 200, band 2 the parametric at
    // 2400.
    eq->band(1).setGain(3);
    eq->band(2).setGain(4);
    eq->band(2).setBandwidth(1.2f);
    eq->setGlobalGain(6);
    auto reverb = std::make_shared<ReverbNode>();
    reverb->loadFactoryPreset(ReverbPreset::smallRoom);
    reverb->setWetDryMix(25);
    auto limiter = std::make_shared<EffectNode>(PeakLimiterUnit::componentDescription());
    auto output = std::make_shared<MixerNode>();
    // The list names the base type because the nodes are of different classes and auto could not
    // deduce a common one.
    for (auto node : std::initializer_list<std::shared_ptr<AudioNode>>{source, input, eq, reverb, limiter, output})
        engine.attach(node);
    engine.connect(*source, *input, format);
    engine.connect(*input, *eq, format);
    engine.connect(*eq, *reverb, format);
    engine.connect(*reverb, *limiter, format);
    engine.connect(*limiter, *output, format);
    engine.connect(*output, engine.mainMixerNode(), format);
    engine.start();

    PcmBuffer buffer(format, block);
    double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    while (engine.manualRenderingSampleTime() < total) {
        // 2,880,000 frames divide into exactly 11250 blocks of 256; the minimum matters once the
        // length or block size no longer divides evenly.
        const auto n = std::uint32_t(std::min<std::int64_t>(block, total - engine.manualRenderingSampleTime()));
        if (engine.renderOffline(n, buffer) != ManualRenderingStatus::success) {
            std::fprintf(stderr, "rendering failed\n");
            return 1;
        }
        sink += buffer.channel(0)[0];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine.stop();
    std::printf("graph_render_seconds: %.3f s\n", seconds);
    // The 60 repeats the seconds in the total above, so both must change together; 0.5 s of
    // rendering prints 120.0 x.
    std::printf("graph_realtime_factor: %.1f x\n", 60.0 / seconds);
    return sink == 12345.0 ? 2 : 0;
}
