/*
 * Guards the state rules of effect units: bus formats must be valid, and neither they nor the
 * maximum frame count may change while render resources are allocated. A bus array gives its buses
 * a pointer to the unit, which is how a bus finds out whether the unit is allocated. Formats and
 * the frame count are therefore set first, then allocateRenderResources() is called.
 */
#include "AudioUnit.h"

#include "AudioEngineException.h"

AudioUnitBus::AudioUnitBus(const AudioFormat& format) : format_(format) {
    if (!format.isValid())
        throw AudioEngineException(AudioEngineException::kName,
                                   "A unit bus can't take the format " + format.description() + ".");
}

void AudioUnitBus::setFormat(const AudioFormat& format) {
    if (!format.isValid())
        throw AudioEngineException(AudioEngineException::kName,
                                   "A unit bus can't take the format " + format.description() + ".");
    // Setting the format the bus already has is accepted even while allocated. A bus that isn't in
    // an array has no owner and skips this check.
    if (owner_ && owner_->renderResourcesAllocated() && format != format_)
        throw AudioEngineException(AudioEngineException::kName,
                                   "A bus format can't change while the unit's render resources are allocated.");
    format_ = format;
}

AudioUnitBusArray::AudioUnitBusArray(AudioUnit* owner, Type type, std::vector<std::shared_ptr<AudioUnitBus>> buses)
    : owner_(owner), type_(type), buses_(std::move(buses)) {
    for (auto& bus : buses_)
        if (bus) bus->owner_ = owner_;
}

AudioUnit::AudioUnit(const ComponentDescription& description) : description_(description) {}

AudioUnit::~AudioUnit() = default;

void AudioUnit::setMaximumFramesToRender(std::uint32_t frames) {
    // Repeating the current value is allowed while allocated.
    if (allocated_ && frames != maximumFramesToRender_)
        throw AudioEngineException(AudioEngineException::kName,
                                   "The maximum frame count can't change while render resources are allocated.");
    if (frames == 0)
        throw AudioEngineException(AudioEngineException::kName, "The maximum frame count must be at least 1.");
    maximumFramesToRender_ = frames;
}

void AudioUnit::allocateRenderResources() {
    auto* in = inputBusses();
    auto* out = outputBusses();
    if (!out || out->count() == 0)
        throw AudioEngineException(AudioEngineException::kName, "The unit has no output bus.");
    // An output bus is required, but a unit may have no input array.
    for (auto* array : {in, out}) {
        if (!array) continue;
        for (std::size_t i = 0; i < array->count(); ++i)
            if (!(*array)[i].format().isValid())
                throw AudioEngineException(AudioEngineException::kName, "A bus of the unit has no valid format.");
    }
    // Set only after all checks have passed, so a throw leaves the flag unchanged.
    allocated_ = true;
}

void AudioUnit::deallocateRenderResources() { allocated_ = false; }

const AudioUnitRenderBlock& AudioUnit::renderBlock() {
    if (!haveBlock_) {
        // If internalRenderBlock() throws, haveBlock_ stays false and the next call tries again.
        block_ = internalRenderBlock();
        haveBlock_ = true;
    }
    return block_;
}
