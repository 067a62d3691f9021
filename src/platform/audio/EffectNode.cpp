/*
 * Runs an audio unit as a one-input node. The engine's render call goes to the unit's render
 * block, which fetches its input by calling back through pull_ into pullInput. Bus formats are
 * copied from the node to the unit before render resources are allocated, and those resources are
 * released before the unit goes away.
 */
#include "EffectNode.h"

#include "AudioEngineException.h"
#include "ComponentRegistry.h"

EffectNode::EffectNode(const ComponentDescription& description)
    : EffectNode(ComponentRegistry::shared().instantiate(description)) {}

EffectNode::EffectNode(std::unique_ptr<AudioUnit> unit) : AudioNode(1), unit_(std::move(unit)) {
    if (!unit_) throw AudioEngineException(AudioEngineException::kName, "An effect node needs a unit.");
    // Captures this, so the callback is valid only while the node lives. Missing arguments give an
    // error status, since this runs inside rendering.
    pull_ = [this](RenderActionFlags*, const AudioTimeStamp* timeStamp, std::uint32_t frames, std::int64_t bus,
                   AudioBufferList* list) -> int {
        if (!list || !timeStamp) return RenderStatus::invalidParameter;
        return pullInput(std::uint32_t(bus), frames, *timeStamp, *list);
    };
    if (auto* outputs = unit_->outputBusses(); outputs && outputs->count() > 0)
        setDefaultFormat((*outputs)[0].format());
}

EffectNode::~EffectNode() {
    if (unit_ && unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
}

void EffectNode::formatsChanged() {
    const AudioFormat in = inputFormat(0);
    const AudioFormat out = outputFormat(0);
    if (auto* inputs = unit_->inputBusses(); inputs && inputs->count() > 0) (*inputs)[0].setFormat(in);
    if (auto* outputs = unit_->outputBusses(); outputs && outputs->count() > 0) (*outputs)[0].setFormat(out);
}

void EffectNode::allocateResources(std::uint32_t maxFrames) {
    // A unit still allocated from an earlier run is released first, so formats and the frame limit
    // are set while it holds no resources.
    if (unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
    formatsChanged();
    unit_->setMaximumFramesToRender(maxFrames);
    unit_->allocateRenderResources();
    (void)unit_->renderBlock();
}

void EffectNode::deallocateResources() {
    if (unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
}

int EffectNode::render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) {
    RenderActionFlags flags = 0;
    const AudioUnitRenderBlock& block = unit_->renderBlock();
    return block(&flags, &timeStamp, frames, 0, &out, nullptr, &pull_);
}
