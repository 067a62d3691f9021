#include "VoiceEngine.h"

#include "RecordingSink.h"

// Clip recording, opening, playback and export. Placeholder bodies until the clip recorder
// lands: recording keeps the live path running but opens no file, and nothing plays.

void VoiceEngine::toggleRecording() {
    if (isRecording_) finishRecording();
    else withMicPermission([this] { beginRecording(); });
}

void VoiceEngine::beginRecording() {
    stopPlayback();
    setIsRecording(true);
    updateLiveEngine();
    openRecordingFileIfNeeded();
}

void VoiceEngine::finishRecording() {
    sink_->setFile(nullptr);
    setIsRecording(false);
    updateLiveEngine();
    recordingURL_.reset();
}

void VoiceEngine::openRecordingFileIfNeeded() {}

void VoiceEngine::loadClip(const QString& url) { Q_UNUSED(url); }

void VoiceEngine::openClip() {}

void VoiceEngine::startPlayback() {}

void VoiceEngine::stopPlayback() {
    if (isPlaying_) setIsPlaying(false);
}

void VoiceEngine::play(const QString& url, const Voice& voice) {
    Q_UNUSED(url);
    Q_UNUSED(voice);
}

void VoiceEngine::exportClip(const QString& name) { Q_UNUSED(name); }

void VoiceEngine::render(const QString& source, const QString& destination, const Voice& voice) {
    Q_UNUSED(source);
    Q_UNUSED(destination);
    Q_UNUSED(voice);
}
