#include "VoiceEngine.h"

#include "ClipConversion.h"
#include "ClipRenderer.h"
#include "ConvertedClip.h"
#include "GuardedAudio.h"
#include "RecordingSink.h"
#include "devices/AudioDeviceList.h"
#include "effects/ActiveChains.h"
#include "effects/VoiceChain.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/MainThread.h"
#include "platform/ui/FileRevealer.h"
#include "platform/ui/FilePanel.h"

#include <QDir>
#include <QUuid>

#include <thread>

// Clips: recording the raw microphone (riding on the live path), opening audio files,
// playback through a voice on a rendering engine of its own, and export through a voice into
// an AAC file, rendered offline on a background thread.

namespace {

// Frames asked for per meter reading: at 48000 Hz, 1024 frames are about 21 ms of sound.
constexpr std::uint32_t kPlaybackTapFrames = 1024;

// The file name an export of a clip played as `name` suggests: the name with what a file name
// can't hold taken out (a "/" becomes "-", control characters go), no leading dot that would
// hide the file, short enough for the file system, and "Clip" when nothing is left. The voice
// keeps its name.
QString exportFileName(const QString& name) {
    QString base;
    for (const QChar c : name) {
        if (c == QLatin1Char('/')) base += QLatin1Char('-');
        else if (c.category() != QChar::Other_Control) base += c;
    }
    base = base.trimmed();
    while (base.startsWith(QLatin1Char('.'))) base = base.mid(1).trimmed();
    // 255 bytes at most with ".m4a"; whole characters only.
    while (base.toUtf8().size() > 200) base.chop(base.back().isLowSurrogate() ? 2 : 1);
    base = base.trimmed();
    if (base.isEmpty()) base = QStringLiteral("Clip");
    return base + QStringLiteral(".m4a");
}

}  // namespace

// Recording.

void VoiceEngine::toggleRecording() {
    if (isRecording_) {
        finishRecording();
        return;
    }
    // The permission answer may come after the engine is destroyed, so the callback holds a
    // QPointer and then does nothing.
    withMicPermission([self = QPointer<VoiceEngine>(this)] {
        if (self) self->beginRecording();
    });
}

