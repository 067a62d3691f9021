// AudioFile backend on libsndfile: PCM formats for reading, CAF and WAV for writing.
#include "AudioFileBackend.h"

#include <QFile>
#include <QFileInfo>

#include <sndfile.h>

#include <memory>
#include <utility>
#include <vector>

using namespace AudioFileErrors;

namespace {

// Moves audio between the caller's one-array-per-channel buffers and the interleaved frames
// libsndfile works with. An object either reads or writes, fixed at construction. It owns the
// handle, and a null file_ means that finish() has closed it.
class SndfileBackend : public AudioFileBackend {
public:
    SndfileBackend(SNDFILE* file, const SF_INFO& info, QString path, bool writing)
        : file_(file), info_(info), path_(std::move(path)), writing_(writing) {}
    ~SndfileBackend() override {
        if (file_) sf_close(file_);  // abandoned: AudioFile discards what was written
    }

    // info_ is a copy taken at open, so while writing, both length and position come from the
    // running count of frames written.
    std::int64_t length() const override { return writing_ ? written_ : std::int64_t(info_.frames); }
    std::int64_t position() const override { return writing_ ? written_ : position_; }
    void seek(std::int64_t frame) override {
        if (!file_) return;
        // sf_seek gives -1 on failure; position_ then keeps its old value.
        const sf_count_t at = sf_seek(file_, frame, SEEK_SET);
        if (at >= 0) position_ = at;
    }

    // May return fewer frames than asked for, and 0 at the end of the file. `channels` needs an
    // array of at least `frames` samples for every channel in the file.
    std::uint32_t read(float* const* channels, std::uint32_t frames) override {
        if (!file_ || frames == 0) return 0;
        const int ch = info_.channels;
        interleaved_.resize(std::size_t(frames) * ch);
        const sf_count_t got = sf_readf_float(file_, interleaved_.data(), frames);
        if (got < 0) raise(readFailed, QStringLiteral("The file “%1” couldn't be read.").arg(displayName(path_)));
        // Reading nothing is normal at the end. It counts as damage only while the header promises
        // more frames and libsndfile reports an error.
        if (got == 0 && position_ < info_.frames && sf_error(file_) != SF_ERR_NO_ERROR)
            raise(damaged, QStringLiteral("The file “%1” is damaged: %2")
                               .arg(displayName(path_), QString::fromUtf8(sf_strerror(file_))));
        // Frame f of channel c sits at f * ch + c: in stereo, frame 3 of channel 1 is sample 7.
        for (sf_count_t f = 0; f < got; ++f)
            for (int c = 0; c < ch; ++c) channels[c][f] = interleaved_[std::size_t(f) * ch + c];
        position_ += got;
        return std::uint32_t(got);
    }

    void write(const float* const* channels, std::uint32_t frames) override {
        if (!file_) raise(writeFailed, QStringLiteral("The file “%1” is closed.").arg(displayName(path_)));
        const int ch = info_.channels;
        interleaved_.resize(std::size_t(frames) * ch);
        for (std::uint32_t f = 0; f < frames; ++f)
            for (int c = 0; c < ch; ++c) interleaved_[std::size_t(f) * ch + c] = channels[c][f];
        const sf_count_t put = sf_writef_float(file_, interleaved_.data(), frames);
        // A short write, as on a full disk, counts as a failure; written_ moves on only past this
        // check.
        if (put != sf_count_t(frames))
            raise(writeFailed, QStringLiteral("Couldn't write to the file “%1”: %2")
                                   .arg(displayName(path_), QString::fromUtf8(sf_strerror(file_))));
        written_ += put;
    }

