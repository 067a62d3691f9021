#pragma once

// Audio files for the clip tests: writing and reading them, ffprobe's view of a file and the
// similarity of two signals.

#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace clipfiles {

// Writes `channels` (all of one length) as a file in `settings`.
inline void write(const QString& path, double rate, const std::vector<std::vector<float>>& channels) {
    AudioFileSettings settings = AudioFileSettings::forFormat(AudioFormat(rate, std::uint32_t(channels.size())));
    AudioFile file(path, settings);
    PcmBuffer buffer(AudioFormat(rate, std::uint32_t(channels.size())), 4096);
    for (std::size_t at = 0; at < channels[0].size(); at += 4096) {
        const auto n = std::uint32_t(std::min<std::size_t>(4096, channels[0].size() - at));
        for (std::uint32_t c = 0; c < channels.size(); ++c)
            std::copy_n(channels[c].begin() + std::ptrdiff_t(at), n, buffer.channel(c));
        buffer.setFrameLength(n);
        file.write(buffer);
    }
    file.close();
}

inline std::vector<std::vector<float>> read(const QString& path) {
    AudioFile file(path);
    PcmBuffer buffer(file.processingFormat(), 4096);
    std::vector<std::vector<float>> out(file.processingFormat().channelCount());
    for (;;) {
        file.read(buffer);
        if (buffer.frameLength() == 0) break;
        for (std::uint32_t c = 0; c < out.size(); ++c)
            out[c].insert(out[c].end(), buffer.channel(c), buffer.channel(c) + buffer.frameLength());
    }
    return out;
}

struct Probe {
    QString codec;
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;
};

// What ffprobe reads from the file's first audio stream; none when it can't read it.
inline std::optional<Probe> probe(const QString& path) {
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return std::nullopt;
    const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    const QJsonArray streams = root["streams"].toArray();
    if (streams.isEmpty()) return std::nullopt;
    const QJsonObject s = streams[0].toObject();
    Probe r;
    r.codec = s["codec_name"].toString();
    r.sampleRate = s["sample_rate"].toString().toInt();
    r.channels = s["channels"].toInt();
    r.duration = root["format"].toObject()["duration"].toString().toDouble();
    return r;
}

// The largest normalised cross-correlation of `b` against `a` with `b` delayed by 0 to
// maxLag frames (a chain's latency), over a's first `length` frames: the lag is searched
// coarsely first, then frame by frame around the best.
inline double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t maxLag,
                          std::size_t length = 0) {
    if (length == 0 || length > a.size()) length = a.size();
    std::size_t bestLag = 0;
    double best = -1;
    for (std::size_t lag = 0; lag <= maxLag && lag + length <= b.size(); lag += 16) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < length; i += 4) {
            const double x = a[i], y = b[i + lag];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        if (c > best) best = c, bestLag = lag;
    }
    double fine = 0;
    const std::size_t from = bestLag > 32 ? bestLag - 32 : 0;
    for (std::size_t lag = from; lag <= bestLag + 32 && lag + length <= b.size(); ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const double x = a[i], y = b[i + lag];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0) fine = std::max(fine, ab / std::sqrt(aa * bb));
    }
    return fine;
}

}  // namespace clipfiles
