#pragma once

#include "AudioBufferList.h"
#include "AudioFormat.h"
#include "AudioTap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RenderEngine;

// A node of a RenderEngine's pull graph. The engine attaches and connects nodes; rendering
// pulls the last node, which pulls its inputs. Render functions run on the render thread
// and allocate nothing; the memory they use is made in allocateResources().
class AudioNode {
public:
    static constexpr std::uint32_t kMaxInputBuses = 16;

    virtual ~AudioNode();
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    RenderEngine* engine() const { return engine_; }
    std::uint32_t numberOfInputs() const { return std::uint32_t(inputs_.size()); }
    std::uint32_t numberOfOutputs() const { return 1; }
    bool isInputConnected(std::uint32_t bus) const { return bus < inputs_.size() && inputs_[bus].node; }
    bool isOutputConnected() const { return output_.node != nullptr; }
    // The format of a bus: the format of its connection, else the node's own default.
    AudioFormat inputFormat(std::uint32_t bus) const;
    AudioFormat outputFormat(std::uint32_t bus) const;
    virtual std::string name() const = 0;

    // Taps bus 0 of the node's output: the handler gets buffers of `bufferSize` frames in
    // order on a thread of its own. `format`, when given, must be the bus's format. One tap
    // per bus; throws AudioEngineException otherwise or when the bus has no format yet.
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AudioFormat> format,
                    TapBlock block);
    void removeTap(std::uint32_t bus);

protected:
    explicit AudioNode(std::uint32_t inputBuses);

    // Renders `frames` frames (at most the engine's maximum) of output bus 0 into `out`,
    // whose buffers have memory for them in the output format.
    virtual int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) = 0;
    // Renders the node connected to input `bus` into `into`; silence when nothing is connected.
    int pullInput(std::uint32_t bus, std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& into);

    // Nodes that change the format between input and output (mixers, players, sources);
    // the others take and give one format and refuse connections that differ.
    virtual bool convertsFormat() const { return false; }
    // The node's fixed output format (source nodes), or nothing.
    virtual std::optional<AudioFormat> fixedOutputFormat() const { return std::nullopt; }
    // Whether input bus `bus` accepts another connection; mixers grow their buses.
    virtual bool growsInputs() const { return false; }

    // Called by the engine (not on the render thread) before rendering and after it.
    virtual void allocateResources(std::uint32_t maxFrames) {}
    virtual void deallocateResources() {}
    // Called when a connection of the node changed its format (not while rendering).
    virtual void formatsChanged() {}

    // Engine-side rendering entry: render, then feed the tap.
    int renderOutput(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out);

    std::uint32_t maxFrames() const { return maxFrames_; }
    // The format of unconnected buses (48 kHz stereo unless a node says otherwise).
    void setDefaultFormat(const AudioFormat& format) { defaultFormat_ = format; }
    bool resourcesAllocated() const { return allocated_; }

private:
    friend class RenderEngine;
    // Remakes the tap when the bus's format changed since it was installed (not while rendering).
    void refreshTap();
    struct Connection {
        AudioNode* node = nullptr;
        std::uint32_t bus = 0;
        AudioFormat format;
    };
    RenderEngine* engine_ = nullptr;
    std::vector<Connection> inputs_;  // reserved to kMaxInputBuses; never reallocates
    Connection output_;
    AudioFormat defaultFormat_{48000, 2};
    std::unique_ptr<AudioTap> ownedTap_;
    std::atomic<AudioTap*> tap_{nullptr};
    std::uint32_t maxFrames_ = 0;
    bool allocated_ = false;
};
