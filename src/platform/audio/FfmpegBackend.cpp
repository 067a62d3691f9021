// AudioFile backends on FFmpeg: reading what libsndfile can't (M4A, AAC, ...), and writing
// AAC in an MPEG-4 container with FFmpeg's native AAC encoder.
#include "AudioFileBackend.h"
#include "FormatConverter.h"

#include <QFile>
#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace AudioFileErrors;

namespace {

QString avText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// Decodes the best audio stream of a file into planar float samples. Decoded frames collect in
// pending_, one vector per channel, and read copies from there, decoding more only when too few
// are waiting. open must succeed before any other use.
class FfmpegReader : public AudioFileBackend {
public:
    explicit FfmpegReader(const QString& path) : path_(path) {}

    void open(AudioFormat& format) {
        const QString& path = path_;
        const QString name = displayName(path);
        int rc = avformat_open_input(&format_, QFile::encodeName(path).constData(), nullptr, nullptr);
        if (rc < 0) {
            // A failed avformat_open_input has already freed the context, so the destructor must
            // not close it again.
            format_ = nullptr;
            raise(notAudio, QStringLiteral("The file “%1” isn't an audio file, or its format isn't supported.").arg(name));
        }
        rc = avformat_find_stream_info(format_, nullptr);
        if (rc < 0) raise(damaged, QStringLiteral("The file “%1” is damaged or incomplete.").arg(name));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        // Tested before the general failure below, so that a file with audio but no decoder gets
        // its own message.
        if (stream_ == AVERROR_DECODER_NOT_FOUND)
            raise(unsupported, QStringLiteral("The audio format of “%1” isn't supported.").arg(name));
        if (stream_ < 0) raise(notAudio, QStringLiteral("The file “%1” isn't an audio file.").arg(name));
        AVStream* st = format_->streams[stream_];
        codec_ = avcodec_alloc_context3(codec);
        if (!codec_ || avcodec_parameters_to_context(codec_, st->codecpar) < 0 || avcodec_open2(codec_, codec, nullptr) < 0)
            raise(unsupported, QStringLiteral("The audio format of “%1” isn't supported.").arg(name));
        channels_ = std::uint32_t(codec_->ch_layout.nb_channels);
        rate_ = codec_->sample_rate;
        // Zero is refused here because rate_ becomes a denominator below and appendFrame relies on
        // pending_[0].
        if (channels_ == 0 || rate_ <= 0 || channels_ > AudioFormat::kMaxChannels)
            raise(damaged, QStringLiteral("The file “%1” is damaged: it has no usable audio format.").arg(name));
        format = AudioFormat(double(rate_), channels_);

        // The stream's own duration is preferred, the container's is the fallback. A duration of
        // 900000 in units of 1/90000 s at 48000 Hz gives 480000 frames; the container counts in
        // microseconds. With neither, length_ stays 0.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            length_ = av_rescale_q(st->duration, st->time_base, AVRational{1, rate_});
        else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
            length_ = av_rescale(format_->duration, rate_, AV_TIME_BASE);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        pending_.resize(channels_);
    }

    // Also cleans up after an open that failed halfway: the FFmpeg free functions accept pointers
    // that are still null.
    ~FfmpegReader() override {
        if (swr_) swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (format_) avformat_close_input(&format_);
    }

    // The header's duration may be missing or too short, so the length grows once more than that
    // has been decoded.
    std::int64_t length() const override { return std::max(length_, decodedTotal_); }
    std::int64_t position() const override { return position_; }

