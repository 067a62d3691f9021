// Delay of Live through a cloned voice on the private sound server, with the worker on its
// test backend: impulses played into the test microphone travel through the cloned-voice path
// (microphone, collector, 0.04 s send timer, 16 kHz stream to the worker, its 24 kHz answer,
// the cushioned output queue) into the test speakers. Both ends are recorded from the sinks'
// monitors on one clock. Figures: the delay for each latency profile and for Natural voice,
// the program's own share (the total minus the worker's block and look-ahead), and the
// change of the delay over 60 s.
//
//   eval "$(scripts/sound-server start)"; build/bin/bench_clone_live
//   MIVO_BENCH_TRACE=1 build/bin/bench_clone_live   # also each delay of the 60 s, on stderr
#include "cloning/CloneLatency.h"
#include "cloning/VoiceCloner.h"
#include "engine/VoiceEngine.h"
#include "platform/audio/AudioFile.h"
#include "platform/hal/PulseAudioHardware.h"
#include "platform/hal/PulseConnection.h"

#include "ImpulseProbe.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr int kImpulseEvery = 48000;  // 1 s, longer than any profile's delay
constexpr int kImpulseLength = 48;
constexpr float kInThreshold = 0.25f;
constexpr float kOutThreshold = 0.08f;

// The test backend's blocks and look-aheads: the worker's own share of the delay.
struct Profile {
    CloneLatency latency;
    double shown;   // the delay the picker shows
    double worker;  // block + look-ahead
};

void pump(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const double end = nowSeconds() + seconds;
    while (!done()) {
        if (nowSeconds() > end) return false;
        pump(0.02);
    }
    return true;
}

// Each impulse at the microphone with the delay to the next onset at the speakers, in s.
std::vector<std::pair<double, double>> delays(const std::vector<double>& in, const std::vector<double>& out) {
    std::vector<std::pair<double, double>> found;
    for (double o : out) {
        auto it = std::upper_bound(in.begin(), in.end(), o);
        if (it == in.begin()) continue;
        const double d = o - *std::prev(it);
        if (d >= 0 && d < 0.9 * kImpulseEvery / kRate) found.push_back({*std::prev(it), d});
    }
    return found;
}

