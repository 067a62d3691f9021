#pragma once

#include "platform/audio/AudioUnit.h"
#include "platform/audio/EffectNode.h"
#include "platform/audio/PcmBuffer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// Base of the program's own effect units: one input and one output bus, the input pulled
// straight into the output buffers, which the subclass then changes in place through two
// hooks. makeNode<Unit>() registers a subclass as an effect component (once per subtype) and
// returns a new node for it.
class InPlaceEffectUnit : public AudioUnit {
public:
    // Subclasses set up their own fields first, then this runs. Throws what the buses throw.
    explicit InPlaceEffectUnit(const ComponentDescription& description, std::uint32_t options = 0);
    ~InPlaceEffectUnit() override;

    // Hooks, in slot order. prepare runs once per allocation of render resources with the
    // input bus's format and the maximum frames per render call; process runs on the render
    // thread with the output list (holding the pulled input) and changes it in place.
    virtual void prepare(const AudioFormat& format, std::uint32_t maxFrames);
    virtual void process(AudioBufferList& buffers, std::uint32_t frames);

    AudioUnitBusArray* inputBusses() override { return busesIn.get(); }
    AudioUnitBusArray* outputBusses() override { return busesOut.get(); }
    bool canProcessInPlace() const override { return true; }
    void allocateRenderResources() override;
    void deallocateRenderResources() override;

    // A new effect node of `Unit` for component subtype fourCC(subtype), maker "Mvox",
    // registered as "Mivo: " + name, version 1, the first time the subtype is asked for.
    template <typename Unit>
    static std::shared_ptr<EffectNode> makeNode(const std::string& subtype, const std::string& name) {
        return makeNode(
            [](const ComponentDescription& d) -> std::unique_ptr<AudioUnit> { return std::make_unique<Unit>(d); },
            subtype, name);
    }
    static std::shared_ptr<EffectNode> makeNode(
        std::function<std::unique_ptr<AudioUnit>(const ComponentDescription&)> factory, const std::string& subtype,
        const std::string& name);

    std::shared_ptr<AudioUnitBus> inputBus;
    std::shared_ptr<AudioUnitBusArray> busesIn;
    std::shared_ptr<AudioUnitBusArray> busesOut;
    std::unique_ptr<PcmBuffer> pullBuffer;  // exists between allocation and deallocation

protected:
    AudioUnitRenderBlock internalRenderBlock() override;

private:
    static std::set<std::string>& registered();
    static std::mutex& registrationLock();
};