    // Goes back to the start and decodes up to the target, throwing the samples away, so the
    // position is counted in decoded frames and not taken from packet timestamps. The cost grows
    // with the target. A target past the end stops at the last frame.
    void seek(std::int64_t frame) override {
        if (frame == position_) return;
        av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);
        // Drops what the decoder still holds from the old position; pending_ is emptied for the
        // same reason.
        avcodec_flush_buffers(codec_);
        for (auto& p : pending_) p.clear();
        pendingStart_ = 0;
        ended_ = false;
        flushed_ = false;  // the decoder drained at the end takes packets again
        position_ = 0;
        decodedSoFar_ = 0;
        std::vector<float> sink(4096 * channels_);
        std::vector<float*> ptrs(channels_);
        while (position_ < frame) {
            // Frame 10000 is reached with reads of 4096, 4096 and 1808.
            const std::uint32_t n = std::uint32_t(std::min<std::int64_t>(4096, frame - position_));
            for (std::uint32_t c = 0; c < channels_; ++c) ptrs[c] = sink.data() + std::size_t(c) * 4096;
            if (read(ptrs.data(), n) == 0) break;
        }
    }

    // Returns fewer frames than asked only when the audio has ended, and 0 once nothing is left.
    // Each channel pointer needs room for the requested frames.
    std::uint32_t read(float* const* channels, std::uint32_t frames) override {
        while (available() < frames && !ended_) decodeMore();
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(frames, available()));
        for (std::uint32_t c = 0; c < channels_; ++c)
            std::memcpy(channels[c], pending_[c].data() + pendingStart_, n * sizeof(float));
        pendingStart_ += n;
        // Consumed samples are erased only after more than 65536 have built up, so the remainder
        // isn't moved on every small read.
        if (pendingStart_ > 65536) {
            for (auto& p : pending_) p.erase(p.begin(), p.begin() + std::ptrdiff_t(pendingStart_));
            pendingStart_ = 0;
        }
        position_ += n;
        return n;
    }

    void write(const float* const*, std::uint32_t) override {
        raise(writeFailed, QStringLiteral("The file “%1” isn't open for writing.").arg(displayName(path_)));
    }

private:
    // Unread frames per channel. Channel 0 stands for all of them, as appendFrame grows every
    // channel by the same amount.
    std::size_t available() const { return pending_.empty() ? 0 : pending_[0].size() - pendingStart_; }

    // Converts the decoded frame to planar float at rate_ and adds it to pending_.
    void appendFrame() {
        // Made on the first frame, when the sample format the decoder delivers is known. A stream
        // without a stated channel order is taken to have the default layout for its channel
        // count.
        if (!swr_) {
            AVChannelLayout layout;
            av_channel_layout_default(&layout, int(channels_));
            const AVChannelLayout* in = codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ? &layout : &frame_->ch_layout;
            if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLTP, rate_, const_cast<AVChannelLayout*>(in), AVSampleFormat(frame_->format),
                                    frame_->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0)
                raise(unsupported, QStringLiteral("The audio of “%1” can't be converted.").arg(displayName(path_)));
            av_channel_layout_uninit(&layout);
        }
        // This is an upper bound; the vectors grow to it, and are cut back to what was really
        // converted afterwards. A failed conversion therefore adds nothing.
        const int capacity = swr_get_out_samples(swr_, frame_->nb_samples);
        if (capacity <= 0) return;
        std::vector<std::uint8_t*> out(channels_);
        const std::size_t base = pending_[0].size();
        for (std::uint32_t c = 0; c < channels_; ++c) {
            pending_[c].resize(base + std::size_t(capacity));
            out[c] = reinterpret_cast<std::uint8_t*>(pending_[c].data() + base);
        }
        const int got = swr_convert(swr_, out.data(), capacity, const_cast<const std::uint8_t**>(frame_->extended_data),
                                    frame_->nb_samples);
        for (std::uint32_t c = 0; c < channels_; ++c) pending_[c].resize(base + std::size_t(std::max(got, 0)));
        decodedSoFar_ += std::max(got, 0);
        decodedTotal_ = std::max(decodedTotal_, decodedSoFar_);
    }

    // Either adds one decoded frame or sets ended_, so the loop in read comes to an end. The
    // decoder is asked for a frame first and gets a new packet only when it reports EAGAIN.
    void decodeMore() {
        for (;;) {
            int rc = avcodec_receive_frame(codec_, frame_);
            if (rc == 0) {
                appendFrame();
                av_frame_unref(frame_);
                return;
            }
            if (rc == AVERROR_EOF) {
                ended_ = true;
                return;
            }
            if (rc != AVERROR(EAGAIN)) {  // the decoder gave up: end of the usable audio
                ended_ = true;
                return;
            }
            // After the drain request no more packets come, so a decoder still asking for input
            // would otherwise loop forever.
            if (flushed_) {
                ended_ = true;
                return;
            }
            rc = av_read_frame(format_, packet_);
            // End of file and read errors are handled alike: the null packet puts the decoder into
            // draining, and the next rounds collect the frames it held back.
            if (rc < 0) {
                avcodec_send_packet(codec_, nullptr);
                flushed_ = true;
                continue;
            }
            // Packets of other streams, such as cover art or video, are dropped.
            if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
        }
    }

    QString path_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    std::uint32_t channels_ = 0;
    int rate_ = 0;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    // The first counts since the last seek, the second keeps the highest count reached, so seeking
    // back doesn't shrink the length.
    std::int64_t decodedSoFar_ = 0, decodedTotal_ = 0;
    bool ended_ = false, flushed_ = false;
    std::vector<std::vector<float>> pending_;
    // Index of the first unread sample in each pending_ vector.
    std::size_t pendingStart_ = 0;
};

