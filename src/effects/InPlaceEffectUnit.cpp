/*
 * Supplies what the effect units have in common: buses, render block and component registration.
 * Allocation creates the pull buffer and then calls prepare; each render call pulls the input into
 * the output list and lets process change it there. Until the pull buffer exists, renders end with
 * noConnection. makeNode registers the factory under a description first and then builds the node
 * from that same description.
 */
#include "InPlaceEffectUnit.h"

#include "FourCC.h"
#include "platform/audio/ComponentRegistry.h"

#include <new>

InPlaceEffectUnit::InPlaceEffectUnit(const ComponentDescription& description, std::uint32_t)
    : AudioUnit(description) {
    const AudioFormat format = AudioFormat::standard(48000, 2);
    inputBus = std::make_shared<AudioUnitBus>(format);
    auto outputBus = std::make_shared<AudioUnitBus>(format);
    busesIn = AudioUnitBusArray::make(this, AudioUnitBusArray::Type::input, inputBus);
    busesOut = AudioUnitBusArray::make(this, AudioUnitBusArray::Type::output, outputBus);
    setMaximumFramesToRender(4096);
}

InPlaceEffectUnit::~InPlaceEffectUnit() = default;

void InPlaceEffectUnit::prepare(const AudioFormat&, std::uint32_t) {}

void InPlaceEffectUnit::process(AudioBufferList&, std::uint32_t) {}

void InPlaceEffectUnit::allocateRenderResources() {
    AudioUnit::allocateRenderResources();
    // Read at allocation, not at construction, so the pull buffer and prepare both follow the
    // format the bus has by now.
    const AudioFormat format = inputBus->format();
    try {
        pullBuffer = std::make_unique<PcmBuffer>(format, maximumFramesToRender());
    } catch (...) {
        pullBuffer.reset();  // renders report -10876 without it
    }
    prepare(format, maximumFramesToRender());
}

void InPlaceEffectUnit::deallocateRenderResources() {
    pullBuffer.reset();
    AudioUnit::deallocateRenderResources();
}

AudioUnitRenderBlock InPlaceEffectUnit::internalRenderBlock() {
    // The block refers to the unit without owning it; the node that owns the unit outlives
    // every render call.
    InPlaceEffectUnit* unit = this;
    return [unit](RenderActionFlags*, const AudioTimeStamp* timeStamp, std::uint32_t frames, std::int64_t,
                  AudioBufferList* output, const void*, const PullInputBlock* pullInput) -> int {
        if (!pullInput || !*pullInput) return RenderStatus::noConnection;
        PcmBuffer* pull = unit->pullBuffer.get();
        // The buffer is sized once at allocation and never grown here, which keeps allocation off
        // the render path; a call for more frames than it holds is refused.
        if (!pull || pull->frameCapacity() < frames) return RenderStatus::noConnection;
        if (!output) return RenderStatus::noConnection;
        const AudioBufferList& pulled = pull->bufferList();
        for (std::uint32_t i = 0; i < output->numberBuffers; ++i) {
            AudioBuffer& buffer = (*output)[i];
            // An output buffer without memory borrows a channel of the pull buffer, so the result
            // then lives in memory this unit owns, and only until deallocation. The byte size
            // counts one float per frame: 512 frames give 2048 bytes.
            if (!buffer.data && i < pulled.numberBuffers) buffer.data = pull->channel(i);
            buffer.dataByteSize = frames * sizeof(float);
        }
        // A buffer that is still without memory (more buffers than the pull buffer has
        // channels) would be written through a null pointer.
        for (std::uint32_t i = 0; i < output->numberBuffers; ++i)
            if (!(*output)[i].data) return RenderStatus::noConnection;
        RenderActionFlags flags = 0;
        const int status = (*pullInput)(&flags, timeStamp, frames, 0, output);
        // After a failed pull the buffers may hold no valid input, so process is skipped and its
        // state stays as it was.
        if (status != RenderStatus::noErr) return status;
        unit->process(*output, frames);
        return RenderStatus::noErr;
    };
}

std::set<std::string>& InPlaceEffectUnit::registered() {
    // Allocated once and never deleted, so it can still be used while static objects are destroyed
    // at exit.
    static auto* set = new std::set<std::string>;
    return *set;
}

std::mutex& InPlaceEffectUnit::registrationLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<EffectNode> InPlaceEffectUnit::makeNode(
    std::function<std::unique_ptr<AudioUnit>(const ComponentDescription&)> factory, const std::string& subtype,
    const std::string& name) {
    const ComponentDescription description{fourCC("aufx"), fourCC(subtype), fourCC("Mvox"), 0, 0};
    {
        // Held across both the insert and the registration, so a second caller with the same
        // subtype can't go on to create a node before the component is registered. Only the first
        // factory for a subtype is used; later ones are dropped.
        std::lock_guard lock(registrationLock());
        if (registered().insert(subtype).second)
            ComponentRegistry::shared().registerComponent(description, "Mivo: " + name, 1, std::move(factory));
    }
    return std::make_shared<EffectNode>(description);
}
