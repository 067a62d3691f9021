#include "AudioDeviceList.h"

#include "platform/core/VoiceEngineError.h"
#include "platform/audio/OutputNode.h"

#include <QPointer>

using hal::AudioHardware;
using hal::Scope;

AudioDeviceList::AudioDeviceList(QObject* parent) : QObject(parent), hardware_(AudioHardware::shared()) {
    refresh();
    // The listener holds a QPointer, which turns null when this object is destroyed, so a late
    // notification does nothing instead of reaching a dead object.
    QPointer<AudioDeviceList> self(this);
    listener_ = hardware_->addDeviceListListener([self] {
        if (self) self->refresh();
    });
}

AudioDeviceList::~AudioDeviceList() {
    if (listener_) hardware_->removeListener(listener_);
}

std::vector<std::uint32_t> AudioDeviceList::deviceIDs() { return AudioHardware::shared()->deviceIDs(); }

std::uint32_t AudioDeviceList::channelCount(std::uint32_t device, Scope scope) {
    // A count that cannot be read becomes 0, which keeps the device out of both lists.
    return AudioHardware::shared()->channelCount(device, scope).value_or(0);
}

std::optional<QString> AudioDeviceList::string(std::uint32_t device, Property property) {
    auto hw = AudioHardware::shared();
    return property == Property::uid ? hw->uid(device) : hw->name(device);
}

bool AudioDeviceList::isOwnCableName(const QString& name) {
    return name == kOwnCableName || name == kFormerCableName;
}

bool AudioDeviceList::isCableName(const QString& name) {
    return isOwnCableName(name) || name.contains(QStringLiteral("BlackHole"), Qt::CaseInsensitive);
}

bool AudioDeviceList::isAggregateUID(const QString& uid) {
    return uid.startsWith(QStringLiteral("CADefaultDeviceAggregate"));
}

void AudioDeviceList::refresh() {
    QList<AudioDevice> ins, outs;
    for (std::uint32_t id : deviceIDs()) {
        const auto uid = string(id, Property::uid);
        const auto name = string(id, Property::name);
        // A device can vanish between the listing of ids and these reads, so one without a
        // readable uid or name is skipped.
        if (!uid || !name || isAggregateUID(*uid)) continue;
        const AudioDevice device{id, *uid, *name};
        // A device with both sides goes into both lists as the same record; virtualCable relies on
        // this to match them.
        if (channelCount(id, Scope::input) >= 1) ins.append(device);
        if (channelCount(id, Scope::output) >= 1) outs.append(device);
    }
    // Each list is replaced just before its own signal. A slot directly connected to inputsChanged
    // therefore still sees the old outputs; code that needs both lists up to date must wait for
    // outputsChanged.
    inputs_ = std::move(ins);
    emit inputsChanged();
    outputs_ = std::move(outs);
    emit outputsChanged();
}

std::optional<AudioDevice> AudioDeviceList::virtualCable() const {
    std::optional<AudioDevice> firstCandidate;
    for (const AudioDevice& d : inputs_) {
        if (!isCableName(d.name) || !outputs_.contains(d)) continue;
        if (isOwnCableName(d.name)) return d;
        // Another cable is only remembered, since an own cable may follow: for BlackHole, then an
        // own name, the own one is returned.
        if (!firstCandidate) firstCandidate = d;
    }
    return firstCandidate;
}

std::optional<std::uint32_t> AudioDeviceList::deviceID(const std::optional<QString>& uid) {
    if (!uid) return std::nullopt;
    for (std::uint32_t id : deviceIDs()) {
        const auto u = string(id, Property::uid);
        if (u && *u == *uid) return id;
    }
    return std::nullopt;
}

// Works in two passes: the first keeps every cable with an input side, the second prefers an own
// name among them. Unlike virtualCable it needs neither an output side nor a readable uid, so the
// two can give different answers.
std::optional<std::uint32_t> AudioDeviceList::virtualCableID() {
    std::vector<std::uint32_t> kept;
    for (std::uint32_t id : deviceIDs()) {
        const auto name = string(id, Property::name);
        if (name && isCableName(*name) && channelCount(id, Scope::input) >= 1) kept.push_back(id);
    }
    for (std::uint32_t id : kept) {
        // The name is read again and may be gone by now; such a device is passed over here but can
        // still be the fallback below.
        const auto name = string(id, Property::name);
        if (name && isOwnCableName(*name)) return id;
    }
    if (!kept.empty()) return kept.front();
    return std::nullopt;
}

std::vector<std::uint32_t> AudioDeviceList::physicalInputIDs() {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : deviceIDs()) {
        if (channelCount(id, Scope::input) < 1) continue;
        const auto name = string(id, Property::name);
        // Only a name or uid that was read can rule a device out, so an input whose name is
        // unreadable is kept.
        if (name && isCableName(*name)) continue;
        const auto uid = string(id, Property::uid);
        if (uid && isAggregateUID(*uid)) continue;
        ids.push_back(id);
    }
    return ids;
}

// The data source decides when it is speaker or headphones; the name is a fallback for everything
// else. A device on its headphones source is no speaker even if its name contains "speaker".
bool AudioDeviceList::isSpeaker(std::uint32_t device) {
    const auto source = AudioHardware::shared()->dataSource(device);
    if (source == hal::DataSource::speaker) return true;
    if (source == hal::DataSource::headphones) return false;
    const auto name = string(device, Property::name);
    return name && name->contains(QStringLiteral("speaker"), Qt::CaseInsensitive);
}

void AudioDeviceList::use(std::uint32_t device, AudioNode& node) {
    auto* output = dynamic_cast<OutputNode*>(&node);
    if (!output) throw VoiceEngineError(QStringLiteral("That audio device isn't available."));
    // The output side must exist: a device that is gone or has no output cannot be played to.
    const auto channels = AudioHardware::shared()->channelCount(device, Scope::output);
    if (!channels || *channels == 0) {
        constexpr int kNoSuchDevice = 5;  // the sound server's "no such entity"
        throw VoiceEngineError(QStringLiteral("Couldn't switch to that audio device (error %1).").arg(kNoSuchDevice));
    }
    output->setDevice(device);
}
