/*
 * Exports a clip by pulling it through a player and a voice chain in an offline engine, with one
 * reused buffer carrying each block to the encoder. render() builds the graph and the output file
 * and wraps them in closures; renderBlocks() drives these and decides when to retry, stop or
 * finish, with the engine's sample time as its measure of progress. Closing the file, checking
 * that the source was read whole and renaming follow in that order, so the destination changes
 * only in the last step.
 */
#include "ClipRenderer.h"

#include "effects/VoiceChain.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/PlayerNode.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

PlatformError ClipRenderer::rendererError() {
    return PlatformError(QStringLiteral("MivoAudio"), 1, QStringLiteral("The audio renderer reported an error."));
}

PlatformError ClipRenderer::cancelledError() {
    return PlatformError(QStringLiteral("MivoAudio"), 2, QStringLiteral("The export was stopped."));
}

QString ClipRenderer::temporaryPath(const QString& destination) {
    const QFileInfo info(destination);
    // rename() cannot cross file systems, hence the same folder. "/a/song.m4a" gives
    // "/a/.song.m4a.", a UUID and ".part", so two exports to one destination don't collide.
    return info.absolutePath() + "/." + info.fileName() + "." +
           QUuid::createUuid().toString(QUuid::WithoutBraces) + ".part";
}

void ClipRenderer::renderBlocks(const Steps& steps, std::int64_t total, double sampleRate) {
    int retries = 0;
    for (;;) {
        if (steps.stopped && steps.stopped()) throw cancelledError();
        const std::int64_t time = steps.sampleTime();
        if (time >= total) return;
        // The minimum is taken in 64 bits before narrowing. With a total of 1000, the blocks start
        // at 0, 256, 512 and 768, and the last has 232 frames.
        const auto n = std::uint32_t(std::min<std::int64_t>(kBlockFrames, total - time));
        steps.modulate(double(time) / sampleRate);
        switch (steps.render(n)) {
        case ManualRenderingStatus::success:
            retries = 0;
            steps.append();
            break;
        case ManualRenderingStatus::insufficientDataFromInputNode:
        case ManualRenderingStatus::cannotDoInCurrentContext:
            // The count covers failures in a row: the 200th still retries, the 201st throws. With
            // 2 ms pauses from the second on, giving up takes at least about 0.4 s.
            if (++retries > kMaxRetries) throw rendererError();
            if (retries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            break;
        case ManualRenderingStatus::error:
            throw rendererError();
        }
    }
}

namespace {
// Removes the temporary file unless the render got to move it into place.
struct TemporaryFile {
    QString path;
    bool kept = false;
    ~TemporaryFile() {
        // Removing a path that was never created merely returns false, so the guard can exist
        // before the file does.
        if (!kept) QFile::remove(path);
    }
};
}  // namespace

void ClipRenderer::render(const QString& source, const QString& destination, const Voice& voice,
                          const std::atomic<bool>* stop) {
    AudioFile file(source);
    const AudioFormat format = file.processingFormat();

    // Declared before the chain, which keeps a pointer to it, so the engine is destroyed after the
    // chain.
    RenderEngine engine;
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    VoiceChain chain(voice, engine, *player, format);

    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, kBlockFrames);
    player->scheduleFile(file);
    engine.start();
    player->play();

    const AudioFormat out = engine.manualRenderingFormat();
    // Declared before `created`: on an exception the file object is destroyed first, then its path
    // is removed.
    TemporaryFile temporary{temporaryPath(destination)};
    AudioFileSettings settings;
    settings.formatID = AudioFileSettings::FormatID::aac;
    settings.sampleRate = out.sampleRate();
    settings.channelCount = out.channelCount();
    settings.encoderQuality = kEncoderQuality;
    // Errors of the file name the file the user chose, not the hidden one beside it.
    const auto named = [&](const PlatformError& e) {
        QString description = e.localizedDescription();
        description.replace(QFileInfo(temporary.path).fileName(), QFileInfo(destination).fileName());
        return PlatformError(e.domain(), e.code(), description);
    };
    std::unique_ptr<AudioFile> created;
    try {
        created = std::make_unique<AudioFile>(temporary.path, settings);
    } catch (const PlatformError& e) {
        throw named(e);
    }
    AudioFile& written = *created;

    PcmBuffer buffer(out, kBlockFrames);
    const std::int64_t length = file.length();
    // In frames: 10 s at 48000 Hz is 480000 plus a tail of 38400, so 518400.
    const std::int64_t total = length + std::int64_t(std::floor(format.sampleRate() * kTailSeconds));
    Steps steps;
    steps.sampleTime = [&] { return engine.manualRenderingSampleTime(); };
    steps.modulate = [&](double t) { chain.modulate(t); };
    steps.render = [&](std::uint32_t n) { return engine.renderOffline(n, buffer); };
    steps.append = [&] { written.write(buffer); };
    // Relaxed order is enough, as the flag hands over no other data.
    if (stop) steps.stopped = [stop] { return stop->load(std::memory_order_relaxed); };
    try {
        renderBlocks(steps, total, format.sampleRate());
    } catch (const PlatformError& e) {
        engine.stop();
        throw named(e);  // a write that failed (a full disk)
    } catch (...) {
        engine.stop();
        throw;
    }
    // A source that could not be read to its end (cut short or unreadable while it was read)
    // would otherwise end in silence that looks like a finished export.
    const bool readWhole = player->framesPlayed() >= length;
    engine.stop();
    try {
        // Closed explicitly so that a failure to finish the file is reported while the destination
        // is still untouched.
        written.close();
    } catch (const PlatformError& e) {
        throw named(e);
    }
    if (!readWhole)
        throw PlatformError(QStringLiteral("MivoAudio.AudioFile"), 8,
                            QStringLiteral("The file “%1” couldn't be read to its end.").arg(QFileInfo(source).fileName()));
    // rename() replaces an older file at the destination in one step.
    if (std::rename(QFile::encodeName(temporary.path).constData(), QFile::encodeName(destination).constData()) != 0) {
        // Saved first, because building the message may overwrite errno.
        const int error = errno;
        throw PlatformError(QStringLiteral("MivoAudio.AudioFile"), 6,
                            QStringLiteral("The file “%1” couldn't be saved: %2")
                                .arg(QFileInfo(destination).fileName(), QString::fromLocal8Bit(std::strerror(error))));
    }
    temporary.kept = true;
}