// Encodes planar float audio to AAC. Samples pass through the optional rate converter into fifo_,
// leave it in encoder-sized frames, and the resulting packets go to the muxer. The calls run open,
// write as often as needed, then finish; without finish the container gets no trailer.
class AacWriter : public AudioFileBackend {
public:
    // Writes into `path`; messages name `destination`.
    AacWriter(const QString& path, const QString& destination) : file_(path), path_(destination) {}

    void open(const AudioFileSettings& settings) {
        const QString& path = file_;
        const QString name = displayName(path_);
        channels_ = settings.channelCount;
        rate_ = int(settings.sampleRate);
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) raise(unsupported, QStringLiteral("The AAC encoder isn't available."));
        if (channels_ < 1 || channels_ > 8) raise(cannotCreate, QStringLiteral("AAC can't be written with %1 channels.").arg(channels_));
        // AAC has a fixed set of rates; audio at any other rate is converted to the nearest.
        int nearest = 0;
        // The list ends with 0. A rate of 50000 Hz picks 48000; on a tie the earlier entry stays.
        for (const int* r = codec->supported_samplerates; r && *r; ++r)
            if (nearest == 0 || std::fabs(*r - settings.sampleRate) < std::fabs(nearest - settings.sampleRate)) nearest = *r;
        if (nearest == 0) raise(unsupported, QStringLiteral("The AAC encoder isn't available."));
        rate_ = nearest;
        // write feeds the converter at most 4096 frames at a time, which is what the converter and
        // its output buffers are sized for.
        if (double(nearest) != settings.sampleRate) {
            converter_ = std::make_unique<FormatConverter>(AudioFormat(settings.sampleRate, channels_),
                                                           AudioFormat(nearest, channels_), 4096);
            converted_.assign(channels_, std::vector<float>(converter_->maxOutputFrames(4096)));
        }

