#pragma once

#include "AudioBufferList.h"
#include "AudioFormat.h"
#include "ComponentDescription.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class AudioUnit;

// Pulls the input of a unit: renders `frames` frames of input bus `inputBus` into `list`.
using PullInputBlock = std::function<int(RenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                                         std::uint32_t frames, std::int64_t inputBus, AudioBufferList* list)>;

// A unit's render block: renders `frames` frames of output bus `outputBus` into `output`,
// pulling its input through `pullInput` (null when the unit has no input connection).
// `events` is reserved for parameter events and is null.
using AudioUnitRenderBlock =
    std::function<int(RenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t frames,
                      std::int64_t outputBus, AudioBufferList* output, const void* events,
                      const PullInputBlock* pullInput)>;

// One bus of a unit, with its stream format.
class AudioUnitBus {
public:
    explicit AudioUnitBus(const AudioFormat& format);  // throws AudioEngineException when invalid
    virtual ~AudioUnitBus() = default;
    const AudioFormat& format() const { return format_; }
    // Throws AudioEngineException for an invalid format or while render resources exist.
    void setFormat(const AudioFormat& format);

private:
    friend class AudioUnitBusArray;
    AudioFormat format_;
    AudioUnit* owner_ = nullptr;
};

// The input or output buses of a unit.
class AudioUnitBusArray {
public:
    enum class Type { input, output };
    AudioUnitBusArray(AudioUnit* owner, Type type, std::vector<std::shared_ptr<AudioUnitBus>> buses);
    // An array of one bus.
    static std::shared_ptr<AudioUnitBusArray> make(AudioUnit* owner, Type type, std::shared_ptr<AudioUnitBus> bus) {
        return std::make_shared<AudioUnitBusArray>(owner, type, std::vector<std::shared_ptr<AudioUnitBus>>{std::move(bus)});
    }
    Type busType() const { return type_; }
    std::size_t count() const { return buses_.size(); }
    AudioUnitBus& operator[](std::size_t i) const { return *buses_.at(i); }

private:
    AudioUnit* owner_;
    Type type_;
    std::vector<std::shared_ptr<AudioUnitBus>> buses_;
};

// Base of every effect component of the graph: buses with formats, render resources that are
// allocated before rendering and freed after it, and a render block that runs on the render
// thread. Subclasses override the virtual members the way the audio-unit contract asks.
class AudioUnit {
public:
    static constexpr std::uint32_t kDefaultMaximumFramesToRender = 4096;

    explicit AudioUnit(const ComponentDescription& description);
    virtual ~AudioUnit();
    AudioUnit(const AudioUnit&) = delete;
    AudioUnit& operator=(const AudioUnit&) = delete;

    const ComponentDescription& componentDescription() const { return description_; }

    virtual AudioUnitBusArray* inputBusses() { return nullptr; }
    virtual AudioUnitBusArray* outputBusses() { return nullptr; }
    virtual bool canProcessInPlace() const { return false; }

    std::uint32_t maximumFramesToRender() const { return maximumFramesToRender_; }
    // Throws AudioEngineException while render resources are allocated.
    void setMaximumFramesToRender(std::uint32_t frames);

    // The base checks that the unit has buses with valid formats and marks the resources as
    // allocated; it throws AudioEngineException otherwise.
    virtual void allocateRenderResources();
    virtual void deallocateRenderResources();
    bool renderResourcesAllocated() const { return allocated_; }

    // The block that renders; made once from internalRenderBlock() and kept.
    const AudioUnitRenderBlock& renderBlock();

protected:
    virtual AudioUnitRenderBlock internalRenderBlock() = 0;

private:
    ComponentDescription description_;
    std::uint32_t maximumFramesToRender_ = kDefaultMaximumFramesToRender;
    bool allocated_ = false;
    bool haveBlock_ = false;
    AudioUnitRenderBlock block_;
};
