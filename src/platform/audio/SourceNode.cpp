/*
 * Feeds the graph by calling the supplied block on each render; the constructor refuses an empty
 * block, so render calls it without a check.
 */
#include "SourceNode.h"

#include "AudioEngineException.h"

#include <cstring>

SourceNode::SourceNode(const AudioFormat& format, SourceNodeRenderBlock block)
    : AudioNode(0), format_(format), block_(std::move(block)) {
    if (!format.isValid())
        throw AudioEngineException(AudioEngineException::kName,
                                   "A source node can't render in " + format.description() + ".");
    if (!block_) throw AudioEngineException(AudioEngineException::kName, "A source node needs a render block.");
}

int SourceNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    bool silence = false;
    const int status = block_(&silence, &timeStamp, frames, &out);
    // A block that flags silence may leave its buffers unfilled, so they are zeroed here, one
    // float per frame in each.
    if (status == RenderStatus::noErr && silence)
        for (std::uint32_t i = 0; i < out.numberBuffers; ++i)
            if (out[i].data) std::memset(out[i].data, 0, frames * sizeof(float));
    return status;
}