        const QByteArray file = QFile::encodeName(path);
        // The suffix comes from the destination, as the path written to may be named differently.
        // FFmpeg's "ipod" muxer makes M4A files.
        const QString suffix = QFileInfo(path_).suffix().toLower();
        const char* muxer = suffix == "mp4" ? "mp4" : "ipod";
        if (avformat_alloc_output_context2(&format_, nullptr, muxer, file.constData()) < 0 || !format_)
            raise(cannotCreate, QStringLiteral("The file “%1” couldn't be created.").arg(name));
        codec_ = avcodec_alloc_context3(codec);
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = rate_;
        av_channel_layout_default(&codec_->ch_layout, int(channels_));
        const int quality = std::clamp(settings.encoderQuality, 0, 127);
        // Per channel, quality 0 gives 32000 bit/s and 127 gives 128000. Stereo at quality 64
        // gives 2 × (32000 + 48377) = 160754.
        codec_->bit_rate = std::int64_t(channels_) * (32000 + std::int64_t(quality) * 96000 / 127);
        codec_->time_base = AVRational{1, rate_};
        // MP4-type containers keep the codec setup in their header and not in the packets. The
        // flag only works if set before avcodec_open2.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = avcodec_open2(codec_, codec, nullptr);
        if (rc < 0) raise(cannotCreate, QStringLiteral("The AAC encoder couldn't start: %1").arg(avText(rc)));
        stream_ = avformat_new_stream(format_, nullptr);
        // Copied after the encoder is open, because opening it produces the setup data the
        // container header needs.
        avcodec_parameters_from_context(stream_->codecpar, codec_);
        stream_->time_base = AVRational{1, rate_};
        rc = avio_open(&format_->pb, file.constData(), AVIO_FLAG_WRITE);
        if (rc < 0) raise(cannotCreate, QStringLiteral("The file “%1” couldn't be created: %2").arg(name, avText(rc)));
        rc = avformat_write_header(format_, nullptr);
        if (rc < 0) raise(cannotCreate, QStringLiteral("The file “%1” couldn't be started: %2").arg(name, avText(rc)));
        // A frame size of 0 means the encoder takes any length, so a size is chosen here.
        frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
        fifo_.resize(channels_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        // Set last, so that finish does nothing on a writer whose open failed.
        opened_ = true;
    }

    ~AacWriter() override { release(); }  // abandoned: AudioFile discards what was written

    // Counted in frames at the caller's rate, before any rate conversion.
    std::int64_t length() const override { return written_; }
    std::int64_t position() const override { return written_; }
    void seek(std::int64_t) override {}
    std::uint32_t read(float* const*, std::uint32_t) override { return 0; }

    void write(const float* const* channels, std::uint32_t frames) override {
        if (finished_) raise(writeFailed, QStringLiteral("The file “%1” is closed.").arg(displayName(path_)));
        written_ += frames;
        if (!converter_) {
            append(channels, frames);
            return;
        }
        std::vector<float*> out(channels_);
        for (std::uint32_t at = 0; at < frames; at += 4096) {
            const std::uint32_t n = std::min<std::uint32_t>(4096, frames - at);
            std::vector<const float*> in(channels_);
            for (std::uint32_t c = 0; c < channels_; ++c) {
                in[c] = channels[c] + at;
                out[c] = converted_[c].data();
            }
            append(out.data(), converter_->process(in.data(), n, out.data(), std::uint32_t(converted_[0].size())));
        }
    }

    // Queues the samples and encodes every complete frame; fewer than frameSize_ remain queued
    // afterwards.
    void append(const float* const* channels, std::uint32_t frames) {
        for (std::uint32_t c = 0; c < channels_; ++c) fifo_[c].insert(fifo_[c].end(), channels[c], channels[c] + frames);
        while (fifo_[0].size() >= std::size_t(frameSize_)) encode(frameSize_);
    }

