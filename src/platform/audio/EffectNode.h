#pragma once

#include "AudioNode.h"
#include "AudioUnit.h"
#include "ComponentDescription.h"

#include <memory>

// A node around an effect component of the registry. The unit's bus formats follow the
// node's connections; its render resources are allocated with the engine's.
class EffectNode : public AudioNode {
public:
    // Throws AudioEngineException when no component is registered for the description, and
    // passes on what the unit's creation throws.
    explicit EffectNode(const ComponentDescription& description);
    // Wraps a unit that was made elsewhere.
    explicit EffectNode(std::unique_ptr<AudioUnit> unit);
    ~EffectNode() override;
    std::string name() const override { return "effect"; }

    AudioUnit* audioUnit() const { return unit_.get(); }
    const ComponentDescription& componentDescription() const { return unit_->componentDescription(); }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    void allocateResources(std::uint32_t maxFrames) override;
    void deallocateResources() override;
    void formatsChanged() override;

private:
    std::unique_ptr<AudioUnit> unit_;
    PullInputBlock pull_;
};