    void finish() override {
        if (!file_) return;
        // Emptying file_ first keeps the destructor from closing the handle again and makes a
        // second finish() do nothing.
        SNDFILE* file = std::exchange(file_, nullptr);
        // The header is written and the file flushed at close; a full disk shows here.
        const int pending = writing_ ? sf_error(file) : SF_ERR_NO_ERROR;
        // The text has to be fetched before sf_close, which frees the handle it is read from.
        const QString why = QString::fromUtf8(sf_strerror(file));
        const int closed = sf_close(file);
        // Failures matter only for written files. An error from the close itself takes precedence
        // over one pending from before it.
        if (writing_ && (pending != SF_ERR_NO_ERROR || closed != 0))
            raise(writeFailed, QStringLiteral("Couldn't finish the file “%1”: %2")
                                   .arg(displayName(path_), closed != 0 ? QString::fromUtf8(sf_error_number(closed)) : why));
    }

private:
    SNDFILE* file_;
    SF_INFO info_;
    QString path_;
    bool writing_;
    std::int64_t position_ = 0;
    std::int64_t written_ = 0;
    std::vector<float> interleaved_;
};

}  // namespace

// Reports failure by returning null with the reason in `whyNot`. `format` is overwritten as soon
// as libsndfile opens the file, even if that format is then rejected.
std::unique_ptr<AudioFileBackend> AudioFileBackend::openSndfile(const QString& path, AudioFormat& format,
                                                                QString& whyNot) {
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file) {
        whyNot = QString::fromUtf8(sf_strerror(nullptr));
        return nullptr;
    }
    format = AudioFormat(double(info.samplerate), std::uint32_t(info.channels));
    if (!format.isValid() || info.frames < 0) {
        // No backend owns the handle yet, so it has to be closed by hand here.
        sf_close(file);
        whyNot = QStringLiteral("invalid format");
        return nullptr;
    }
    // Normalised float reads: integer formats come in as -1 ... 1.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return std::make_unique<SndfileBackend>(file, info, path, false);
}

// The data goes to `path`, while the container and the name in messages come from `destination`,
// so `path` may carry any suffix. An unknown suffix gives CAF.
std::unique_ptr<AudioFileBackend> AudioFileBackend::createSndfile(const QString& path, const QString& destination,
                                                                  const AudioFileSettings& settings) {
    const QString suffix = QFileInfo(destination).suffix().toLower();
    int major = SF_FORMAT_CAF;
    if (suffix == "wav" || suffix == "wave") major = SF_FORMAT_WAV;
    else if (suffix == "aif" || suffix == "aiff") major = SF_FORMAT_AIFF;
    else if (suffix == "flac") major = SF_FORMAT_FLAC;
    int minor = SF_FORMAT_FLOAT;
    // FLAC stores integers only, so it takes this branch even for float settings: 32-bit float to
    // .flac reaches the default case and becomes 24-bit PCM.
    if (!settings.isFloat || major == SF_FORMAT_FLAC) {
        switch (settings.bitDepth) {
        // WAV keeps 8-bit samples unsigned; the other containers here take them signed.
        case 8: minor = major == SF_FORMAT_WAV ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8; break;
        case 16: minor = SF_FORMAT_PCM_16; break;
        case 24: minor = SF_FORMAT_PCM_24; break;
        default: minor = major == SF_FORMAT_FLAC ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32; break;
        }
    } else if (settings.bitDepth == 64) {
        minor = SF_FORMAT_DOUBLE;
    }
    SF_INFO info{};
    info.samplerate = int(settings.sampleRate);
    info.channels = int(settings.channelCount);
    info.format = major | minor;
    // The cast to int drops fractions: 44100.5 Hz becomes 44100, no longer equals the setting and
    // is refused rather than written at a slightly wrong rate.
    if (double(info.samplerate) != settings.sampleRate || !sf_format_check(&info))
        raise(cannotCreate, QStringLiteral("The file “%1” can't be written with %2 channels at %3 Hz in this format.")
                                .arg(displayName(destination))
                                .arg(settings.channelCount)
                                .arg(settings.sampleRate));
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        raise(cannotCreate, QStringLiteral("The file “%1” couldn't be created: %2")
                                .arg(displayName(destination), QString::fromUtf8(sf_strerror(nullptr))));
    if (!settings.isFloat) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return std::make_unique<SndfileBackend>(file, info, destination, true);
}