void VoiceEngine::beginRecording() {
    stopPlayback();
    // A fresh UUID per recording keeps a new one from overwriting the file that clipURL_ may still
    // name.
    recordingURL_ = QDir(QDir::tempPath()).filePath(
        QStringLiteral("MivoAudio-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".caf"));
    // Must precede the two calls below: openRecordingFileIfNeeded() returns at once while the flag
    // is false.
    setIsRecording(true);
    // A running path goes on unchanged; otherwise one starts (muted while Live is off).
    updateLiveEngine();
    // Opens at once when the running path's format is known; else the live start calls it.
    openRecordingFileIfNeeded();
}

void VoiceEngine::openRecordingFileIfNeeded() {
    // Several places call this, in whichever order the path and the recording become ready. The
    // conditions make early calls wait and repeated calls harmless, so one recording opens one
    // file.
    if (!isRecording_ || !liveRecordingFormat_ || !recordingURL_ || sink_->hasFile()) return;
    try {
        sink_->setFile(std::make_unique<AudioFile>(*recordingURL_, AudioFileSettings::forFormat(*liveRecordingFormat_)));
    } catch (...) {
        // recordingURL_ stays; the next recording replaces it.
        setErrorMessage(QStringLiteral("Couldn't start recording: ") + describe(std::current_exception()));
        // Cleared before updateLiveEngine(), so that the path is judged without the recording that
        // just failed.
        setIsRecording(false);
        updateLiveEngine();
    }
}

void VoiceEngine::finishRecording() {
    // Dropping the file closes it, so it is complete before it is loaded.
    const bool hadFile = sink_->dropFile();
    setIsRecording(false);
    // The live path stops when Live is off and keeps running when it is on.
    updateLiveEngine();
    // If no file was ever opened, for example when stopped before the format was known, the
    // previous clip stays.
    if (hadFile && recordingURL_) loadClip(*recordingURL_);
    recordingURL_.reset();
}

// Opening.

void VoiceEngine::loadClip(const QString& url) {
    // Length is frames divided by rate: 441000 frames at 44100 Hz give 10 seconds. The clip
    // members change only after the file was read, so a failure leaves the former clip in place.
    double seconds = 0;
    try {
        AudioFile file(url);
        const AudioFormat format = file.processingFormat();
        seconds = double(file.length()) / format.sampleRate();
    } catch (...) {
        setErrorMessage(QStringLiteral("Couldn't open that audio file: ") + describe(std::current_exception()));
        return;
    }
    setClipDuration(seconds);
    setClipURL(url);
}

void VoiceEngine::openClip() {
    FilePanel::shared()->open({FilePanel::ContentType::audio, false},
                              [self = QPointer<VoiceEngine>(this)](QStringList paths) {
                                  if (!self || paths.isEmpty() || paths.first().isEmpty()) return;
                                  self->stopPlayback();
                                  self->loadClip(paths.first());
                              });
}

// Playback.

void VoiceEngine::startPlayback() {
    // Also refuses while a conversion runs, so a second press cannot start another one.
    if (!clipURL_ || isRecording_ || isConverting_) return;
    if (!clone_) {
        play(*clipURL_, bypass_ ? Voice::natural() : voice_);
        return;
    }
    // A copy, because clone_ can change during the conversion; the callback compares the two.
    const CloneTarget target = *clone_;
    setIsConverting(true);
    ClipConversion::convert(
        *this, *clipURL_, target,
        [self = QPointer<VoiceEngine>(this), target](std::optional<QString> converted, QString error) {
            if (!self) {
                if (converted) ConvertedClip::remove(*converted);
                return;
            }
            self->setIsConverting(false);
            if (!converted) {
                self->setErrorMessage(QStringLiteral("Couldn't convert the clip to ") + target.name +
                                      QStringLiteral("'s voice: ") + error);
                return;
            }
            if (self->clone_ != target) {
                // Another voice was chosen meanwhile: nothing plays.
                ConvertedClip::remove(*converted);
                return;
            }
            // Set before play() so that stopPlayback() deletes the file when playback ends. The
            // voice is already in the converted audio, hence the natural voice below.
            self->convertedTemp_ = *converted;
            self->play(*converted, Voice::natural());
            if (!self->isPlaying_ && self->convertedTemp_ == converted) {
                // Nothing plays it, so nothing would delete it later.
                ConvertedClip::remove(*converted);
                self->convertedTemp_.reset();
            }
        });
}

// Builds everything in locals and hands it to the members only after the engine has started, so a
// failed start leaves no half-built playback in them.
void VoiceEngine::play(const QString& url, const Voice& voice) {
    auto engine = std::make_shared<RenderEngine>();
    const std::optional<std::uint32_t> out = AudioDeviceList::deviceID(outputUID_);
    // Weak, because the engine itself holds callbacks that capture this; a shared pointer there
    // would keep it alive.
    const std::weak_ptr<RenderEngine> weakEngine = engine;
    const QPointer<VoiceEngine> self(this);
    // Late events of an earlier playback find another engine (or none) and do nothing.
    auto stillPlaying = [self, weakEngine] {
        const std::shared_ptr<RenderEngine> e = weakEngine.lock();
        return self && e && self->playEngine_ == e;
    };

    std::shared_ptr<VoiceChain> chain;
    try {
        AudioFile file(url);
        chain = guardedAudio([&] {
            // With no device found for outputUID_, the engine's own output setting is left alone.
            if (out) AudioDeviceList::use(*out, engine->outputNode());
            auto player = std::make_shared<PlayerNode>();
            engine->attach(player);
            auto c = std::make_shared<VoiceChain>(voice, *engine, *player, file.processingFormat());
            engine->mainMixerNode().installTap(
                0, kPlaybackTapFrames, std::nullopt, [self](const PcmBuffer& buffer, const AudioTimeStamp&) {
                    // The level is computed in the tap, but the meter and the QPointer are touched
                    // only on the main thread.
                    const float level = rms(buffer);
                    MainThread::post([self, level] {
                        if (self) self->meter_->update(level);
                    });
                });
            // Reaching the end of the file stops the playback. Posting it keeps the engine from
            // being torn down inside its own callback.
            player->scheduleFile(file, [self, stillPlaying] {
                MainThread::post([self, stillPlaying] {
                    if (stillPlaying()) self->stopPlayback();
                });
            });
            engine->prepare();
            engine->start();
            player->play();
            return c;
        });
    } catch (...) {
        stopQuietly(*engine);
        // The failed engine is kept here instead of being released on return.
        brokenEngines_.push_back(engine);
        setErrorMessage(QStringLiteral("Couldn't start playback: ") + describe(std::current_exception()));
        return;
    }

    playEngine_ = engine;
    playChain_ = chain;
    active_->setPlay(chain);
    setIsPlaying(true);
    // For example the output device changed or went away under the playback.
    playObserver_ = engine->addConfigurationChangeObserver([self, stillPlaying] {
        MainThread::post([self, stillPlaying] {
            if (stillPlaying()) self->stopPlayback();
        });
    });
}

void VoiceEngine::stopPlayback() {
    // The observer goes first, since removing it needs the engine that is released next.
    if (playObserver_) {
        if (playEngine_) playEngine_->removeConfigurationChangeObserver(*playObserver_);
        playObserver_.reset();
    }
    if (playEngine_) {
        stopQuietly(*playEngine_);
        playEngine_.reset();
    }
    playChain_.reset();
    active_->setPlay(nullptr);
    setIsPlaying(false);
    // Deleted only after the engine has stopped, as it was playing this file.
    if (convertedTemp_) {
        ConvertedClip::remove(*convertedTemp_);
        convertedTemp_.reset();
    }
    // The live path feeds the same meter, so it is reset only when that path is not running.
    if (!liveRuns()) meter_->reset();
}

// Export.

void VoiceEngine::exportClip(const QString& name) {
    // One export at a time: a second one could write the same file while the first renders.
    if (!clipURL_ || isExporting_) return;
    FilePanel::shared()->save(
        {FilePanel::ContentType::mpeg4Audio, exportFileName(name)},
        [self = QPointer<VoiceEngine>(this)](std::optional<QString> destination) {
            if (!self || !destination || destination->isEmpty() || !self->clipURL_ || self->isExporting_) return;
            if (self->exportNotShown_) self->setExportNotShown(std::nullopt);
            self->setIsExporting(true);
            const Voice v = (self->bypass_ || self->clone_) ? Voice::natural() : self->voice_;
            const std::optional<CloneTarget> target = self->clone_;
            const QString clip = *self->clipURL_;
            if (!target) {
                self->render(clip, *destination, v);
                return;
            }
            ClipConversion::convert(
                *self, clip, *target,
                [self, destination = *destination, v](std::optional<QString> converted, QString error) {
                    if (!self) {
                        if (converted) ConvertedClip::remove(*converted);
                        return;
                    }
                    if (!converted) {
                        self->setIsExporting(false);
                        self->setErrorMessage(QStringLiteral("Export failed: ") + error);
                        return;
                    }
                    const QString source = *converted;
                    self->render(source, destination, v, [source] { ConvertedClip::remove(source); });
                });
        });
}

void VoiceEngine::render(const QString& source, const QString& destination, const Voice& voice,
                         std::function<void()> then) {
    const QPointer<VoiceEngine> self(this);
    // The one before has reported (or isExporting would still be on): its thread is ending.
    if (exportThread_.joinable()) exportThread_.join();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    exportStop_ = stop;
    exportThread_ = std::thread([self, source, destination, voice, then = std::move(then), stop] {
        std::exception_ptr failure;
        try {
            guardedAudio([&] { ClipRenderer::render(source, destination, voice, stop.get()); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (stop->load()) {
            // The engine is going away: nothing is left to report to, and no file is left behind.
            if (then) then();
            return;
        }
        MainThread::post([self, destination, failure, then] {
            if (self) {
                self->setIsExporting(false);
                if (failure) self->setErrorMessage(QStringLiteral("Export failed: ") + describe(failure));
                else
                    FileRevealer::shared()->reveal(destination, [self, destination] {
                        // No file manager came up: the window says where the file is.
                        if (self) self->setExportNotShown(destination);
                    });
            }
            if (then) then();
        });
    });
}

void VoiceEngine::stopExport() {
    if (exportStop_) exportStop_->store(true);
    if (exportThread_.joinable()) exportThread_.join();
    exportStop_.reset();
}
