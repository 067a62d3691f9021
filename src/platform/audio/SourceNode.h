#pragma once

#include "AudioNode.h"

#include <functional>

// Renders frames asked for by the graph: `isSilence` may be set when the output is silent;
// a non-zero status fails the render call.
using SourceNodeRenderBlock = std::function<int(bool* isSilence, const AudioTimeStamp* timeStamp,
                                                std::uint32_t frames, AudioBufferList* output)>;

// A node whose output comes from a render block, in a fixed format.
class SourceNode : public AudioNode {
public:
    // Throws AudioEngineException for an invalid format or an empty block.
    SourceNode(const AudioFormat& format, SourceNodeRenderBlock block);
    std::string name() const override { return "source"; }
    const AudioFormat& format() const { return format_; }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    bool convertsFormat() const override { return true; }
    std::optional<AudioFormat> fixedOutputFormat() const override { return format_; }

private:
    AudioFormat format_;
    SourceNodeRenderBlock block_;
};
