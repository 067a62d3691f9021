// Figures of the cloning service and its worker process on the worker's test backend:
// worker start, line handling cost, a generation, and how long live blocks take to come back.
// Runs in a temporary data folder; needs /usr/bin/python3 with numpy, espeak-ng and sox.
#include "cloning/VoiceCloner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

template <class T>
QCoro::Task<void> into(QCoro::Task<T> task, bool* done, bool* failed) {
    try {
        co_await std::move(task);
    } catch (...) {
        *failed = true;
    }
    *done = true;
}

template <class T>
bool run(QCoro::Task<T> task, int ms = 60000) {
    bool done = false, failed = false;
    into(std::move(task), &done, &failed);
    return spinUntil([&] { return done; }, ms) && !failed;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + "/mivo-bench-XXXXXX");
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);

    const QString lab = VoiceCloner::labDirectory();
    QDir().mkpath(lab + "/.venv/bin");
    QFile::link("/usr/bin/python3", lab + "/.venv/bin/python");
    QFile marker(lab + "/mivo-test-backend.json");
    marker.open(QIODevice::WriteOnly);
    marker.write("{}");
    marker.close();

    VoiceCloner cloner;
    if (cloner.state() != VoiceCloner::State::ready) {
        std::printf("clone_worker_setup_failed: 1 flag\n");
        return 1;
    }

    // A reference sample: two seconds of a 200 Hz tone.
    const QString reference = home.path() + "/ref.wav";
    {
        QFile f(reference);
        f.open(QIODevice::WriteOnly);
        const int rate = 16000, frames = 2 * rate;
        auto u32 = [&](quint32 v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](quint16 v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF");
        u32(36 + frames * 2);
        f.write("WAVEfmt ");
        u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
        f.write("data");
        u32(frames * 2);
        for (int i = 0; i < frames; ++i)
            u16(static_cast<quint16>(static_cast<qint16>(8000 * std::sin(2 * M_PI * 200 * i / rate))));
    }
    const CloneTarget target{QUuid::createUuid(), "Bench", {{reference, "A tone."}}};

    QElapsedTimer clock;
    clock.start();
    if (!run(cloner.prepare(target))) return 1;
    std::printf("clone_worker_start_and_prepare_ms: %.1f ms\n", clock.nsecsElapsed() / 1e6);

    clock.restart();
    run(cloner.generate("The quick brown fox jumps over the lazy dog.", "Bench", target.samples,
                        CloneModel::fast, 1));
    std::printf("clone_worker_generate_ms: %.1f ms (test backend, %d take)\n",
                clock.nsecsElapsed() / 1e6, int(cloner.takes().size()));

    // Line handling on the main thread.
    {
        const int n = 200000;
        clock.restart();
        for (int i = 0; i < n; ++i) cloner.handleReply(QStringLiteral("{\"status\": \"Loading 42%\"}"));
        std::printf("clone_status_line_us: %.3f us\n", clock.nsecsElapsed() / 1e3 / n);
        clock.restart();
        for (int i = 0; i < n; ++i) cloner.handleReply(QStringLiteral("not json at all"));
        std::printf("clone_garbage_line_us: %.3f us\n", clock.nsecsElapsed() / 1e3 / n);
    }

    // Live blocks: every 40 ms a block of 640 samples; each answer's arrival against the moment
    // its block was complete (block wait excluded, look-ahead included).
    for (const char* profile : {"fastest", "balanced", "clearest"}) {
        std::vector<double> sentAt;  // ms at which input sample k*640 was sent
        std::vector<double> arrivals;
        std::size_t received = 0;
        QElapsedTimer t;
        t.start();
        cloner.onStreamAudio = [&](const std::vector<float>& s) {
            received += s.size();
            arrivals.push_back(t.nsecsElapsed() / 1e6);
        };
        if (!run(cloner.startStream(target, profile))) return 1;
        const std::vector<float> chunk(640, 0.1f);
        int sent = 0;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(40);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (sent >= 125) return;
            sentAt.push_back(t.nsecsElapsed() / 1e6);
            cloner.stream(chunk);
            ++sent;
        });
        timer.start();
        spinUntil([&] { return sent >= 125; }, 20000);
        spinUntil([] { return false; }, 500);
        cloner.stopStream();
        timer.stop();
        // Blocks are equal in size; the answer to block b can leave the worker once its last
        // 40 ms line has been sent.
        const double outPerChunk = 960;
        std::vector<double> lag;
        const std::size_t blocks = arrivals.size();
        const std::size_t perBlock = blocks ? received / blocks : 0;
        const std::size_t chunksPerBlock = std::size_t(std::lround(perBlock / outPerChunk));
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t lastChunk = (b + 1) * chunksPerBlock - 1;
            if (lastChunk < sentAt.size()) lag.push_back(arrivals[b] - sentAt[lastChunk]);
        }
        std::sort(lag.begin(), lag.end());
        const double median = lag.empty() ? -1 : lag[lag.size() / 2];
        const double worst = lag.empty() ? -1 : lag.back();
        std::printf("clone_stream_answer_ms_%s: %.1f ms median, %.1f ms worst over %zu blocks "
                    "(%zu samples out for %d x 640 in)\n",
                    profile, median, worst, lag.size(), received, sent);
    }
    return 0;
}
