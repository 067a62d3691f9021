#pragma once

#include "AudioFile.h"

#include <QString>

#include <cstdint>

// The library behind one open AudioFile (internal to AudioFile and its backends).
class AudioFileBackend {
public:
    virtual ~AudioFileBackend() = default;
    virtual std::int64_t length() const = 0;
    virtual std::int64_t position() const = 0;
    virtual void seek(std::int64_t frame) = 0;
    // Reads up to `frames` frames into the channels; returns the frames read.
    virtual std::uint32_t read(float* const* channels, std::uint32_t frames) = 0;
    virtual void write(const float* const* channels, std::uint32_t frames) = 0;
    virtual void finish() {}

    // Readers (they fill `format`), in the order AudioFile tries them; each throws PlatformError.
    static std::unique_ptr<AudioFileBackend> openSndfile(const QString& path, AudioFormat& format, QString& whyNot);
    static std::unique_ptr<AudioFileBackend> openFfmpeg(const QString& path, AudioFormat& format);
    // Writers into `path` (a temporary file beside the destination); messages name
    // `destination`. finish() throws when the file couldn't be completed.
    static std::unique_ptr<AudioFileBackend> createSndfile(const QString& path, const QString& destination,
                                                           const AudioFileSettings& settings);
    static std::unique_ptr<AudioFileBackend> createAac(const QString& path, const QString& destination,
                                                       const AudioFileSettings& settings);
};

// Error helpers shared by the backends.
namespace AudioFileErrors {
inline const char* kDomain = "MivoAudio.AudioFile";
enum Code { notFound = 1, empty = 2, notAudio = 3, unsupported = 4, damaged = 5, cannotCreate = 6, writeFailed = 7, readFailed = 8, badBuffer = 9 };
[[noreturn]] void raise(Code code, const QString& description);
QString displayName(const QString& path);
}  // namespace AudioFileErrors