    // Empties the stages in the order the audio flows: converter tail, partial last frame,
    // encoder, then the trailer. Another order would lose or misplace the end of the audio. Later
    // calls return at once.
    void finish() override {
        if (finished_ || !format_ || !opened_) return;
        // Set before the work, so a finish that raised isn't run a second time over half-drained
        // stages.
        finished_ = true;
        if (converter_) {
            std::vector<float*> out(channels_);
            for (std::uint32_t c = 0; c < channels_; ++c) out[c] = converted_[c].data();
            for (;;) {
                const std::uint32_t n = converter_->flush(out.data(), std::uint32_t(converted_[0].size()));
                if (n == 0) break;
                append(out.data(), n);
            }
        }
        if (!fifo_.empty() && !fifo_[0].empty()) encode(int(fifo_[0].size()));
        send(nullptr);
        int rc = av_write_trailer(format_);
        // Buffered output can fail without the trailer call reporting it, so the stream's own
        // error is checked too. The file is closed in either case, and the first error found is
        // the one raised.
        if (rc >= 0 && format_->pb->error < 0) rc = format_->pb->error;  // a failed flush
        const int closed = avio_closep(&format_->pb);
        if (rc >= 0 && closed < 0) rc = closed;
        if (rc < 0) raise(writeFailed, QStringLiteral("Couldn't finish the file “%1”: %2").arg(displayName(path_), avText(rc)));
    }

private:
    // Takes the given number of samples from the front of fifo_ and sends them as one frame.
    void encode(int samples) {
        // An encoder that can't take a short last frame gets it filled up with silence: 300
        // samples at a frame size of 1024 are followed by 724 zeros.
        const bool small = samples < frameSize_ && !(codec_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        frame_->nb_samples = small ? frameSize_ : samples;
        // av_frame_get_buffer needs format, sample count and layout, and the unref at the end
        // clears them, so they are set for each frame.
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = rate_;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        int rc = av_frame_get_buffer(frame_, 0);
        if (rc < 0) raise(writeFailed, QStringLiteral("Couldn't encode “%1”: %2").arg(displayName(path_), avText(rc)));
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* dst = reinterpret_cast<float*>(frame_->extended_data[c]);
            std::memcpy(dst, fifo_[c].data(), std::size_t(samples) * sizeof(float));
            if (frame_->nb_samples > samples) std::memset(dst + samples, 0, std::size_t(frame_->nb_samples - samples) * sizeof(float));
            fifo_[c].erase(fifo_[c].begin(), fifo_[c].begin() + samples);
        }
        // Timestamps count samples at rate_: with frames of 1024 they run 0, 1024, 2048.
        frame_->pts = pts_;
        pts_ += frame_->nb_samples;
        send(frame_);
        av_frame_unref(frame_);
    }

    // Hands one frame to the encoder and writes every packet that is ready. A null frame starts
    // draining, and the loop then runs until the encoder reports its end.
    void send(AVFrame* frame) {
        int rc = avcodec_send_frame(codec_, frame);
        if (rc < 0 && rc != AVERROR_EOF)
            raise(writeFailed, QStringLiteral("Couldn't encode “%1”: %2").arg(displayName(path_), avText(rc)));
        for (;;) {
            rc = avcodec_receive_packet(codec_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) raise(writeFailed, QStringLiteral("Couldn't encode “%1”: %2").arg(displayName(path_), avText(rc)));
            // avformat_write_header may have replaced the stream's time base, so encoder
            // timestamps are converted to the one now in force.
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            rc = av_interleaved_write_frame(format_, packet_);
            av_packet_unref(packet_);
            if (rc < 0) raise(writeFailed, QStringLiteral("Couldn't write to “%1”: %2").arg(displayName(path_), avText(rc)));
        }
    }

    void release() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (format_) {
            // avformat_free_context doesn't close the output, so that comes first. After finish pb
            // is already null.
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    QString file_;  // written
    QString path_;  // named in messages
    std::uint32_t channels_ = 0;
    int rate_ = 0;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int frameSize_ = 1024;
    std::int64_t pts_ = 0;
    std::int64_t written_ = 0;
    bool finished_ = false;
    bool opened_ = false;
    std::vector<std::vector<float>> fifo_;
    std::unique_ptr<FormatConverter> converter_;
    std::vector<std::vector<float>> converted_;
};

}  // namespace

// The log level applies to FFmpeg in the whole process. The reader is owned before open runs, so
// an exception from it still frees everything.
std::unique_ptr<AudioFileBackend> AudioFileBackend::openFfmpeg(const QString& path, AudioFormat& format) {
    av_log_set_level(AV_LOG_QUIET);
    auto reader = std::make_unique<FfmpegReader>(path);
    reader->open(format);
    return reader;
}

std::unique_ptr<AudioFileBackend> AudioFileBackend::createAac(const QString& path, const QString& destination,
                                                              const AudioFileSettings& settings) {
    av_log_set_level(AV_LOG_QUIET);
    auto writer = std::make_unique<AacWriter>(path, destination);
    writer->open(settings);
    return writer;
}