std::optional<double> median(std::vector<std::pair<double, double>> found) {
    if (found.size() < 5) return std::nullopt;
    std::vector<double> d;
    for (auto& f : found) d.push_back(f.second);
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

void writeSample(const QString& path, double seconds) {
    AudioFileSettings settings;
    settings.sampleRate = kRate;
    settings.channelCount = 1;
    settings.isFloat = false;
    settings.bitDepth = 16;
    AudioFile file(path, settings);
    const auto n = static_cast<std::uint32_t>(seconds * kRate);
    PcmBuffer buffer(AudioFormat(kRate, 1), n);
    for (std::uint32_t i = 0; i < n; ++i) buffer.channel(0)[i] = 0.3f * float(std::sin(2 * M_PI * 180 * i / kRate));
    buffer.setFrameLength(n);
    file.write(buffer);
    file.close();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set: eval \"$(scripts/sound-server start)\" first\n");
        return 2;
    }
    // A home of its own, with the worker's test backend in its lab folder.
    QTemporaryDir home(QDir::tempPath() + "/mivo-bench-home-XXXXXX");
    const QByteArray h = home.path().toUtf8();
    setenv("HOME", h.constData(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
    setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
    QCoreApplication app(argc, argv);
    app.setApplicationName("MivoAudio");

    const QString python = VoiceCloner::interpreterPath();
    QDir().mkpath(QFileInfo(python).absolutePath());
    if (!QFile::link("/usr/bin/python3", python)) {
        std::fprintf(stderr, "cannot link the lab's interpreter\n");
        return 2;
    }
    QFile marker(QDir(VoiceCloner::labDirectory()).filePath("mivo-test-backend.json"));
    if (!marker.open(QIODevice::WriteOnly) || marker.write("{}") != 2) return 2;
    marker.close();
    const QString samplePath = home.filePath("sample.wav");
    writeSample(samplePath, 6);

    auto hw = std::make_shared<hal::PulseAudioHardware>();
    hal::AudioHardware::setShared(hw);
    if (!deviceWithUID(*hw, "mivo_test_mic_feed") || !deviceWithUID(*hw, "mivo_test_speakers")) {
        std::fprintf(stderr, "the private sound server's test devices are missing\n");
        return 2;
    }

    hal::PulseConnection probe(std::nullopt, "bench-probe");
    if (probe.connect(std::chrono::seconds(3)) != 0) {
        std::fprintf(stderr, "cannot connect to the sound server\n");
        return 2;
    }
    Recorder atMic, atSpeakers;
    atSpeakers.threshold = kOutThreshold;
    Injector injector;
    injector.every = kImpulseEvery;
    injector.length = kImpulseLength;
    listen(probe, atMic, atSpeakers);
    startImpulses(probe, injector);

    auto collect = [&](double seconds) {
        pump(0.6);
        atMic.clear();
        atSpeakers.clear();
        pump(seconds);
        return delays(atMic.take(), atSpeakers.take());
    };

    int failures = 0;
    {
        VoiceCloner cloner;
        VoiceEngine engine;
        engine.setInputUID(QString("mivo_test_mic_feed"));
        engine.setOutputUID(QString("mivo_test_speakers"));
        engine.setCloner(&cloner);
        engine.setClone(CloneTarget{QUuid::createUuid(), "Bench", {{samplePath, "a steady vowel"}}});
        auto streaming = [&] { return engine.isLive() && engine.liveRuns() && !engine.isStreamStarting(); };
        engine.toggleLive();
        if (!pumpUntil([&] { return streaming() || !engine.isLive(); }, 30) || !engine.isLive()) {
            std::fprintf(stderr, "Live did not start: %s\n", engine.errorMessage().value_or("").toUtf8().constData());
            return 1;
        }
        const Profile profiles[] = {
            {CloneLatency::fastest, 0.3, 0.12 + 0.06},
            {CloneLatency::balanced, 0.4, 0.16 + 0.12},
            {CloneLatency::clearest, 0.6, 0.24 + 0.24},
        };
        double worstAppShare = 0;
        for (const Profile& p : profiles) {
            engine.setCloneLatency(p.latency);
            if (!pumpUntil(streaming, 30)) {
                std::fprintf(stderr, "the %s stream did not start\n", p.latency.rawValue().toUtf8().constData());
                ++failures;
                continue;
            }
            const auto d = median(collect(10));
            if (!d) {
                std::fprintf(stderr, "too few impulses came through with %s\n", p.latency.rawValue().toUtf8().constData());
                ++failures;
                continue;
            }
            std::printf("clone_live_delay_s_%s: %.3f\n", p.latency.rawValue().toUtf8().constData(), *d);
            std::printf("clone_live_shown_delay_s_%s: %.1f\n", p.latency.rawValue().toUtf8().constData(), p.shown);
            worstAppShare = std::max(worstAppShare, *d - p.worker);
            std::fflush(stdout);
        }
        std::printf("clone_live_app_delay_s: %.3f\n", worstAppShare);

        engine.setBypass(true);
        if (const auto d = median(collect(10))) std::printf("clone_live_delay_s_natural: %.3f\n", *d);
        else ++failures;
        engine.setBypass(false);

        // 60 s on the balanced profile: the slope of the delay over time.
        engine.setCloneLatency(CloneLatency::balanced);
        if (pumpUntil(streaming, 30)) {
            const auto found = collect(60);
            if (std::getenv("MIVO_BENCH_TRACE")) {
                for (auto [t, d] : found) std::fprintf(stderr, "%.2f %.4f\n", t, d);
            }
            if (found.size() >= 20) {
                double st = 0, sd = 0, stt = 0, std_ = 0;
                const double n = double(found.size());
                for (auto [t, d] : found) {
                    st += t;
                    sd += d;
                    stt += t * t;
                    std_ += t * d;
                }
                const double slope = (n * std_ - st * sd) / (n * stt - st * st);  // s per s
                std::printf("clone_live_drift_ms_per_min: %.2f\n", slope * 1000.0 * 60.0);
            } else {
                std::fprintf(stderr, "too few impulses over 60 s\n");
                ++failures;
            }
        } else {
            ++failures;
        }
        engine.toggleLive();
    }
    release(probe, {&atMic.stream, &atSpeakers.stream, &injector.stream});
    hal::AudioHardware::setShared(nullptr);
    return failures == 0 ? 0 : 1;
}
