// Figures of the cloned-voice library and transcription: loading and saving a large library,
// and how long on-device transcription takes per second of speech.
#include "cloning/CloneLibrary.h"
#include "cloning/Transcriber.h"
#include "platform/audio/AudioFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes 100 voices of 50 samples straight to `library.json`, then times the constructor as the
// load and one rename as the save. The 5000 entries are metadata only; no audio files are made for
// them.
void library(const QString& folder) {
    QList<ClonedVoice> voices;
    for (int v = 0; v < 100; ++v) {
        ClonedVoice voice{QUuid::createUuid(), QString("Voice %1").arg(v), {}};
        for (int s = 0; s < 50; ++s)
            voice.samples.append({QUuid::createUuid(), QString("sample-%1.wav").arg(s),
                                  "The quick brown fox jumps over the lazy dog near the riverbank.", 7.5,
                                  QDateTime::currentDateTimeUtc()});
        voices.append(voice);
    }
    QDir().mkpath(folder);
    QFile file(folder + "/library.json");
    file.open(QIODevice::WriteOnly);
    file.write(*ClonedVoice::encodeList(voices));
    // Closing flushes the buffered bytes, so the load finds the complete file.
    file.close();
    const auto start = Clock::now();
    CloneLibrary lib(folder);
    const double load = secondsSince(start);
    const auto saveStart = Clock::now();
    lib.rename(lib.voices().first(), "Renamed");
    const double save = secondsSince(saveStart);
    std::printf("library_load_100x50_ms %.2f\nlibrary_save_100x50_ms %.2f\nlibrary_file_kb %.0f\n", load * 1e3,
                save * 1e3, QFileInfo(folder + "/library.json").size() / 1024.0);
}

// Times one transcription against the length of its audio. The factor is time taken per second of
// audio, so lower is faster: 2 s for a 10 s file gives 0.20.
void transcription(const QString& path, const char* name) {
    double seconds = 0;
    {
        AudioFile f(path);
        seconds = double(f.length()) / f.processingFormat().sampleRate();
    }
    // The clock starts before the call because a QCoro task begins running as soon as it is
    // created.
    const auto start = Clock::now();
    auto task = Transcriber::transcribe(path);
    // Runs an event loop until the task finishes, which needs the application object made in
    // `main`.
    const auto text = QCoro::waitFor(task);
    const double took = secondsSince(start);
    std::printf("transcribe_%s_audio_s %.2f\ntranscribe_%s_s %.2f\ntranscribe_%s_realtime_factor %.2f\n", name,
                seconds, name, took, name, took / seconds);
    // A missing text prints as empty quotes, after the figures.
    std::printf("# %s: \"%s\"\n", name, qPrintable(text.value_or("")));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    library(dir.path() + "/ClonedVoices");

    QString text;
    for (int i = 0; i < 4; ++i)
        text += "When the sunlight strikes raindrops in the air, they act as a prism and form a rainbow. ";
    QProcess espeak;
    // The arguments go to the program as a list, without a shell, so the spaces in the text need
    // no quoting.
    espeak.start("espeak-ng", {"-v", "en-us", "-w", dir.path() + "/speech.wav", text});
    // If espeak-ng is missing, fails or takes over 60 s, this figure is left out and the run goes
    // on.
    if (espeak.waitForFinished(60000) && espeak.exitCode() == 0) transcription(dir.path() + "/speech.wav", "espeak");
    const QString recording = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
    if (QFileInfo::exists(recording)) transcription(recording, "recording");
    return 0;
}
