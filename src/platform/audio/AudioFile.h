#pragma once

#include "AudioFormat.h"
#include "PcmBuffer.h"

#include <QString>

#include <cstdint>
#include <memory>

// What a file is written as.
struct AudioFileSettings {
    enum class FormatID { linearPCM, aac };

    FormatID formatID = FormatID::linearPCM;
    double sampleRate = 48000;
    std::uint32_t channelCount = 2;
    // Linear PCM only: 32-bit float, else signed integers of bitDepth (16, 24, 32) bits.
    bool isFloat = true;
    std::uint32_t bitDepth = 32;
    // AAC only: encoder quality 0 (lowest) ... 127 (highest); 96 is high.
    int encoderQuality = 96;

    // 32-bit float linear PCM in the rate and channels of `format`.
    static AudioFileSettings forFormat(const AudioFormat& format);
};

class AudioFileBackend;

// An audio file, open for reading or for writing. Reading takes any file libsndfile knows
// (WAV, CAF, AIFF, FLAC, Ogg, MP3, ...) and everything else FFmpeg decodes (M4A, AAC, ...);
// samples come in the processing format: standard float, deinterleaved, at the file's rate
// and channel count. Writing makes CAF or WAV (by extension; others get CAF) for linear PCM
// and MPEG-4 AAC (.m4a) with FFmpeg's AAC encoder (audio at a rate AAC doesn't have is
// converted to the nearest AAC rate). A written file goes into a hidden temporary file beside
// the destination and replaces it only once it is complete, so a failed write, a full disk
// or a crash leave what was there before. Failures throw PlatformError with an English
// description.
class AudioFile {
public:
    // Opens `path` for reading.
    explicit AudioFile(const QString& path);
    // Creates `path` for writing with `settings` (it replaces a file there at close());
    // buffers written are in the standard format with the settings' rate and channel count.
    AudioFile(const QString& path, const AudioFileSettings& settings);
    ~AudioFile();  // closes the file (a write file is finished; one that failed is discarded)
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    QString url() const { return path_; }
    bool isWritable() const { return writing_; }
    AudioFormat processingFormat() const { return format_; }
    AudioFileSettings fileSettings() const { return settings_; }
    // Frames in the file (reading), or written so far (writing).
    std::int64_t length() const;
    std::int64_t framePosition() const;
    void setFramePosition(std::int64_t frame);

    // Reads up to `frames` (default: the capacity) frames at the current position into
    // `buffer`, which must be in the processing format; frameLength says how many were read
    // (0 at the end of the file).
    void read(PcmBuffer& buffer);
    void read(PcmBuffer& buffer, std::uint32_t frames);
    // Appends buffer.frameLength() frames; the buffer must have the file's channel count.
    void write(const PcmBuffer& buffer);
    // Finishes a written file and moves it into place; throws when it couldn't be completed
    // (the destination is then left as it was). Later writes throw. Reading files just close.
    void close();

private:
    void discard();

    QString path_;
    QString partPath_;  // the file being written, beside path_
    bool failed_ = false;
    bool writing_ = false;
    AudioFormat format_;
    AudioFileSettings settings_;
    std::unique_ptr<AudioFileBackend> backend_;
};
