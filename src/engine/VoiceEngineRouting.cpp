#include "VoiceEngine.h"

#include "GuardedAudio.h"
#include "VoiceEngineError.h"
#include "devices/AudioDeviceList.h"
#include "platform/core/UserDefaults.h"

#include <algorithm>

// Which devices a live path uses, and call mode's switching of the system input to the
// virtual microphone and back.

namespace {

const QString kNoDevices = QStringLiteral("No microphone or output device is available.");

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The system default device of a scope; none when it cannot be read or is 0.
std::optional<std::uint32_t> systemDefault(hal::Scope scope) {
    const auto device = hal::AudioHardware::shared()->defaultDevice(scope);
    if (!device || *device == 0) return std::nullopt;
    return device;
}

}  // namespace

std::optional<VoiceEngine::LiveRouting> VoiceEngine::startRouting(
    const std::function<void(const QString&)>& fail) const {
    // Without a server every device is missing: say what is wrong rather than which device.
    if (!hal::AudioHardware::shared()->serverAnswers()) {
        fail(kNoSoundServerMessage);
        return std::nullopt;
    }
    LiveRouting routing;
    try {
        routing = liveRouting();
    } catch (...) {
        fail(describe(std::current_exception()));
        return std::nullopt;
    }
    if (!routing.mic || !routing.output) {
        fail(kNoDevices);
        return std::nullopt;
    }
    return routing;
}

VoiceEngine::LiveRouting VoiceEngine::liveRouting() const {
    // The chosen output when its uid is found, else the system default output.
    auto chosenOutput = [this] {
        if (auto out = AudioDeviceList::deviceID(outputUID_)) return out;
        return systemDefault(hal::Scope::output);
    };

    LiveRouting routing;
    if (callMode_ && isLive_) {
        const auto cable = AudioDeviceList::virtualCableID();
        if (!cable) {
            throw VoiceEngineError(QStringLiteral(
                "Call mode needs the virtual mic. Press Install Virtual Mic in the Calls section, then try again."));
        }
        const auto mic = physicalMic();
        if (!mic) throw VoiceEngineError(QStringLiteral("No microphone is available."));
        routing.mic = mic;
        routing.output = cable;
        if (hearMyself_) {
            const auto out = chosenOutput();
            // No monitor on the cable itself, which already carries the voice as the output, and
            // none on a speaker, where the microphone would pick the voice up again. The call then
            // goes on without a monitor.
            if (out && *out != *cable && !AudioDeviceList::isSpeaker(*out)) routing.monitor = out;
        }
        routing.isCall = true;
        return routing;
    }
    routing.mic = physicalMic();
    routing.output = chosenOutput();
    return routing;
}

// A chosen input counts only if it is in the physical list, so the cable can't become its own
// source.
std::optional<std::uint32_t> VoiceEngine::physicalMic() const {
    const auto chosen = AudioDeviceList::deviceID(inputUID_);
    if (chosen && contains(AudioDeviceList::physicalInputIDs(), *chosen)) return chosen;
    return realSystemMic();
}

// While the cable is the system input the first test fails, and the stored uid leads back to the
// user's microphone. With cable 70 as default and a stored uid that resolves to physical device
// 41, the result is 41. The first physical input is the last resort.
std::optional<std::uint32_t> VoiceEngine::realSystemMic() const {
    const std::vector<std::uint32_t> physical = AudioDeviceList::physicalInputIDs();
    if (const auto input = systemDefault(hal::Scope::input); input && contains(physical, *input)) return input;
    if (const auto before = defaults_.string(kMicBeforeCallModeKey)) {
        if (const auto device = AudioDeviceList::deviceID(*before); device && contains(physical, *device))
            return device;
    }
    if (!physical.empty()) return physical.front();
    return std::nullopt;
}

// The stored key tells a switch made by call mode from a cable the user picked, which must be left
// alone.
bool VoiceEngine::isCableSystemMic() const {
    if (!defaults_.contains(kMicBeforeCallModeKey)) return false;
    const auto cable = AudioDeviceList::virtualCableID();
    if (!cable) return false;
    const auto input = systemDefault(hal::Scope::input);
    return input && *input == *cable;
}

