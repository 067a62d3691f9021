#pragma once

#include "AudioBufferList.h"
#include "AudioFormat.h"
#include "AudioNode.h"
#include "MixerNode.h"
#include "OutputNode.h"
#include "PcmBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class RenderEngine;

enum class ManualRenderingMode { offline, realtime };

enum class ManualRenderingStatus {
    error = -1,
    success = 0,
    insufficientDataFromInputNode = 1,
    cannotDoInCurrentContext = 2,
};

// Renders `frames` frames (at most the maximum frame count) into `output`; on
// ManualRenderingStatus::error, `errorCode` (when given) receives the status of the failure.
using ManualRenderingBlock =
    std::function<ManualRenderingStatus(std::uint32_t frames, AudioBufferList* output, int* errorCode)>;

// Plays an engine that isn't in manual rendering to a device. The device layer installs a
// factory; without one the engine plays to a null output that consumes audio in real time.
class OutputDriver {
public:
    using Render = std::function<int(std::uint32_t frames, AudioBufferList* output)>;
    virtual ~OutputDriver() = default;
    virtual AudioFormat format() const = 0;
    // Starts pulling `render` on the driver's own thread; throws on failure.
    virtual void start(Render render) = 0;
    // Stops pulling; after it returns `render` is not called again.
    virtual void stop() = 0;
};
using OutputDriverFactory =
    std::function<std::unique_ptr<OutputDriver>(std::optional<std::uint32_t> device, RenderEngine& engine)>;

// A pull graph of nodes rendered on the caller's thread (manual rendering, realtime or
// offline) or on an output driver's thread. Graph changes run on one thread at a time (the
// main thread, or an export's task); rendering runs on another and takes no lock: while the
// graph is reconfigured a render call reports cannotDoInCurrentContext.
//
// Failures of graph use (formats that don't fit, nodes of another engine, too many frames,
// rendering in the wrong mode) are raised as AudioEngineException; run such code through
// guardedAudio.
class RenderEngine {
public:
    static constexpr std::uint32_t kDefaultMaximumFrames = 4096;

    RenderEngine();
    ~RenderEngine();  // stops the engine
    RenderEngine(const RenderEngine&) = delete;
    RenderEngine& operator=(const RenderEngine&) = delete;

    void attach(std::shared_ptr<AudioNode> node);
    void detach(AudioNode& node);
    const std::vector<std::shared_ptr<AudioNode>>& attachedNodes() const { return nodes_; }

    // Connects output bus `fromBus` of `from` to input bus `toBus` of `to` in `format`,
    // replacing what either bus was connected to. Mixers take the next free input bus.
    void connect(AudioNode& from, AudioNode& to, const AudioFormat& format);
    void connect(AudioNode& from, AudioNode& to, std::uint32_t fromBus, std::uint32_t toBus, const AudioFormat& format);
    void disconnectNodeInput(AudioNode& node, std::uint32_t bus = 0);
    void disconnectNodeOutput(AudioNode& node);

    // Made, attached and connected to the output on first use.
    MixerNode& mainMixerNode();
    OutputNode& outputNode() { return *output_; }

    // Manual rendering; only while stopped. Throws for an invalid format or frame count.
    void enableManualRenderingMode(ManualRenderingMode mode, const AudioFormat& format, std::uint32_t maximumFrames);
    void disableManualRenderingMode();
    bool isInManualRenderingMode() const { return manual_.has_value(); }
    std::optional<ManualRenderingMode> manualRenderingMode() const { return manual_; }
    AudioFormat manualRenderingFormat() const { return manualFormat_; }
    std::uint32_t manualRenderingMaximumFrameCount() const { return maxFrames_; }
    std::int64_t manualRenderingSampleTime() const { return sampleTime_.load(); }

    // Realtime manual rendering: the block renders on the caller's thread with no lock and
    // no allocation; it stays valid as long as the engine.
    const ManualRenderingBlock& manualRenderingBlock() const { return realtimeBlock_; }
    // Offline manual rendering of `frames` frames into `buffer` (frameLength = frames on
    // success). Throws AudioEngineException when not in offline mode, not running, or when
    // `frames` exceeds the maximum or the buffer.
    ManualRenderingStatus renderOffline(std::uint32_t frames, PcmBuffer& buffer);

    // Allocates the nodes' render resources.
    void prepare();
    // Prepares and starts rendering (plays to the output device when not in manual
    // rendering). Throws AudioEngineException or the driver's error.
    void start();
    void pause();
    // Stops rendering and frees the render resources.
    void stop();
    bool isRunning() const { return running_.load(); }
    // Clears the render state of the nodes (reverb tails, filters, players' schedules stay).
    void reset();

    // Configuration change: the engine's output device changed or went away. Observers run
    // on the thread that calls notifyConfigurationChange() (the device layer).
    using ObserverID = std::uint64_t;
    ObserverID addConfigurationChangeObserver(std::function<void()> observer);
    void removeConfigurationChangeObserver(ObserverID id);
    void notifyConfigurationChange();

    static void setOutputDriverFactory(OutputDriverFactory factory);

    // A barrier against the render thread: returns once no render call that began before it
    // is still inside the graph; render calls that begin afterwards see every change made
    // before it (for node teardown).
    void waitForRenderIdle() const;

private:
    friend class AudioNode;
    class Reconfiguration;
    int renderGraph(std::uint32_t frames, AudioBufferList& output);
    ManualRenderingStatus renderBlock(std::uint32_t frames, AudioBufferList* output, int* errorCode);
    void requireAttached(const AudioNode& node, const char* role) const;
    void allocateNode(AudioNode& node);
    void deallocateNode(AudioNode& node);
    void checkConnection(AudioNode& from, AudioNode& to, std::uint32_t toBus, const AudioFormat& format) const;
    AudioFormat outputFormatForRendering() const;

    std::vector<std::shared_ptr<AudioNode>> nodes_;
    std::shared_ptr<OutputNode> output_;
    std::shared_ptr<MixerNode> mainMixer_;
    std::optional<ManualRenderingMode> manual_;
    AudioFormat manualFormat_;
    std::uint32_t maxFrames_ = kDefaultMaximumFrames;
    std::atomic<std::int64_t> sampleTime_{0};
    std::atomic<bool> running_{false};
    // The render gate: the count of render calls inside the graph, and kClosed while the
    // graph changes. One word, so that entering and closing order each other.
    static constexpr std::uint32_t kClosed = 0x80000000u;
    mutable std::atomic<std::uint32_t> gate_{0};
    bool enterRender();
    void leaveRender() { gate_.fetch_sub(1, std::memory_order_release); }
    void closeGate() const;
    void openGate() const { gate_.fetch_and(~kClosed, std::memory_order_acq_rel); }
    bool prepared_ = false;
    std::unique_ptr<PcmBuffer> renderBuffer_;  // for outputs given without memory
    std::unique_ptr<OutputDriver> driver_;
    AudioFormat driverFormat_;
    ManualRenderingBlock realtimeBlock_;

    std::mutex observersMutex_;
    ObserverID nextObserver_ = 1;
    std::vector<std::pair<ObserverID, std::function<void()>>> observers_;
};
