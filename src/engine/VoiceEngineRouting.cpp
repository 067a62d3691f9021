/*
 * Chooses the microphone, output and optional monitor for a live path, and in call mode points the
 * system input at the virtual cable. startRouting() turns every routing failure into one call of
 * its callback. The microphone in use before a switch is stored in the defaults, where both the
 * later choice of a physical microphone and restoreSystemMic() look it up.
 */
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

// Returning nothing means `fail` has already been called, once. Call mode throws its own messages
// from liveRouting(); the ordinary route leaves missing devices empty, and the check below reports
// them. A result therefore has both a microphone and an output.
std::optional<VoiceEngine::LiveRouting> VoiceEngine::startRouting(
    const std::function<void(const QString&)>& fail) const {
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
    // Nothing is stored when the cable is already the input; its uid would overwrite that of the
    // real microphone.
    if (const auto input = systemDefault(hal::Scope::input); input && *input != *cable) {
        if (const auto uid = AudioDeviceList::string(*input, AudioDeviceList::Property::uid))
            defaults_.setString(kMicBeforeCallModeKey, *uid);
    }
    // A status of 0 means the switch took effect.
    switchedDefaultInput_ = hal::AudioHardware::shared()->setDefaultInputDevice(*cable) == 0;
}

void VoiceEngine::restoreSystemMic() {
    // Without a switch to undo, the user's current input stays as it is.
    if (!switchedDefaultInput_ && !isCableSystemMic()) return;
    switchedDefaultInput_ = false;
    std::optional<std::uint32_t> target;
    if (const auto before = defaults_.string(kMicBeforeCallModeKey)) target = AudioDeviceList::deviceID(*before);
    // The remembered microphone may be unplugged by now, so the first physical input stands in for
    // it.
    if (!target) {
        const auto physical = AudioDeviceList::physicalInputIDs();
        if (!physical.empty()) target = physical.front();
    }
    if (target) hal::AudioHardware::shared()->setDefaultInputDevice(*target);
    defaults_.removeObject(kMicBeforeCallModeKey);
}
