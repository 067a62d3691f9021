/*
 * Resolves the formats of a node's buses, passes render calls between connected nodes and manages
 * the output tap. When a node's render() calls pullInput(), the call goes on to the source's
 * renderOutput(), so requests travel upstream and samples come back in the caller's buffers. The
 * tap is held twice: ownedTap_ owns it, while the atomic tap_ is the pointer the render path
 * reads.
 */
#include "AudioNode.h"

#include "AudioEngineException.h"
#include "RenderEngine.h"

#include <cstring>

AudioNode::AudioNode(std::uint32_t inputBuses) {
    inputs_.reserve(kMaxInputBuses);
    inputs_.resize(inputBuses);
}

AudioNode::~AudioNode() = default;

AudioFormat AudioNode::inputFormat(std::uint32_t bus) const {
    if (bus < inputs_.size() && inputs_[bus].format.isValid()) return inputs_[bus].format;
    // A node that doesn't convert has one format on both sides, so an unconnected input takes the
    // format of the output connection before falling back to the default.
    if (!convertsFormat() && output_.format.isValid()) return output_.format;
    return defaultFormat_;
}

AudioFormat AudioNode::outputFormat(std::uint32_t bus) const {
    // A fixed format wins even over the format of the connection.
    if (auto fixed = fixedOutputFormat()) return *fixed;
    if (output_.format.isValid()) return output_.format;
    if (!convertsFormat() && !inputs_.empty() && inputs_[0].format.isValid()) return inputs_[0].format;
    return defaultFormat_;
}

void AudioNode::installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AudioFormat> format,
                           TapBlock block) {
    if (bus != 0)
        throw AudioEngineException(AudioEngineException::kName, "The node " + name() + " has no output bus " +
                                                                    std::to_string(bus) + " to tap.");
    if (ownedTap_)
        throw AudioEngineException(AudioEngineException::kName,
                                   "The output of " + name() + " already has a tap.");
    const AudioFormat busFormat = outputFormat(0);
    if (format && *format != busFormat)
        throw AudioEngineException(AudioEngineException::kName,
                                   "A tap in " + format->description() + " doesn't match the output of " + name() +
                                       " (" + busFormat.description() + ").");
    if (bufferSize == 0)
        throw AudioEngineException(AudioEngineException::kName, "A tap needs a buffer size of at least one frame.");
    ownedTap_ = std::make_unique<AudioTap>(busFormat, bufferSize, std::move(block));
    tap_.store(ownedTap_.get());
}

void AudioNode::removeTap(std::uint32_t bus) {
    if (!ownedTap_) return;
    // The order matters: new renders must stop seeing the tap, then a render that already loaded
    // the pointer must finish, and only then may the tap be freed.
    tap_.store(nullptr);
    if (engine_) engine_->waitForRenderIdle();
    ownedTap_.reset();
}

void AudioNode::refreshTap() {
    if (!ownedTap_ || ownedTap_->format() == outputFormat(0)) return;
    // The new tap is published before the move assignment destroys the old one, whose destructor
    // still delivers its complete buffers.
    auto tap = std::make_unique<AudioTap>(outputFormat(0), ownedTap_->bufferSize(), ownedTap_->block());
    tap_.store(tap.get());
    ownedTap_ = std::move(tap);
}

int AudioNode::pullInput(std::uint32_t bus, std::uint32_t frames, const AudioTimeStamp& timeStamp,
                         AudioBufferList& into) {
    AudioNode* source = bus < inputs_.size() ? inputs_[bus].node : nullptr;
    if (!source) {
        for (std::uint32_t i = 0; i < into.numberBuffers; ++i)
            if (into[i].data) std::memset(into[i].data, 0, std::size_t(frames) * into[i].numberChannels * sizeof(float));
        return RenderStatus::noErr;
    }
    return source->renderOutput(frames, timeStamp, into);
}

int AudioNode::renderOutput(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    for (std::uint32_t i = 0; i < out.numberBuffers; ++i) out[i].dataByteSize = frames * sizeof(float);
    const int status = render(frames, timeStamp, out);
    // A failed render may leave the buffers undefined, so the tap gets only successful output.
    if (status == RenderStatus::noErr) {
        if (AudioTap* tap = tap_.load())
            tap->push(out, frames, timeStamp.sampleTime,
                      engine_ && engine_->manualRenderingMode() == ManualRenderingMode::offline);
    }
    return status;
}
