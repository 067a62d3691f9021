#include "VoiceEngine.h"

void VoiceEngine::toggleLive() {}
void VoiceEngine::updateLiveEngine() {}
void VoiceEngine::restartForDeviceChange() {}
void VoiceEngine::startLiveEngine(int) {}
void VoiceEngine::retryLiveStart(int) {}
void VoiceEngine::failLiveStart(const QString&) {}
void VoiceEngine::tearDownLiveEngine() {}
void VoiceEngine::watchDevices(const std::vector<std::uint32_t>&) {}
void VoiceEngine::unwatchDevices() {}
void VoiceEngine::deviceAliveChanged(std::uint32_t) {}
void VoiceEngine::resetMeterUnlessPlaying() {}
