// End-to-end latency, CPU and xruns of Talk Live on the private sound server: impulses
// played into the test microphone travel through the engine's whole live path (microphone
// unit, ring buffer, voice chain, realtime rendering pulled by the output unit) into the test
// speakers. Both ends are recorded from the sinks' monitors on one clock, so a figure is the
// time from an impulse reaching the microphone to it leaving the speakers. For comparison
// the same is measured through the bare units (microphone straight to the output), and the
// shifter's and the limiter's own delays are measured offline.
//
//   eval "$(scripts/sound-server start)"; build/bin/bench_live
#include "devices/DeviceOutput.h"
#include "devices/MicCapture.h"
#include "engine/VoiceEngine.h"
#include "FormantDSP/mivo_shifter.h"
#include "platform/audio/PeakLimiter.h"
#include "platform/core/LocalizedError.h"
#include "platform/hal/PulseAudioHardware.h"
#include "platform/hal/PulseConnection.h"

#include "ImpulseProbe.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The engine's units, for the xrun count.
struct VoiceEngineTesting {
    static std::uint64_t xruns(const VoiceEngine& e) {
        std::uint64_t n = 0;
        if (e.live_.mic && e.live_.mic->unit) n += e.live_.mic->unit->xruns();
        if (e.live_.output && e.live_.output->unit) n += e.live_.output->unit->xruns();
        if (e.live_.monitor && e.live_.monitor->unit) n += e.live_.monitor->unit->xruns();
        return n;
    }
};

namespace {

constexpr double kRate = 48000;
constexpr int kImpulseEvery = 12000;  // 250 ms
constexpr int kImpulseLength = 48;
constexpr float kInThreshold = 0.25f;
constexpr float kOutThreshold = 0.08f;

// CPU seconds of the measuring thread (the probe's connection), which is not the engine's.
double probeCpuSeconds() {
    const QDir tasks("/proc/self/task");
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "bench-probe") continue;
        QFile stat(tasks.filePath(tid + "/stat"));
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray line = stat.readAll();
        // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) return 0;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

// CPU seconds of the whole process except the measuring thread.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double all =
        double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return all - probeCpuSeconds();
}