void VoiceEngine::useVirtualCableAsSystemMic() {
    const auto cable = AudioDeviceList::virtualCableID();
    if (!cable) return;
    if (const auto input = systemDefault(hal::Scope::input); input && *input != *cable) {
        if (const auto uid = AudioDeviceList::string(*input, AudioDeviceList::Property::uid))
            defaults_.setString(kMicBeforeCallModeKey, *uid);
    }
    switchedDefaultInput_ = hal::AudioHardware::shared()->setDefaultInputDevice(*cable) == 0;
    // A restore still owed from before is the teardown's job now.
    if (switchedDefaultInput_) stopAwaitingRestore();
}

void VoiceEngine::restoreSystemMic() {
    const auto hardware = hal::AudioHardware::shared();
    const bool answers = hardware->serverAnswers();
    const bool owed = switchedDefaultInput_ || pendingRestore_ == PendingRestore::owed;
    if (!owed && !isCableSystemMic()) {
        // With the server away nobody can tell whether an earlier run left the input on the
        // virtual microphone: look again once it is back.
        if (!answers && defaults_.contains(kMicBeforeCallModeKey)) awaitRestore(PendingRestore::leftOver);
        else if (answers) stopAwaitingRestore();
        return;
    }
    switchedDefaultInput_ = false;
    std::optional<std::uint32_t> target;
    const auto before = defaults_.string(kMicBeforeCallModeKey);
    if (before) target = AudioDeviceList::deviceID(*before);
    if (!target) {
        // The server is away, or has just come back and may not list every device yet: the
        // microphone from before is wanted, not the first one listed.
        if (!answers || (before && pendingRestore_ != PendingRestore::none && !restoreGraceOver_)) {
            awaitRestore(PendingRestore::owed);
            return;
        }
        const auto physical = AudioDeviceList::physicalInputIDs();
        if (!physical.empty()) target = physical.front();
    }
    // Done when the input was put back, or when the server answers and has no microphone to
    // put back; a failed attempt keeps the key and is tried again.
    if (target && hardware->setDefaultInputDevice(*target) != 0) {
        awaitRestore(PendingRestore::owed);
        return;
    }
    defaults_.removeObject(kMicBeforeCallModeKey);
    stopAwaitingRestore();
}

void VoiceEngine::awaitRestore(PendingRestore kind) {
    if (pendingRestore_ != PendingRestore::owed) pendingRestore_ = kind;
    const auto hardware = hal::AudioHardware::shared();
    if (restoreWatcher_.hardware != hardware) {
        if (restoreWatcher_.hardware) restoreWatcher_.hardware->removeListener(restoreWatcher_.listener);
        restoreWatcher_ = {0, hardware, hardware->addDeviceListListener([self = QPointer<VoiceEngine>(this)] {
                               if (self && self->pendingRestore_ != PendingRestore::none) self->restoreSystemMic();
                           })};
    }
    // The wait for the microphone from before starts once the server answers again.
    if (hardware->serverAnswers() && !restoreGrace_ && !restoreGraceOver_) {
        restoreGrace_ = std::make_unique<QTimer>();
        restoreGrace_->setSingleShot(true);
        restoreGrace_->setInterval(kRestoreGraceMs);
        connect(restoreGrace_.get(), &QTimer::timeout, this, [this] {
            restoreGrace_.release()->deleteLater();
            restoreGraceOver_ = true;
            if (pendingRestore_ != PendingRestore::none) restoreSystemMic();
        });
        restoreGrace_->start();
    }
}

void VoiceEngine::stopAwaitingRestore() {
    pendingRestore_ = PendingRestore::none;
    restoreGraceOver_ = false;
    restoreGrace_.reset();
    if (restoreWatcher_.hardware) restoreWatcher_.hardware->removeListener(restoreWatcher_.listener);
    restoreWatcher_ = {};
}
