/*
 * Reads and writes audio files through one backend object, chosen when the file is opened. Reading
 * tries libsndfile and then FFmpeg; writing picks the encoder from the settings. Written samples
 * go to a part file, and close() finishes it, syncs it and renames it over the destination, in
 * that order. A null backend_ means the file is closed or discarded, after which reads and writes
 * throw and close() does nothing.
 */
#include "AudioFile.h"

#include "AudioFileBackend.h"
#include "platform/core/LocalizedError.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace AudioFileErrors {
void raise(Code code, const QString& description) {
    throw PlatformError(QString::fromLatin1(kDomain), code, description);
}
QString displayName(const QString& path) { return QFileInfo(path).fileName(); }
}  // namespace AudioFileErrors

using namespace AudioFileErrors;

AudioFileSettings AudioFileSettings::forFormat(const AudioFormat& format) {
    AudioFileSettings s;
    s.formatID = FormatID::linearPCM;
    s.sampleRate = format.sampleRate();
    s.channelCount = format.channelCount();
    s.isFloat = true;
    s.bitDepth = 32;
    return s;
}

AudioFile::AudioFile(const QString& path) : path_(path) {
    QFileInfo info(path);
    const QString name = displayName(path);
    // These checks come before any decoder is tried, so a missing file, a folder or an empty file
    // gets a message of its own.
    if (!info.exists()) raise(notFound, QStringLiteral("The file “%1” doesn't exist.").arg(name));
    if (info.isDir()) raise(notAudio, QStringLiteral("“%1” is a folder, not an audio file.").arg(name));
    if (!info.isReadable()) raise(readFailed, QStringLiteral("The file “%1” can't be read.").arg(name));
    if (info.size() == 0) raise(empty, QStringLiteral("The file “%1” is empty, so it isn't an audio file.").arg(name));
    QString whyNot;
    backend_ = AudioFileBackend::openSndfile(path, format_, whyNot);
    // A null result from libsndfile hands the file to FFmpeg. The backend that opens it fills
    // format_, so settings_ can only be derived afterwards.
    if (!backend_) backend_ = AudioFileBackend::openFfmpeg(path, format_);
    settings_ = AudioFileSettings::forFormat(format_);
}

AudioFile::AudioFile(const QString& path, const AudioFileSettings& settings)
    : path_(path), writing_(true), settings_(settings) {
    format_ = AudioFormat(settings.sampleRate, settings.channelCount);
    if (!format_.isValid())
        raise(cannotCreate, QStringLiteral("The file “%1” can't be made with %2 channels at %3 Hz.")
                                .arg(displayName(path))
                                .arg(settings.channelCount)
                                .arg(settings.sampleRate));
    const QFileInfo destination(path);
    if (destination.isDir())
        raise(cannotCreate, QStringLiteral("“%1” is a folder and can't be replaced by an audio file.").arg(displayName(path)));
    // Hidden and with the destination's extension, which chooses the container.
    const QString suffix = destination.suffix().isEmpty() ? QString() : "." + destination.suffix();
    // For /music/take.wav this gives /music/.take.<12 hex digits>.part.wav. Being in the same
    // folder keeps the final rename within one file system, and the random digits keep two writers
    // of one destination apart.
    partPath_ = destination.absolutePath() + "/." + destination.completeBaseName() + "." +
                QUuid::createUuid().toString(QUuid::Id128).left(12) + ".part" + suffix;
    try {
        if (settings.formatID == AudioFileSettings::FormatID::aac)
            backend_ = AudioFileBackend::createAac(partPath_, path, settings);
        else
            backend_ = AudioFileBackend::createSndfile(partPath_, path, settings);
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so the part file has to be removed
        // here.
        QFile::remove(partPath_);
        throw;
    }
}

