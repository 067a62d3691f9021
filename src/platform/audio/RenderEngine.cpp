/*
 * Runs a graph of audio nodes that ends in one output node, driven either by an output driver or
 * by a caller asking for blocks. Both ways go through renderBlock(), which enters a gate, pulls
 * the graph through the output node and advances the sample time. Changes to the graph close that
 * gate and wait until the render calls inside have left, so nodes and links don't change under a
 * running render. prepare() allocates the nodes' resources, start() lets render calls through,
 * pause() shuts them out but keeps the resources, and stop() releases them.
 */
#include "RenderEngine.h"

#include "platform/core/CallbackGuard.h"

#include "AudioEngineException.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// Flushes denormal floats to zero while the graph renders (decaying reverb and filter tails
// otherwise slow down by orders of magnitude) and restores the caller's setting afterwards.
class DenormalGuard {
public:
#if defined(__x86_64__) || defined(__i386__)
    // The bits are added to the saved register, so the caller's rounding mode and exception masks
    // stay in force. On other processors the class is empty and changes nothing.
    DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // flush-to-zero, denormals-are-zero
    ~DenormalGuard() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

// Made on first use, as the factory is, so a factory can be installed during static initialization
// of another source file.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
// Read or replaced only with factoryMutex() held.
OutputDriverFactory& factory() {
    static OutputDriverFactory f;
    return f;
}

[[noreturn]] void raise(const std::string& reason) {
    throw AudioEngineException(AudioEngineException::kName, reason);
}

// Consumes the engine's output in real time, 512 frames at a time, at 48 kHz stereo: the
// output used when no device layer is installed.
class NullOutputDriver : public OutputDriver {
public:
    AudioFormat format() const override { return AudioFormat(48000, 2); }
    // Stops an earlier run first: assigning to a std::thread that is still joinable would
    // terminate the program.
    void start(Render render) override {
        stop();
        quit_ = false;
        thread_ = std::thread([this, render = std::move(render)] {
            PcmBuffer buffer(format(), kFrames);
            auto next = std::chrono::steady_clock::now();
            // 512 frames at 48000 Hz last 10666.67 microseconds, cut to 10666.
            const auto period = std::chrono::microseconds(std::int64_t(kFrames * 1e6 / format().sampleRate()));
            while (!quit_.load()) {
                AudioBufferList list = buffer.listForFrames(kFrames);
                render(kFrames, &list);
                // Counted from the previous deadline rather than from now, so the time spent
                // rendering doesn't add up as drift. After a late block the sleep returns at once
                // until the loop has caught up.
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Returns only after the thread has left its loop, so `render` isn't called afterwards.
    // Without a running thread it does nothing.
    void stop() override {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~NullOutputDriver() override { stop(); }

private:
    static constexpr std::uint32_t kFrames = 512;
    std::thread thread_;
    std::atomic<bool> quit_{false};
};

}  // namespace

// Keeps render calls out of the graph while it changes.
class RenderEngine::Reconfiguration {
public:
    // Tied to a scope so that the gate opens again when a change throws halfway.
    explicit Reconfiguration(RenderEngine& engine) : engine_(engine) { engine_.closeGate(); }
    ~Reconfiguration() { engine_.openGate(); }

private:
    RenderEngine& engine_;
};

// The output node is put in directly and stays for the engine's life, since detach() refuses it.
RenderEngine::RenderEngine() {
    output_ = std::make_shared<OutputNode>();
    output_->engine_ = this;
    nodes_.push_back(output_);
    realtimeBlock_ = [this](std::uint32_t frames, AudioBufferList* output, int* errorCode) {
        return renderBlock(frames, output, errorCode);
    };
}

// Nodes are shared and may outlive the engine, so their plain pointers to it and to each other are
// cleared. Errors from stop() are swallowed because an exception leaving a destructor would end
// the program.
RenderEngine::~RenderEngine() {
    try {
        stop();
    } catch (...) {
    }
    for (auto& node : nodes_) {
        for (auto& input : node->inputs_) input = {};
        node->output_ = {};
        node->engine_ = nullptr;
    }
}

// gate_ holds the kClosed flag and, in its other bits, the number of render calls inside. Adding
// one by compare-and-exchange succeeds only on a value whose flag was seen clear, so no call slips
// in after the gate closes. It doesn't wait for a closed gate: the caller is turned away.
bool RenderEngine::enterRender() {
    std::uint32_t gate = gate_.load(std::memory_order_acquire);
    for (;;) {
        if (gate & kClosed) return false;
        // A failed exchange reloads `gate`, so the next round tests the flag on the fresh value.
        if (gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

// Sets the flag before waiting, so the count can only fall. A render call that came here would
// wait for itself, so changes to the graph must not be made from inside one.
void RenderEngine::closeGate() const {
    // Reentrant for one thread: a closed gate stays closed (the graph is changed by one
    // thread at a time).
    gate_.fetch_or(kClosed, std::memory_order_acq_rel);
    while ((gate_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
}

void RenderEngine::waitForRenderIdle() const {
    // During a change the gate is already closed and must stay so; opening it here would let
    // render calls into a half-changed graph.
    if (gate_.load(std::memory_order_acquire) & kClosed) {
        while ((gate_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
        return;
    }
    // Closing waits for the calls inside to leave; new ones are let in again right after.
    closeGate();
    openGate();
}

// Takes effect the next time prepare() makes a driver; one that already exists stays.
void RenderEngine::setOutputDriverFactory(OutputDriverFactory f) {
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}

void RenderEngine::requireAttached(const AudioNode& node, const char* role) const {
    if (node.engine_ != this)
        raise(std::string("The ") + role + " node (" + node.name() + ") isn't attached to this engine.");
}

// Attaching twice to the same engine does nothing. In a prepared engine the node gets its
// resources before the gate opens, so it can be rendered as soon as it is connected.
void RenderEngine::attach(std::shared_ptr<AudioNode> node) {
    if (!node) raise("A node to attach is missing.");
    if (node->engine_ == this) return;
    if (node->engine_) raise("The node (" + node->name() + ") is attached to another engine.");
    Reconfiguration guard(*this);
    node->engine_ = this;
    nodes_.push_back(node);
    if (prepared_) allocateNode(*node);
}

void RenderEngine::detach(AudioNode& node) {
    if (node.engine_ != this) return;
    if (&node == output_.get()) raise("The output node can't be detached.");
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n.get() == &node; });
    // nodes_ may hold the last reference. This one keeps `node` valid through the block below and
    // lets it go only after the gate is open again.
    std::shared_ptr<AudioNode> keep = *it;
    {
        Reconfiguration guard(*this);
        // Each link is stored at both ends, so the other end is cleared as well as this node's
        // own.
        for (std::uint32_t bus = 0; bus < node.numberOfInputs(); ++bus) {
            auto& in = node.inputs_[bus];
            if (in.node) in.node->output_ = {};
            in = {};
        }
        if (node.output_.node) node.output_.node->inputs_[node.output_.bus] = {};
        node.output_ = {};
        if (node.allocated_) deallocateNode(node);
        node.engine_ = nullptr;
        nodes_.erase(it);
        // Forgotten here so that mainMixerNode() makes a new one when next asked.
        if (&node == mainMixer_.get()) mainMixer_.reset();
    }
}

// Only reads the graph and throws on the first rule broken. connect() calls it before closing the
// gate or changing a link, so a refused connection leaves everything as it was.
void RenderEngine::checkConnection(AudioNode& from, AudioNode& to, std::uint32_t toBus,
                                   const AudioFormat& format) const {
    if (!format.isValid()) raise("Can't connect " + from.name() + " to " + to.name() + " in the invalid format " +
                                 format.description() + ".");
    if (&from == &to) raise("A node can't be connected to itself.");
    if (&from == output_.get()) raise("The output node has no output to connect.");
    if (auto fixed = from.fixedOutputFormat(); fixed && *fixed != format)
        raise("The " + from.name() + " node renders " + fixed->description() + " and can't connect in " +
              format.description() + ".");
    // A node that doesn't convert has one format throughout: with an input connected at 44100 Hz
    // it can't be connected onward at 48000 Hz.
    if (!from.convertsFormat())
        for (const auto& in : from.inputs_)
            if (in.node && in.format != format)
                raise("Required condition is false: the " + from.name() + " node takes " + in.format.description() +
                      " and can't give " + format.description() + ".");
    // The same rule from the other side, against the node's output and its other inputs. Bus
    // `toBus` is left out because its present link is about to be replaced.
    if (!to.convertsFormat()) {
        if (to.output_.node && to.output_.format != format)
            raise("Required condition is false: the " + to.name() + " node gives " + to.output_.format.description() +
                  " and can't take " + format.description() + ".");
        for (std::uint32_t bus = 0; bus < to.inputs_.size(); ++bus)
            if (bus != toBus && to.inputs_[bus].node && to.inputs_[bus].format != format)
                raise("The " + to.name() + " node can't take two formats.");
    }
    // no cycles: `to` must not feed `from`
    std::vector<const AudioNode*> stack{&from};
    // Walks upstream from `from` through the inputs. With A feeding B and B feeding C, connecting
    // C to A visits C, B and then A, which is `to`, and is refused. The walk ends because this
    // check keeps the existing links free of loops.
    while (!stack.empty()) {
        const AudioNode* n = stack.back();
        stack.pop_back();
        if (n == &to) raise("Connecting " + from.name() + " to " + to.name() + " would make a loop.");
        for (const auto& in : n->inputs_)
            if (in.node) stack.push_back(in.node);
    }
}

// Picks the bus for the caller: bus 0 for ordinary nodes, and for a mixer the one it names as
// available, unless this source already feeds it.
void RenderEngine::connect(AudioNode& from, AudioNode& to, const AudioFormat& format) {
    std::uint32_t bus = 0;
    if (auto* mixer = dynamic_cast<MixerNode*>(&to)) {
        bus = mixer->nextAvailableInputBus();
        // reconnecting the same source keeps its bus
        for (std::uint32_t b = 0; b < to.numberOfInputs(); ++b)
            if (to.inputs_[b].node == &from) bus = b;
    }
    connect(from, to, 0, bus, format);
}

// A node has one output link and each input bus one source, so a new connection can displace two
// old ones: where `from` went before, and what fed `toBus` before. Both are remembered so they can
// be put back if allocation fails.
void RenderEngine::connect(AudioNode& from, AudioNode& to, std::uint32_t fromBus, std::uint32_t toBus,
                           const AudioFormat& format) {
    requireAttached(from, "source");
    requireAttached(to, "destination");
    if (fromBus != 0) raise("The " + from.name() + " node has no output bus " + std::to_string(fromBus) + ".");
    // A bus past the present inputs is accepted only when the node can grow them, and only below
    // kMaxInputBuses.
    if (toBus >= AudioNode::kMaxInputBuses || (toBus >= to.inputs_.size() && !to.growsInputs()))
        raise("The " + to.name() + " node has no input bus " + std::to_string(toBus) + ".");
    checkConnection(from, to, toBus, format);

    Reconfiguration guard(*this);
    // The nodes whose connections change: only their render resources are remade (formats of
    // allocated units can't change), so reverb tails, the limiter and the shifter elsewhere
    // in the graph play on.
    AudioNode* formerDestination = from.output_.node;
    const std::uint32_t formerDestinationBus = from.output_.bus;
    const AudioNode::Connection formerFromOutput = from.output_;
    AudioNode* formerSource = toBus < to.inputs_.size() ? to.inputs_[toBus].node : nullptr;
    const AudioNode::Connection formerToInput = toBus < to.inputs_.size() ? to.inputs_[toBus] : AudioNode::Connection{};
    const AudioNode::Connection formerSourceOutput = formerSource ? formerSource->output_ : AudioNode::Connection{};
    const std::size_t formerInputCount = to.inputs_.size();
    // Up to four nodes, each listed once. On a reconnection of the same pair the former
    // destination is `to` and the former source is `from`, and neither is added again.
    std::vector<AudioNode*> changed{&from, &to};
    for (AudioNode* n : {formerDestination, formerSource})
        if (n && std::find(changed.begin(), changed.end(), n) == changed.end()) changed.push_back(n);
    std::vector<AudioNode*> reallocate;
    // Only nodes that had resources are noted, so the rollback below remakes just what was there
    // before.
    if (prepared_)
        for (AudioNode* n : changed)
            if (n->allocated_) {
                deallocateNode(*n);
                reallocate.push_back(n);
            }

    if (toBus >= to.inputs_.size()) to.inputs_.resize(toBus + 1);
    // The old links go before the new one is written. When the same pair is reconnected on the
    // same bus they are the same slots, and clearing them afterwards would erase the new link.
    if (formerDestination) formerDestination->inputs_[formerDestinationBus] = {};
    if (formerSource) formerSource->output_ = {};
    from.output_ = {&to, toBus, format};
    to.inputs_[toBus] = {&from, 0, format};
    for (AudioNode* n : changed) n->formatsChanged();
    // Without resources there is nothing to remake; prepare() allocates the nodes later with the
    // new formats.
    if (!prepared_) return;
    try {
        for (AudioNode* n : reallocate) allocateNode(*n);
    } catch (...) {
        // Back to the connections and resources of before, so the graph renders as it did.
        for (AudioNode* n : reallocate) deallocateNode(*n);
        // An input list that was lengthened above is cut back to its former size; otherwise the
        // old link returns to its slot.
        if (toBus < formerInputCount) to.inputs_[toBus] = formerToInput;
        else to.inputs_.resize(formerInputCount);
        from.output_ = formerFromOutput;
        if (formerDestination) formerDestination->inputs_[formerDestinationBus] = {&from, 0, formerFromOutput.format};
        if (formerSource) formerSource->output_ = formerSourceOutput;
        for (AudioNode* n : changed) n->formatsChanged();
        // If the old setup can't be allocated again either, its nodes are left without resources
        // and that second error is dropped.
        try {
            for (AudioNode* n : reallocate) allocateNode(*n);
        } catch (...) {
            for (AudioNode* n : reallocate) deallocateNode(*n);
        }
        // Passes on the first failure, the one that made the new connection impossible.
        throw;
    }
}

// Clears the link at both ends with the gate closed. A bus that is empty or out of range is
// ignored, and the resources of both nodes stay allocated.
void RenderEngine::disconnectNodeInput(AudioNode& node, std::uint32_t bus) {
    requireAttached(node, "disconnected");
    if (bus >= node.inputs_.size() || !node.inputs_[bus].node) return;
    Reconfiguration guard(*this);
    node.inputs_[bus].node->output_ = {};
    node.inputs_[bus] = {};
}

void RenderEngine::disconnectNodeOutput(AudioNode& node) {
    requireAttached(node, "disconnected");
    if (!node.output_.node) return;
    Reconfiguration guard(*this);
    node.output_.node->inputs_[node.output_.bus] = {};
    node.output_ = {};
}

// The manual format comes first, then the driver's. Before there is a driver, 48 kHz stereo stands
// in, and prepare() reconnects the main mixer once the real format is known.
AudioFormat RenderEngine::outputFormatForRendering() const {
    if (manual_) return manualFormat_;
    if (driver_) return driverFormat_;
    return AudioFormat(48000, 2);
}

// Made, attached and connected to the output on the first call; later calls return the same node
// until it is detached.
MixerNode& RenderEngine::mainMixerNode() {
    if (!mainMixer_) {
        auto mixer = std::make_shared<MixerNode>();
        attach(mixer);
        mainMixer_ = mixer;
        connect(*mixer, *output_, outputFormatForRendering());
    }
    return *mainMixer_;
}

// The checks come before any change, so a refused call keeps the current mode. The sample time
// restarts at zero.
void RenderEngine::enableManualRenderingMode(ManualRenderingMode mode, const AudioFormat& format,
                                             std::uint32_t maximumFrames) {
    if (running_.load()) raise("Manual rendering can't be enabled while the engine is running.");
    if (!format.isValid()) raise("Manual rendering can't use the format " + format.description() + ".");
    if (maximumFrames == 0 || maximumFrames > kDefaultMaximumFrames)
        raise("Manual rendering takes 1 to " + std::to_string(kDefaultMaximumFrames) + " frames per call, not " +
              std::to_string(maximumFrames) + ".");
    // A paused engine still holds resources made for the old format and block size, so they are
    // released first.
    if (prepared_) stop();
    manual_ = mode;
    manualFormat_ = format;
    maxFrames_ = maximumFrames;
    sampleTime_.store(0);
    output_->setDefaultFormat(format);
    // The mixer's link to the output still carries the old format and is made again in the new
    // one.
    if (mainMixer_) connect(*mainMixer_, *output_, format);
}

void RenderEngine::disableManualRenderingMode() {
    if (running_.load()) raise("Manual rendering can't be disabled while the engine is running.");
    if (prepared_) stop();
    manual_.reset();
    maxFrames_ = kDefaultMaximumFrames;
    // No device has been asked yet, so the default format is used until prepare() learns the
    // driver's.
    output_->setDefaultFormat(AudioFormat(48000, 2));
    if (mainMixer_) connect(*mainMixer_, *output_, AudioFormat(48000, 2));
}

void RenderEngine::allocateNode(AudioNode& node) {
    node.refreshTap();
    node.maxFrames_ = maxFrames_;
    node.allocateResources(maxFrames_);
    // Set only after allocation succeeded: when allocateResources() throws, the node counts as
    // unallocated.
    node.allocated_ = true;
}

// Does nothing for a node without resources, so cleanup loops can run over nodes that allocation
// didn't reach.
void RenderEngine::deallocateNode(AudioNode& node) {
    if (!node.allocated_) return;
    node.deallocateResources();
    node.allocated_ = false;
}

// The driver comes first because its format decides how the main mixer connects and how large the
// render buffer is. In manual mode no driver is made.
void RenderEngine::prepare() {
    if (prepared_) return;
    if (!manual_ && !driver_) {
        OutputDriverFactory make;
        {
            std::lock_guard lock(factoryMutex());
            // Copied out so that the factory runs without the mutex and may itself install another
            // one.
            make = factory();
        }
        driver_ = make ? make(output_->device(), *this) : nullptr;
        if (!driver_) driver_ = std::make_unique<NullOutputDriver>();
        driverFormat_ = driver_->format();
        if (!driverFormat_.isValid()) {
            driver_.reset();
            raise("The output device has no usable format.");
        }
        output_->setDefaultFormat(driverFormat_);
        // prepared_ is still false, so this changes only the links; the loop below allocates the
        // nodes in the final format.
        if (mainMixer_) connect(*mainMixer_, *output_, driverFormat_);
    }
    try {
        for (auto& node : nodes_) allocateNode(*node);
        renderBuffer_ = std::make_unique<PcmBuffer>(outputFormatForRendering(), maxFrames_);
    } catch (...) {
        // All or nothing: the nodes allocated before the failure give their resources back.
        for (auto& node : nodes_) deallocateNode(*node);
        throw;
    }
    prepared_ = true;
}

void RenderEngine::start() {
    if (running_.load()) return;
    prepare();
    // Set before the driver starts, because its first call may come at once and would otherwise be
    // turned away. In manual mode this is all that start() adds to prepare().
    running_.store(true);
    if (!manual_) {
        try {
            driver_->start([this](std::uint32_t frames, AudioBufferList* output) {
                int code = 0;
                const auto status = renderBlock(frames, output, &code);
                // A block refused while the graph changes is heard as silence and reported to the
                // driver as 0; only a real render error passes its code on.
                if (status != ManualRenderingStatus::success && output)
                    for (std::uint32_t i = 0; i < output->numberBuffers; ++i)
                        if ((*output)[i].data) std::memset((*output)[i].data, 0, (*output)[i].dataByteSize);
                return status == ManualRenderingStatus::error ? code : 0;
            });
        } catch (...) {
            running_.store(false);
            throw;
        }
    }
}

// New render calls are refused first, then the driver is stopped, then the calls still inside are
// waited for. Resources stay allocated, so start() can go on without preparing again.
void RenderEngine::pause() {
    if (!running_.load()) return;
    running_.store(false);
    if (driver_) driver_->stop();
    waitForRenderIdle();
}

// pause() has to come first, so that no render call still uses what is released here. Dropping the
// driver makes the next prepare() ask the factory again and pick up a new format.
void RenderEngine::stop() {
    pause();
    if (!prepared_) return;
    for (auto& node : nodes_) deallocateNode(*node);
    renderBuffer_.reset();
    driver_.reset();
    prepared_ = false;
}

// Remakes each node's resources behind the closed gate; the links, the running state and the
// sample time are kept.
void RenderEngine::reset() {
    if (!prepared_) return;
    Reconfiguration guard(*this);
    for (auto& node : nodes_) {
        deallocateNode(*node);
        allocateNode(*node);
    }
}

ManualRenderingStatus RenderEngine::renderBlock(std::uint32_t frames, AudioBufferList* output, int* errorCode) {
    if (!enterRender()) return ManualRenderingStatus::cannotDoInCurrentContext;
    // Tested after entering the gate: pause() clears the flag and then waits for the gate to
    // empty, so a call either sees the flag cleared or is waited for.
    if (!running_.load()) {
        leaveRender();
        return ManualRenderingStatus::cannotDoInCurrentContext;
    }
    int status = RenderStatus::noErr;
    // Nodes and the render buffer are allocated for maxFrames_ frames, so a larger request is
    // refused before it reaches them.
    if (!output) status = RenderStatus::invalidParameter;
    else if (frames > maxFrames_) status = RenderStatus::tooManyFramesToProcess;
    else {
        DenormalGuard denormals;
        status = CallbackGuard::run([&] { return renderGraph(frames, *output); }, RenderStatus::renderFailed);
    }
    leaveRender();
    if (status != RenderStatus::noErr) {
        if (errorCode) *errorCode = status;
        return ManualRenderingStatus::error;
    }
    // Moves on only after a success, so the block after a failed one carries the same sample time.
    sampleTime_.fetch_add(frames);
    return ManualRenderingStatus::success;
}

// Renders into one single-channel buffer per graph channel, then adapts the result to the caller's
// layout. Where that layout already matches, the graph writes straight into the caller's memory
// and needs no copy.
int RenderEngine::renderGraph(std::uint32_t frames, AudioBufferList& output) {
    PcmBuffer& scratch = *renderBuffer_;
    const std::uint32_t channels = scratch.channelCount();
    // One buffer holding several channels means interleaved samples, which have to go through the
    // scratch buffer.
    const bool interleaved = output.numberBuffers == 1 && output[0].numberChannels > 1;
    AudioBufferList list;
    list.numberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const bool own = !interleaved && c < output.numberBuffers && output[c].data && output[c].numberChannels == 1;
        list[c].numberChannels = 1;
        list[c].data = own ? output[c].data : scratch.channel(c);
        list[c].dataByteSize = frames * sizeof(float);
        // A caller that passes no memory gets a pointer into the engine's buffer, which the next
        // render call may overwrite.
        if (!interleaved && c < output.numberBuffers && !output[c].data) output[c].data = scratch.channel(c);
    }
    AudioTimeStamp ts;
    ts.sampleTime = double(sampleTime_.load(std::memory_order_relaxed));
    const int status = output_->renderOutput(frames, ts, list);
    if (status != RenderStatus::noErr) return status;
    // With two channels, frame 1 lands in dst[2] and dst[3]. Extra channels repeat the graph's in
    // turn: four from a stereo graph take 0, 1, 0, 1.
    if (interleaved) {
        float* dst = output[0].data;
        const std::uint32_t ch = output[0].numberChannels;
        if (dst)
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < ch; ++c) dst[f * ch + c] = list[c % channels].data[f];
        output[0].dataByteSize = frames * ch * sizeof(float);
    } else {
        for (std::uint32_t c = 0; c < output.numberBuffers; ++c) {
            // Separate channels the graph doesn't have are silenced rather than repeated.
            if (c >= channels) {
                if (output[c].data) std::memset(output[c].data, 0, frames * sizeof(float));
            } else if (output[c].data != list[c].data && output[c].numberChannels == 1) {
                // Reached only when the samples were rendered somewhere other than the caller's
                // buffer.
                std::memcpy(output[c].data, list[c].data, frames * sizeof(float));
            }
            output[c].dataByteSize = frames * sizeof(float);
        }
    }
    return RenderStatus::noErr;
}

// Wrong use throws: another mode, a stopped engine, too many frames or a buffer that doesn't fit.
// Failures while rendering come back as the status, and the buffer's length is then left alone.
ManualRenderingStatus RenderEngine::renderOffline(std::uint32_t frames, PcmBuffer& buffer) {
    if (manual_ != ManualRenderingMode::offline) raise("The engine isn't in offline manual rendering.");
    if (!running_.load()) raise("The engine isn't running.");
    if (frames > maxFrames_)
        raise("Can't render " + std::to_string(frames) + " frames at once; the maximum is " +
              std::to_string(maxFrames_) + ".");
    if (frames > buffer.frameCapacity())
        raise("The buffer has room for " + std::to_string(buffer.frameCapacity()) + " frames, not " +
              std::to_string(frames) + ".");
    if (buffer.format() != manualFormat_)
        raise("The buffer's format " + buffer.format().description() + " isn't the rendering format " +
              manualFormat_.description() + ".");
    AudioBufferList list = buffer.listForFrames(frames);
    int code = 0;
    const ManualRenderingStatus status = renderBlock(frames, &list, &code);
    if (status == ManualRenderingStatus::success) buffer.setFrameLength(frames);
    return status;
}

// The returned id is the only handle for removal; ids count upwards, so equal functions can be
// told apart.
RenderEngine::ObserverID RenderEngine::addConfigurationChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(observersMutex_);
    const ObserverID id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void RenderEngine::removeConfigurationChangeObserver(ObserverID id) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](auto& o) { return o.first == id; }),
                     observers_.end());
}

// Calls a copy of the list in order of registration, without the mutex, so an observer may add or
// remove observers. One removed after the copy was made can still be called this time.
void RenderEngine::notifyConfigurationChange() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(observersMutex_);
        for (auto& o : observers_) copy.push_back(o.second);
    }
    for (auto& f : copy)
        if (f) f();
}
