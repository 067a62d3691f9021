// Export speed: a 60 s speech-like clip exported to AAC through every shipped voice, on one
// core (the process is pinned to the core it starts on). Prints seconds of clip per second
// of wall time.

#include "engine/ClipRenderer.h"
#include "engine/GuardedAudio.h"
#include "platform/audio/AudioFile.h"
#include "signals/Signals.h"
#include "voices/Voice.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {
constexpr double kRate = 48000;
constexpr double kSeconds = 60;

// Syllables: the vowel under a 4 Hz envelope with short pauses, so the limiter, reverb and
// tracker see speech-like onsets and silences.
void writeClip(const QString& path) {
    auto speech = testsignal::vowel(150, kRate, std::size_t(kRate * kSeconds), {700, 1220, 2600}, 0.5f, true);
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double phase = std::fmod(double(i) / kRate * 4.0, 1.0);
        speech[i] *= float(phase < 0.7 ? std::sin(M_PI * phase / 0.7) : 0.0);
    }
    AudioFile file(path, AudioFileSettings::forFormat(AudioFormat(kRate, 2)));
    PcmBuffer buffer(AudioFormat(kRate, 2), 4096);
    for (std::size_t at = 0; at < speech.size(); at += 4096) {
        const auto n = std::uint32_t(std::min<std::size_t>(4096, speech.size() - at));
        for (std::uint32_t c = 0; c < 2; ++c) std::copy_n(speech.begin() + std::ptrdiff_t(at), n, buffer.channel(c));
        buffer.setFrameLength(n);
        file.write(buffer);
    }
}

void pinToOneCore() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pinToOneCore();
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.caf");
    writeClip(clip);
    QList<std::pair<QString, Voice>> voices;
    for (const Voice& v : Voice::builtIns()) voices.append({v.presetKey.value_or(v.name), v});
    voices.append({QStringLiteral("natural"), Voice::natural()});
    for (const auto& [name, voice] : voices) {
        const auto start = std::chrono::steady_clock::now();
        try {
            guardedAudio([&] { ClipRenderer::render(clip, dir.filePath(name + ".m4a"), voice); });
        } catch (const LocalizedError& e) {
            std::fprintf(stderr, "export through %s failed: %s\n", qPrintable(name), e.what());
            return 1;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("export_realtime_factor_%s: %.1f x\n", qPrintable(name), kSeconds / wall);
    }
    return 0;
}