// An exception leaving a destructor would end the program, so a failure to finish the file is only
// printed. Call close() first where the caller has to know of it.
AudioFile::~AudioFile() {
    try {
        close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
}

// Drops the part file and never touches path_. Clearing partPath_ makes a second call harmless.
void AudioFile::discard() {
    backend_.reset();
    if (!partPath_.isEmpty()) QFile::remove(partPath_);
    partPath_.clear();
}

std::int64_t AudioFile::length() const { return backend_ ? backend_->length() : 0; }
std::int64_t AudioFile::framePosition() const { return backend_ ? backend_->position() : 0; }

void AudioFile::setFramePosition(std::int64_t frame) {
    if (!backend_ || writing_) return;
    // On a 1000-frame file, 1500 becomes 1000 and -5 becomes 0. Files being written ignore the
    // call above.
    backend_->seek(std::clamp<std::int64_t>(frame, 0, length()));
}

void AudioFile::read(PcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frames) {
    if (writing_ || !backend_)
        raise(readFailed, QStringLiteral("The file “%1” isn't open for reading.").arg(displayName(path_)));
    // The backend fills one pointer for each channel of the file, so the buffer must have exactly
    // as many.
    if (buffer.format().channelCount() != format_.channelCount())
        raise(badBuffer, QStringLiteral("A buffer with %1 channels can't take the %2 channels of “%3”.")
                             .arg(buffer.channelCount())
                             .arg(format_.channelCount())
                             .arg(displayName(path_)));
    // A request for 10000 frames into a buffer of 4096 reads 4096; the caller learns the real
    // count from frameLength and calls again for the rest.
    frames = std::min(frames, buffer.frameCapacity());
    float* channels[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) channels[c] = buffer.channel(c);
    buffer.setFrameLength(backend_->read(channels, frames));
}

void AudioFile::write(const PcmBuffer& buffer) {
    if (!writing_ || !backend_)
        raise(writeFailed, QStringLiteral("The file “%1” isn't open for writing.").arg(displayName(path_)));
    if (buffer.channelCount() != format_.channelCount())
        raise(badBuffer, QStringLiteral("A buffer with %1 channels can't be written to the %2-channel file “%3”.")
                             .arg(buffer.channelCount())
                             .arg(format_.channelCount())
                             .arg(displayName(path_)));
    const float* channels[AudioFormat::kMaxChannels];
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) channels[c] = buffer.channel(c);
    try {
        backend_->write(channels, buffer.frameLength());
    } catch (...) {
        // close() checks this flag and discards the part file instead of renaming it.
        failed_ = true;  // the file is incomplete: it never replaces the destination
        throw;
    }
}

void AudioFile::close() {
    if (!backend_) return;
    if (!writing_) {
        backend_.reset();
        return;
    }
    const QString name = displayName(path_);
    // Thrown even though the failed write has already thrown, so a caller that ignored that can't
    // take the file for saved.
    if (failed_) {
        discard();
        raise(writeFailed, QStringLiteral("The file “%1” couldn't be written completely; it was left as it was.").arg(name));
    }
    try {
        // Finishing can still fail, and then the part file goes and the destination stays as it
        // was.
        backend_->finish();
    } catch (...) {
        discard();
        throw;
    }
    // The backend is released before the sync, so the library is done with the file when its
    // contents are forced to disk.
    backend_.reset();
    // On the disk before it takes the destination's name, so a crash leaves one or the other.
    const QByteArray part = QFile::encodeName(partPath_);
    const int fd = ::open(part.constData(), O_RDONLY | O_CLOEXEC);
    // fsync acts on the file and not just on this descriptor, so it also covers what the backend
    // wrote through its own.
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        const int error = errno;
        discard();
        raise(writeFailed, QStringLiteral("Couldn't finish the file “%1”: %2").arg(name, QString::fromLocal8Bit(std::strerror(error))));
    }
    // rename() replaces an existing file in one step, so others see either the old file or the
    // complete new one.
    if (std::rename(part.constData(), QFile::encodeName(path_).constData()) != 0) {
        // Saved before discard(), whose file removal may change errno.
        const int error = errno;
        discard();
        raise(writeFailed, QStringLiteral("The file “%1” couldn't be saved: %2").arg(name, QString::fromLocal8Bit(std::strerror(error))));
    }
    partPath_.clear();
}
