#pragma once

// Real audio on the private sound server for the live-path tests: speech made with espeak-ng
// and resampled with sox, streams played into the test microphone and recorded from sink
// monitors or sources with pacat, and the measures taken of what came out.

#include "signals/Signals.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace liveaudio {

constexpr double kRate = 48000;

inline void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

inline QStringList rawArgs(const QString& device) {
    return {"--device=" + device, "--raw", "--format=float32le", "--channels=1", "--rate=48000",
            "--latency-msec=10"};
}

inline std::vector<float> floats(const QByteArray& b) {
    std::vector<float> v(static_cast<std::size_t>(b.size()) / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), b.constData(), v.size() * sizeof(float));
    return v;
}

// A spoken sentence at 48 kHz mono, peak 0.5; empty when espeak-ng or sox fails.
inline std::vector<float> speech(const QString& text, const QString& voice = "en+f3") {
    QTemporaryDir dir;
    QProcess speak;
    speak.start("espeak-ng", {"-v", voice, "-s", "150", "-w", dir.filePath("s.wav"), text});
    if (!speak.waitForFinished(20000) || speak.exitCode() != 0) return {};
    QProcess convert;
    convert.start("sox", {dir.filePath("s.wav"), "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                          "raw", dir.filePath("s.raw")});
    if (!convert.waitForFinished(20000) || convert.exitCode() != 0) return {};
    QFile f(dir.filePath("s.raw"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    std::vector<float> v = floats(f.readAll());
    float peak = 0;
    for (float x : v) peak = std::max(peak, std::fabs(x));
    if (peak > 0)
        for (float& x : v) x *= 0.5f / peak;
    return v;
}

// Records one source (a sink's monitor or a real source) into memory while events run.
class Recorder {
public:
    explicit Recorder(const QString& source) {
        process_.start("pacat", QStringList{"--record"} + rawArgs(source));
        process_.waitForStarted();
    }
    ~Recorder() { stop(); }
    // Takes what has arrived so far.
    void collect() { bytes_ += process_.readAllStandardOutput(); }
    bool started() {
        collect();
        return !bytes_.isEmpty();
    }
    std::vector<float> stop() {
        if (process_.state() != QProcess::NotRunning) {
            collect();
            process_.terminate();
            process_.waitForFinished(5000);
        }
        collect();
        return floats(bytes_);
    }

private:
    QProcess process_;
    QByteArray bytes_;
};

// Plays samples into a sink with pacat while every recorder collects; returns when played.
inline bool play(const std::vector<float>& samples, const QString& sink, const std::vector<Recorder*>& recorders,
                 int tailMs = 600) {
    QTemporaryDir dir;
    QFile f(dir.filePath("in.raw"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<qint64>(samples.size() * sizeof(float)));
    f.close();
    // Every recorder is running before anything is played.
    QElapsedTimer t;
    t.start();
    for (Recorder* r : recorders) {
        while (!r->started() && t.elapsed() < 5000) pump(5);
    }
    QProcess player;
    player.start("pacat", rawArgs(sink) << f.fileName());
    if (!player.waitForStarted()) return false;
    t.restart();
    while (player.state() != QProcess::NotRunning && t.elapsed() < 60000) {
        for (Recorder* r : recorders) r->collect();
        pump(10);
    }
    t.restart();
    while (t.elapsed() < tailMs) {
        for (Recorder* r : recorders) r->collect();
        pump(10);
    }
    return player.exitCode() == 0;
}

// Median F0 over voiced frames (frames louder than a tenth of the loudest), 0 when none.
inline double medianPitch(const std::vector<float>& x, double minHz = 60, double maxHz = 700) {
    const std::size_t frame = 2048, hop = 1024;
    std::vector<double> energies;
    for (std::size_t at = 0; at + frame <= x.size(); at += hop) {
        double e = 0;
        for (std::size_t i = 0; i < frame; ++i) e += double(x[at + i]) * x[at + i];
        energies.push_back(e);
    }
    if (energies.empty()) return 0;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    std::vector<double> f0;
    for (std::size_t k = 0; k < energies.size(); ++k) {
        if (energies[k] < 0.1 * loudest) continue;
        const double hz = testsignal::autocorrelationPitch(x, k * hop, frame, kRate, minHz, maxHz);
        if (hz > 0) f0.push_back(hz);
    }
    if (f0.size() < 5) return 0;
    std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
    return f0[f0.size() / 2];
}

inline double rmsOf(const std::vector<float>& x) {
    double e = 0;
    for (float v : x) e += double(v) * v;
    return x.empty() ? 0 : std::sqrt(e / double(x.size()));
}

inline double semitones(double from, double to) { return 12.0 * std::log2(to / from); }

// Normalised correlation of `signal` with `recording` from `lag` on.
inline double correlation(const std::vector<float>& signal, const std::vector<float>& recording, std::size_t lag,
                          std::size_t step = 1) {
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < signal.size() && lag + i < recording.size(); i += step) {
        sxy += double(signal[i]) * recording[lag + i];
        sxx += double(signal[i]) * signal[i];
        syy += double(recording[lag + i]) * recording[lag + i];
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

// The lag of the recording that best matches the signal, with its correlation: a coarse
// search on every eighth sample, then a fine one around the best lag.
inline std::pair<std::size_t, double> align(const std::vector<float>& signal, const std::vector<float>& recording) {
    if (recording.size() <= signal.size() / 2) return {0, 0};
    std::size_t best = 0;
    double bestC = -2;
    const std::size_t last = recording.size() > signal.size() / 2 ? recording.size() - signal.size() / 2 : 0;
    for (std::size_t lag = 0; lag <= last; lag += 8) {
        const double c = correlation(signal, recording, lag, 4);
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    const std::size_t from = best > 16 ? best - 16 : 0;
    for (std::size_t lag = from; lag <= best + 16; ++lag) {
        const double c = correlation(signal, recording, lag);
        if (c > bestC || lag == from) {
            if (c > bestC) best = lag;
            bestC = std::max(bestC, c);
        }
    }
    return {best, correlation(signal, recording, best)};
}

// How well the recording keeps the signal, robust to a slip of the stream's timing on a busy
// machine: the signal's sounding quarter seconds are each aligned on their own (near the
// whole signal's lag) and the median of their correlations is returned.
inline double keptCorrelation(const std::vector<float>& signal, const std::vector<float>& recording) {
    const auto [lag, whole] = align(signal, recording);
    if (whole <= 0) return whole;
    const std::size_t piece = std::size_t(0.25 * kRate), reach = std::size_t(0.05 * kRate);
    const double level = 0.1 * rmsOf(signal);
    std::vector<double> kept;
    for (std::size_t at = 0; at + piece <= signal.size(); at += piece) {
        const std::vector<float> part(signal.begin() + long(at), signal.begin() + long(at + piece));
        if (rmsOf(part) < level) continue;
        double best = -1;
        const std::size_t centre = lag + at;
        for (std::size_t l = centre > reach ? centre - reach : 0; l <= centre + reach; l += 2)
            best = std::max(best, correlation(part, recording, l, 2));
        kept.push_back(best);
    }
    if (kept.empty()) return 0;
    std::nth_element(kept.begin(), kept.begin() + long(kept.size() / 2), kept.end());
    return kept[kept.size() / 2];
}

// The longest run of (near) zero samples inside [from, to).
inline std::size_t longestSilence(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t run = 0, longest = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        run = std::fabs(x[i]) < 1e-5f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// First and last sample above `level`; none when nothing is.
inline std::optional<std::pair<std::size_t, std::size_t>> audibleSpan(const std::vector<float>& x, float level) {
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > level) {
            if (!first) first = i;
            last = i;
        }
    }
    if (!first) return std::nullopt;
    return std::pair{*first, *last};
}


}  // namespace liveaudio
