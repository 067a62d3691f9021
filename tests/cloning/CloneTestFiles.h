#pragma once

#include "platform/audio/AudioFile.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <vector>

// Small files for the library and transcription tests.
namespace clonetest {

// A mono file of `seconds` of a quiet tone (or silence), WAV/CAF or M4A by `aac`.
inline void writeTone(const QString& path, double seconds, double rate = 48000, bool aac = false, float level = 0.2f) {
    AudioFileSettings settings = AudioFileSettings::forFormat(AudioFormat(rate, 1));
    if (aac) settings.formatID = AudioFileSettings::FormatID::aac;
    AudioFile file(path, settings);
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    PcmBuffer buffer(file.processingFormat(), std::max<std::uint32_t>(frames, 1));
    for (std::uint32_t i = 0; i < frames; ++i)
        buffer.channel(0)[i] = level * float(std::sin(2.0 * M_PI * 220.0 * i / rate));
    buffer.setFrameLength(frames);
    if (frames > 0) file.write(buffer);
    file.close();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace clonetest
