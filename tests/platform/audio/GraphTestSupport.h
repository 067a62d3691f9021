/*
 * Turns plain sample vectors into a source node, renders a graph offline and measures the level of
 * what comes out. A test passes `renderOffline` a callback that attaches and connects its nodes;
 * the engine then pulls audio in fixed blocks, and `rms` and `dB` reduce the returned channels to
 * one figure. Rendering is driven by the calling loop rather than by a device.
 */
#pragma once

#include "platform/audio/PcmBuffer.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"
#include "signals/Signals.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace graphtest {

constexpr double kPi = 3.14159265358979323846;

// A source playing `signal` (one vector per channel, then silence).
inline std::shared_ptr<SourceNode> signalSource(const AudioFormat& format, std::vector<std::vector<float>> signal) {
    // The position is held through a shared pointer because a lambda capturing by value can't
    // change its own copies. The playback position therefore carries over from one render call to
    // the next.
    auto position = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::vector<std::vector<float>>>(std::move(signal));
    return std::make_shared<SourceNode>(format, [=](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                    AudioBufferList* out) {
        for (std::uint32_t c = 0; c < out->numberBuffers; ++c) {
            // Outputs beyond the signal's last channel repeat that channel, so a mono signal fills
            // a stereo format. The signal needs at least one channel.
            const auto& ch = (*data)[std::min<std::size_t>(c, data->size() - 1)];
            for (std::uint32_t f = 0; f < frames; ++f) {
                const std::size_t i = *position + f;
                (*out)[c].data[f] = i < ch.size() ? ch[i] : 0.0f;
            }
        }
        *position += frames;
        return 0;
    });
}

using testsignal::crossingFrequency;
using testsignal::sine;

// The range is [from, to), with `to` cut to the length of `x`; an empty range gives 0 rather than
// a division by zero.
inline double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return to > from ? std::sqrt(s / double(to - from)) : 0.0;
}

// For amplitude ratios, hence the factor 20: 0.5 gives about -6.02 dB, and 0 gives minus infinity.
inline double dB(double ratio) { return 20 * std::log10(ratio); }

// Renders `frames` frames offline from an engine set up by `build` (which connects something
// to the main mixer), in blocks of `block`; returns the channels.
inline std::vector<std::vector<float>> renderOffline(const AudioFormat& format, std::size_t frames,
                                                     const std::function<void(RenderEngine&)>& build,
                                                     std::uint32_t block = 256) {
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, block);
    build(engine);
    engine.start();
    PcmBuffer buffer(format, block);
    std::vector<std::vector<float>> out(format.channelCount());
    while (out[0].size() < frames) {
        // The last request is shortened to fit: 9600 frames in blocks of 256 take 37 full blocks
        // and one of 128.
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(block, frames - out[0].size()));
        // Any other status ends the loop, so the result can be shorter than `frames`.
        if (engine.renderOffline(n, buffer) != ManualRenderingStatus::success) break;
        for (std::uint32_t c = 0; c < format.channelCount(); ++c)
            out[c].insert(out[c].end(), buffer.channel(c), buffer.channel(c) + n);
    }
    engine.stop();
    return out;
}

}  // namespace graphtest
