#include "VoiceEngine.h"

#include "platform/core/UserDefaults.h"

// The cloned-voice modes. Placeholder bodies until the cloning service lands: a cloned voice
// can be chosen, but its live path reports that cloning is not set up.

void VoiceEngine::setClone(const std::optional<CloneTarget>& target) {
    if (clone_ == target) return;
    setCloneValue(target);
    restartForDeviceChange();
}

void VoiceEngine::setCloneLatency(CloneLatency latency) {
    cloneLatency_ = latency;
    emit cloneLatencyChanged();
    defaults_.setString(kCloneLatencyKey, latency.rawValue());
    if (cloneQueue_) restartForDeviceChange();
}

double VoiceEngine::sampleSeconds(const CloneTarget& target) {
    Q_UNUSED(target);
    return 0;
}

void VoiceEngine::startCloneLive() {
    isStartingLive_ = false;
    setErrorMessage(QStringLiteral(
        "Voice cloning isn't set up yet. Open the cloned voice's page and press Set Up Voice Cloning."));
    setIsLive(false);
    if (isRecording_) finishRecording();
    else updateLiveEngine();
}

void VoiceEngine::startCloneStreamIfNeeded() {}

void VoiceEngine::stopCloneStream() {}

void VoiceEngine::stopClonerStream() {}