// Runs the event loop for a while (the engine's timers and hand-overs need it).
// An event loop that sleeps while nothing happens, as the application's does, so that the
// figure is the engine's CPU and not a polling loop's.
void pump(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// Median delay in ms from each impulse at the microphone to the next onset at the speakers.
std::optional<double> medianDelay(const std::vector<double>& in, const std::vector<double>& out, std::size_t* count) {
    std::vector<double> delays;
    for (double o : out) {
        auto it = std::upper_bound(in.begin(), in.end(), o);
        if (it == in.begin()) continue;
        const double d = o - *std::prev(it);
        if (d >= 0 && d < kImpulseEvery / kRate) delays.push_back(d * 1000.0);
    }
    *count = delays.size();
    if (delays.size() < 10) return std::nullopt;
    std::sort(delays.begin(), delays.end());
    return delays[delays.size() / 2];
}

// The shifter's delay for a shift: the lag of an impulse's peak, in ms.
double shifterDelayMs(float pitchSemitones, float formantSemitones) {
    mivo_shifter* s = mivo_shifter_create(2, kRate);
    if (!s) return -1;
    mivo_shifter_set(s, pitchSemitones, formantSemitones);
    const int block = 480, total = int(kRate);
    std::vector<float> l(total, 0), r(total, 0);
    l[block * 10] = r[block * 10] = 1;
    for (int at = 0; at < total; at += block) {
        float* in[2] = {l.data() + at, r.data() + at};
        mivo_shifter_process(s, in, in, block);
    }
    mivo_shifter_destroy(s);
    int peak = 0;
    for (int i = 0; i < total; ++i)
        if (std::fabs(l[i]) > std::fabs(l[peak])) peak = i;
    return (peak - block * 10) / kRate * 1000.0;
}

double limiterDelayMs() {
    PeakLimiter limiter;
    limiter.prepare(kRate, 2);
    return limiter.latencyFrames() / kRate * 1000.0;
}

QString slug(const QString& name) {
    QString s;
    for (QChar c : name.toLower()) s += c.isLetterOrNumber() ? c : QChar('_');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set: eval \"$(scripts/sound-server start)\" first\n");
        return 2;
    }
    // Settings of a home of its own: the benchmark never touches the user's.
    QTemporaryDir home(QDir::tempPath() + "/mivo-bench-home-XXXXXX");
    const QByteArray h = home.path().toUtf8();
    setenv("HOME", h.constData(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
    QCoreApplication app(argc, argv);
    app.setApplicationName("MivoAudio");

    auto hw = std::make_shared<hal::PulseAudioHardware>();
    hal::AudioHardware::setShared(hw);
    const auto mic = deviceWithUID(*hw, "mivo_test_mic_feed");
    const auto speakers = deviceWithUID(*hw, "mivo_test_speakers");
    if (!mic || !speakers) {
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

    auto measure = [&](double seconds) -> std::optional<double> {
        pump(0.6);
        atMic.clear();
        atSpeakers.clear();
        pump(seconds);
        std::size_t count = 0;
        const auto median = medianDelay(atMic.take(), atSpeakers.take(), &count);
        if (!median) std::fprintf(stderr, "only %zu impulses came through\n", count);
        return median;
    };

    // The bare units: microphone unit, ring buffer, output unit.
    auto measureLoopback = [&]() -> std::optional<double> {
        std::unique_ptr<MicCapture> capture;
        std::unique_ptr<DeviceOutput> output;
        try {
            capture = std::make_unique<MicCapture>(*mic);
            auto bridge = capture->bridge;
            output = std::make_unique<DeviceOutput>(*speakers, DeviceOutput::format(*speakers),
                                                    [bridge](std::uint32_t frames, IOBufferList* list) {
                                                        bridge->read(*list, frames);
                                                        return 0;
                                                    });
            MicCapture::check(capture->unit->start(), "start the microphone");
            DeviceOutput::check(output->unit->start(), "start the output");
        } catch (const LocalizedError& e) {
            std::fprintf(stderr, "%s\n", e.localizedDescription().toUtf8().constData());
            return std::nullopt;
        }
        atSpeakers.threshold = kInThreshold;
        const auto median = measure(4);
        atSpeakers.threshold = kOutThreshold;
        return median;
    };
    // Measured before and after the engine runs; the lower figure counts, so that the live
    // path's own share is not understated.
    std::optional<double> loopback = measureLoopback();
    const double limiter = limiterDelayMs();
    std::printf("limiter_delay_ms: %.1f\n", limiter);

    int failures = 0;
    struct Figure {
        QByteArray name;
        double latency, shifter;
    };
    std::vector<Figure> figures;
    {
        VoiceEngine engine;
        engine.setInputUID(QString("mivo_test_mic_feed"));
        engine.setOutputUID(QString("mivo_test_speakers"));
        engine.toggleLive();
        pump(0.5);
        if (!engine.liveOutEngine()) {
            std::fprintf(stderr, "Live did not start: %s\n", engine.errorMessage().value_or("").toUtf8().constData());
            return 1;
        }
        struct Run {
            QString name;
            Voice voice;
            bool natural;
            double cpu = 0;
        };
        std::vector<Run> runs{{"natural", Voice::natural(), true}};
        for (const Voice& v : Voice::builtIns()) runs.push_back({slug(v.name), v, false});
        for (Run& run : runs) {
            engine.setBypass(run.natural);
            if (!run.natural) engine.setVoice(run.voice);
            const auto latency = measure(4);
            if (!latency) {
                ++failures;
                continue;
            }
            // The shifter's delay at the voice's own shift (an automatic target pitch has no
            // fixed shift; its pitch setting stands in).
            figures.push_back({run.name.toUtf8(), *latency, shifterDelayMs(run.voice.pitch / 100.0f, run.voice.formant)});
        }
        // CPU and xruns are measured with the probe's streams gone: their 5 ms fragments make
        // the test devices hand the microphone its audio in slivers, waking its thread
        // thousands of times a second, which a microphone delivering at the unit's own
        // fragment size never does. Each voice for 5 s finds the slowest; that one runs for
        // 30 s: CPU over the first 20 s, xruns over all 30.
        release(probe, {&atMic.stream, &atSpeakers.stream, &injector.stream});
        auto cpuPercent = [](double seconds) {
            const double wall0 = nowSeconds(), cpu0 = cpuSeconds();
            pump(seconds);
            return (cpuSeconds() - cpu0) / (nowSeconds() - wall0) * 100.0;
        };
        for (Run& run : runs) {
            engine.setBypass(run.natural);
            if (!run.natural) engine.setVoice(run.voice);
            pump(0.5);
            run.cpu = cpuPercent(5);
            std::printf("live_cpu_percent_5s_%s: %.1f\n", run.name.toUtf8().constData(), run.cpu);
        }
        const Run& slowest = *std::max_element(runs.begin(), runs.end(),
                                               [](const Run& a, const Run& b) { return a.cpu < b.cpu; });
        engine.setBypass(slowest.natural);
        if (!slowest.natural) engine.setVoice(slowest.voice);
        pump(0.5);
        const std::uint64_t xruns0 = VoiceEngineTesting::xruns(engine);
        const double cpu = cpuPercent(20);
        pump(10);
        const std::uint64_t xruns = VoiceEngineTesting::xruns(engine) - xruns0;
        std::printf("live_cpu_percent_%s: %.1f\n", slowest.name.toUtf8().constData(), cpu);
        std::printf("live_xruns: %llu\n", static_cast<unsigned long long>(xruns));
        engine.toggleLive();
        listen(probe, atMic, atSpeakers);
        startImpulses(probe, injector);
    }
    if (const auto after = measureLoopback(); after && (!loopback || *after < *loopback)) loopback = after;
    if (loopback) std::printf("loopback_latency_ms: %.1f\n", *loopback);
    for (const Figure& f : figures) {
        std::printf("live_latency_ms_%s: %.1f\n", f.name.constData(), f.latency);
        std::printf("shifter_delay_ms_%s: %.1f\n", f.name.constData(), f.shifter);
        if (loopback) {
            const double sum = *loopback + f.shifter + limiter;
            std::printf("sum_of_delays_ms_%s: %.1f\n", f.name.constData(), sum);
            std::printf("live_added_ms_%s: %.1f\n", f.name.constData(), f.latency - sum);
        }
    }
    release(probe, {&atMic.stream, &atSpeakers.stream, &injector.stream});
    hal::AudioHardware::setShared(nullptr);
    return failures == 0 ? 0 : 1;
}
