// Speed, delay and accuracy of the voice DSP, on a voiced test signal (a glottal pulse train
// through vowel formants, with a slow pitch drift and syllable-like loudness) at 48 kHz
// stereo. Prints one `name: value unit` line per figure.

#include "FormantDSP/ShifterWindow.h"
#include "FormantDSP/mivo_shifter.h"
#include "effects/VoiceChain.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"
#include "signals/Signals.h"
#include "voices/Voice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 512;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Speech-like loudness: syllables of 120 to 300 ms with short pauses between them.
std::vector<float> syllables(std::vector<float> x) {
    uint32_t s = 0x12345678u;
    size_t at = 0;
    while (at < x.size()) {
        s = s * 1664525u + 1013904223u;
        const size_t length = size_t(kRate * (0.12 + 0.18 * double(s >> 8) / double(1u << 24)));
        const size_t pause = size_t(kRate * 0.06);
        for (size_t i = 0; i < length && at + i < x.size(); ++i)
            x[at + i] *= float(std::sin(M_PI * double(i) / double(length)));
        for (size_t i = 0; i < pause && at + length + i < x.size(); ++i) x[at + length + i] = 0;
        at += length + pause;
    }
    return x;
}

struct Run {
    std::vector<float> out;
    double wall = 0;
};

// Runs a mono signal, copied to both channels, through a stereo shifter.
Run shiftStereo(const std::vector<float>& in, float pitch, float formant, ShifterWindow window) {
    mivo_shifter* s = mivoShifterCreate(2, kRate, window);
    Run run;
    run.out.assign(in.size(), 0.0f);
    std::vector<float> right(in.size());
    const auto start = Clock::now();
    for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
        const float* ip[2] = {in.data() + at, in.data() + at};
        float* op[2] = {run.out.data() + at, right.data() + at};
        mivo_shifter_set(s, pitch, formant);
        mivo_shifter_process(s, ip, op, kBlock);
    }
    run.wall = seconds(start);
    mivo_shifter_destroy(s);
    return run;
}

// 1 ms RMS frames.
std::vector<double> loudness(const std::vector<float>& x) {
    const size_t frame = size_t(kRate / 1000);
    std::vector<double> e(x.size() / frame);
    for (size_t i = 0; i < e.size(); ++i) {
        double sum = 0;
        for (size_t k = 0; k < frame; ++k) sum += double(x[i * frame + k]) * x[i * frame + k];
        e[i] = std::sqrt(sum / double(frame));
    }
    return e;
}

// Delay of `out` against `in` in ms: the lag (0 to 250 ms) at which their loudness curves
// correlate best.
double delayMs(const std::vector<float>& in, const std::vector<float>& out) {
    const auto a = loudness(in), b = loudness(out);
    auto centred = [](std::vector<double> v) {
        double mean = 0;
        for (double x : v) mean += x;
        mean /= double(v.size());
        for (double& x : v) x -= mean;
        return v;
    };
    const auto ca = centred(a), cb = centred(b);
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 0; lag <= 250; ++lag) {
        double c = 0;
        for (size_t i = 0; i + size_t(lag) < ca.size(); ++i) c += ca[i] * cb[i + size_t(lag)];
        if (c > bestValue) bestValue = c, best = lag;
    }
    return best;
}

// Mean absolute pitch error in cents of a steady 150 Hz vowel shifted by `pitch` semitones,
// over 100 ms windows after the first half second.
double pitchErrorCents(float pitch, float formant, ShifterWindow window) {
    const auto in = testsignal::vowel(150, kRate, size_t(kRate * 10));
    const auto run = shiftStereo(in, pitch, formant, window);
    const double expected = 150.0 * std::pow(2.0, pitch / 12.0);
    double sum = 0;
    int count = 0;
    const size_t length = size_t(kRate * 0.1);
    for (size_t from = size_t(kRate * 0.5); from + length <= run.out.size(); from += length) {
        const double hz = testsignal::autocorrelationPitch(run.out, from, length, kRate);
        if (hz <= 0) continue;
        sum += std::fabs(testsignal::cents(hz, expected));
        ++count;
    }
    return count ? sum / count : 1e9;
}

void shifterFigures(const char* suffix, ShifterWindow window, const std::vector<float>& speech) {
    // The shift of "Old Lady": +650 cents, formants +3.5 semitones.
    const auto run = shiftStereo(speech, 6.5f, 3.5f, window);
    std::printf("shifter_realtime_factor%s: %.1f x\n", suffix,
                double(speech.size()) / kRate / run.wall);
    std::printf("shifter_latency_ms%s: %.0f ms\n", suffix, delayMs(speech, run.out));
    const auto down = shiftStereo(speech, -4.0f, -0.5f, window);
    std::printf("shifter_latency_ms_down%s: %.0f ms\n", suffix, delayMs(speech, down.out));
    std::printf("shifted_pitch_error_cents%s: %.2f\n", suffix, pitchErrorCents(6.5f, 0, window));
}

// Renders the whole signal offline through a chain of `voice` in the export's 256-frame
// blocks, modulating at the rendered time like the export does; returns seconds of audio per
// second of wall time.
double chainRealtimeFactor(const Voice& voice, const std::vector<float>& speech) {
    const AudioFormat format(kRate, 2);
    RenderEngine engine;
    std::size_t position = 0;
    auto source = std::make_shared<SourceNode>(
        format, [&](bool*, const AudioTimeStamp*, std::uint32_t frames, AudioBufferList* out) {
            for (std::uint32_t f = 0; f < frames; ++f, ++position) {
                const float v = position < speech.size() ? speech[position] : 0.0f;
                for (std::uint32_t c = 0; c < out->numberBuffers; ++c) (*out)[c].data[f] = v;
            }
            return 0;
        });
    engine.attach(source);
    VoiceChain chain(voice, engine, *source, format);
    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, 4096);
    engine.start();
    constexpr std::uint32_t block = 256;
    PcmBuffer buffer(format, block);
    const auto start = Clock::now();
    for (std::size_t done = 0; done < speech.size(); done += block) {
        chain.modulate(double(engine.manualRenderingSampleTime()) / kRate);
        if (engine.renderOffline(block, buffer) != ManualRenderingStatus::success) {
            std::fprintf(stderr, "rendering failed\n");
            return 0;
        }
    }
    const double wall = seconds(start);
    engine.stop();
    return double(speech.size()) / kRate / wall;
}

}  // namespace

int main() {
    const auto speech = syllables(testsignal::vowel(150, kRate, size_t(kRate * 60),
                                                 {700, 1220, 2600}, 0.5f, true));
    const std::vector<std::pair<const char*, Voice>> voices = {
        {"oldLady", Voice::oldLady()},
        {"middleAgedMan", Voice::middleAgedMan()},
        {"natural", Voice::natural()},
    };
    for (const auto& [name, voice] : voices)
        std::printf("chain_realtime_factor_%s: %.1f x\n", name, chainRealtimeFactor(voice, speech));
    shifterFigures("", ShifterWindow::shortWindow, speech);
    shifterFigures("_standard_window", ShifterWindow::standardWindow, speech);
    return 0;
}
