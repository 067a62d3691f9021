// Live through a cloned voice on the private sound server: speech played into the test
// microphone goes to the real worker process on its test backend and what it answers comes
// out of the speakers; Natural voice, the 5-second rule, stream starts that answer late, a
// worker that dies and a worker that answers garbage.
#include "LiveAudio.h"

#include "TestHome.h"
#include "cloning/ClonerHarness.h"
#include "cloning/VoiceCloner.h"
#include "devices/server/SoundServer.h"
#include "engine/VoiceEngineTesting.h"
#include "platform/audio/AudioFile.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>

using namespace liveaudio;

namespace {

const QString kMicFeed = "mivo_test_mic_feed";
const QString kSpeakers = "mivo_test_speakers";

UserDefaults& defaults() { return UserDefaults::standard(); }

// Writes mono 16-bit integer samples. The buffer is created with a capacity only, so its frame
// length must be set before the write. Closing finishes the file before anything else reads it.
void writeWav(const QString& path, const std::vector<float>& samples, double rate) {
    AudioFileSettings settings;
    settings.sampleRate = rate;
    settings.channelCount = 1;
    settings.isFloat = false;
    settings.bitDepth = 16;
    AudioFile file(path, settings);
    PcmBuffer buffer(AudioFormat(rate, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    file.write(buffer);
    file.close();
}

// A stream_out line of the worker's protocol carrying `samples`.
QString streamOut(const std::vector<float>& samples) {
    // Each sample becomes four little-endian bytes whatever the host's byte order, and the bytes
    // travel as base64 in a compact one-line object. A single 1.0 is 00 00 80 3F, which encodes to
    // "AACAPw==".
    QByteArray bytes(static_cast<qsizetype>(samples.size() * 4), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        quint32 bits;
        // Copying the bytes reads the float's bit pattern without breaking the aliasing rules.
        std::memcpy(&bits, &samples[i], 4);
        qToLittleEndian(bits, bytes.data() + 4 * i);
    }
    return QString::fromLatin1(QJsonDocument(QJsonObject{{"stream_out", QString::fromLatin1(bytes.toBase64())}})
                                   .toJson(QJsonDocument::Compact));
}

}  // namespace

// Holds one cloner and one engine at a time. A test builds a target with voice(), hands it to
// make(), and then switches Live on, mostly through startStreaming(). Speech is measured with
// speak(), which compares what the speakers gave with the sentence played in.
class CloneLiveServerTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        TestHome::resetDefaults();
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        defaults().setString("inputDeviceUID", kMicFeed);
        defaults().setString("outputDeviceUID", kSpeakers);
        clonertest::installInterpreter();
        useBackend();
    }
    void TearDown() override {
        // The engine holds a plain pointer to the cloner, so it is destroyed first.
        engine.reset();
        cloner.reset();
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SoundServer::TearDown();
    }

    // The pid file is added to whatever knobs a test passes, so calling this again to set a delay
    // doesn't lose it.
    void useBackend(QJsonObject knobs = {}) {
        knobs.insert("pid_file", pidFile());
        clonertest::useTestBackend(knobs);
    }
    // Tests take the existence of this file as the sign that a worker runs. A test that needs a
    // new worker therefore removes the old file first.
    QString pidFile() const { return dir.filePath("worker.pid"); }

    // A cloned voice whose samples hold `seconds` of a voiced sound each.
    CloneTarget voice(std::vector<double> seconds, const QString& name = "Ann") {
        CloneTarget t{QUuid::createUuid(), name, {}};
        for (double s : seconds) {
            // The counter runs on across calls, so a later voice() in the same test never
            // overwrites an earlier sample.
            const QString path = dir.filePath(QString("sample-%1.wav").arg(++samples_));
            // The length in frames is seconds times 44100, so 3 s gives 132300.
            writeWav(path, testsignal::vowel(180, 44100, std::size_t(s * 44100)), 44100);
            t.samples << CloneTarget::Sample{path, "words"};
        }
        return t;
    }

    // Replaces both members, so a reference returned earlier no longer refers to a living engine.
    // The new cloner also starts its stream count again from 0, which the checks on streamToken
    // rely on.
    VoiceEngine& make(const CloneTarget& target) {
        cloner = std::make_unique<VoiceCloner>();
        engine = std::make_unique<VoiceEngine>();
        engine->setCloner(cloner.get());
        engine->setClone(target);
        return *engine;
    }

    // All three are needed: Live can be on while the worker is still starting the stream, or while
    // no stream is open.
    bool streaming() const {
        return engine->isLive() && VoiceEngineTesting::streaming(*engine) && !engine->isStreamStarting();
    }
    // Switches Live on and waits until the worker streams.
    void startStreaming() {
        engine->toggleLive();
        // Live switching itself off also ends the wait, so a refused start fails at once with the
        // engine's message instead of after 20 s.
        ASSERT_TRUE(waitFor([&] { return streaming() || !engine->isLive(); }, 20000));
        ASSERT_TRUE(streaming()) << engine->errorMessage().value_or("no message").toStdString();
        pump(300);
    }

    const std::vector<float>& sentence() {
        static const std::vector<float> s = speech("We were away a year ago, and now we are home again.");
        return s;
    }

    // Plays the sentence into the microphone; what the speakers gave. A loaded machine can
    // make the test's own streams glitch, so the sentence is played up to three times and the
    // recording that kept it best is returned.
    std::vector<float> speak() {
        std::vector<float> best;
        // Lower than the -1 at which a correlation ends, so the first recording is kept even if it
        // is poor.
        double kept = -2;
        // The loop stops above 0.8, the same bar the tests apply to the result. Later attempts are
        // spent only on recordings that would fail it.
        for (int attempt = 0; attempt < 3 && kept <= 0.8; ++attempt) {
            Recorder speakers(kSpeakers + ".monitor");
            EXPECT_TRUE(play(sentence(), kMicFeed, {&speakers}, 1000));
            std::vector<float> heard = speakers.stop();
            if (const double k = keptCorrelation(sentence(), heard); k > kept) {
                kept = k;
                best = std::move(heard);
            }
        }
        return best;
    }

    QTemporaryDir dir;
    int samples_ = 0;
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<VoiceEngine> engine;
};

TEST_F(CloneLiveServerTest, SpeechGoesThroughTheWorkerAndNaturalVoiceBypassesIt) {
    ASSERT_FALSE(sentence().empty());
    VoiceEngine& e = make(voice({3, 3}));
    ASSERT_EQ(cloner->state(), VoiceCloner::State::ready);
    startStreaming();
    ASSERT_TRUE(VoiceEngineTesting::cloneQueue(e));
    EXPECT_EQ(e.liveRecordingFormat()->channelCount(), 1u);

    // The output stream asks for small buffers, or every profile would be late by far more
    // than it shows.
    const QString inputs = pactl({"list", "sink-inputs"});
    // Takes the number from text such as "Buffer Latency: 20000 usec", in the first stream listed.
    const QRegularExpression latency(R"(Buffer Latency: (\d+) usec)");
    auto match = latency.match(inputs);
    ASSERT_TRUE(match.hasMatch()) << inputs.toStdString();
    EXPECT_LT(match.captured(1).toLongLong(), 60'000) << "microseconds buffered by the output";

    // A 10 kHz tone: the worker hears 16 kHz audio, so only the microphone itself carries it.
    const std::vector<float> high = testsignal::sine(10000, kRate, std::size_t(kRate), 0.3f);
    // Audio sampled at 16 kHz holds nothing above 8 kHz, so the tone can't survive the worker. Its
    // level at the source is 0.3 / √2, about 0.21, which puts the bar of 0.1 for the microphone
    // near half of that and the bar of 0.01 for the worker near a twentieth.
    auto highLevel = [&] {
        Recorder speakers(kSpeakers + ".monitor");
        EXPECT_TRUE(play(high, kMicFeed, {&speakers}, 500));
        return rmsOf(speakers.stop());
    };

    const std::vector<float> cloned = speak();
    // The lag is counted in samples. Block and delay together make 0.16 + 0.12 = 0.28 s, just over
    // the 0.25 s required below.
    const std::size_t clonedLag = align(sentence(), cloned).first;
    EXPECT_GT(keptCorrelation(sentence(), cloned), 0.8) << "the worker's answer is the speech, band-limited";
    // The worker answers in blocks of 0.16 s, 0.12 s behind (the balanced profile).
    EXPECT_GT(clonedLag, std::size_t(0.25 * kRate)) << clonedLag;
    EXPECT_LT(highLevel(), 0.01) << "through the worker";

    // Holding the pointer keeps the old queue alive, so a new queue could not appear at the same
    // address and pass for it.
    const auto queue = VoiceEngineTesting::cloneQueue(e);
    e.setBypass(true);
    EXPECT_EQ(VoiceEngineTesting::cloneQueue(e), queue) << "Natural voice switches without a rebuild";
    EXPECT_DOUBLE_EQ(queue->cushionSeconds(), 0.02);
    const std::vector<float> natural = speak();
    const std::size_t naturalLag = align(sentence(), natural).first;
    EXPECT_GT(keptCorrelation(sentence(), natural), 0.8) << "the microphone itself";
    // Bypassed speech must arrive at least 0.1 s earlier than cloned speech. The two lags are
    // compared with each other, so delay common to both paths drops out.
    EXPECT_LT(naturalLag + std::size_t(0.1 * kRate), clonedLag) << "the short cushion, no worker";
    EXPECT_GT(highLevel(), 0.1) << "the microphone itself, not the worker";
    EXPECT_TRUE(streaming()) << "the worker's stream stays open";

    // The stream was never closed, so the worker's sound returns without another start.
    e.setBypass(false);
    EXPECT_DOUBLE_EQ(queue->cushionSeconds(), 0.08);
    const std::vector<float> back = speak();
    EXPECT_GT(keptCorrelation(sentence(), back), 0.8);
    EXPECT_GT(align(sentence(), back).first, std::size_t(0.25 * kRate));
    EXPECT_LT(highLevel(), 0.01) << "through the worker again";

    e.toggleLive();
    EXPECT_FALSE(e.liveRuns());
    EXPECT_FALSE(e.isStreamStarting());
}

TEST_F(CloneLiveServerTest, TooFewSecondsOfSamplesSwitchLiveOffWithTheMessage) {
    struct Case {
        const char* what;
        std::vector<double> seconds;
        bool removeOne;
    } cases[] = {
        {"4.9 s", {2.9, 2.0}, false},
        {"a sample missing on disk counts nothing", {3, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloneTarget target = voice(c.seconds, "Bo");
        // Removed after the target was built, so the target goes on listing a file that no longer
        // exists.
        if (c.removeOne) QFile::remove(target.samples[0].url);
        VoiceEngine& e = make(target);
        e.toggleLive();
        ASSERT_TRUE(waitFor([&] { return !e.isLive(); }, 5000));
        EXPECT_EQ(e.errorMessage(), "Add at least 5 seconds of samples to Bo (Record Sample on its page) before "
                                    "using it live.");
        EXPECT_FALSE(e.liveRuns());
        EXPECT_FALSE(e.isStreamStarting());
        // The token counts the stream starts asked of this cloner, so 0 means that the engine
        // refused before reaching the worker.
        EXPECT_EQ(cloner->streamToken(), 0u) << "no stream was asked for";
    }
}

TEST_F(CloneLiveServerTest, AStreamStartThatAnswersLateLeavesOneRunningStream) {
    // The worker takes 1.5 s to start each stream.
    useBackend(QJsonObject{{"delays", QJsonObject{{"stream_start", 1.5}}}});
    // Both cases replace a start that is still pending, one by switching Live and one by a
    // rebuild, so two starts are asked for in each.
    struct Case {
        const char* what;
        std::function<void(VoiceEngine&)> duringStart;
        std::uint64_t starts;  // stream starts asked of the worker
    } cases[] = {
        {"Live off and on",
         [](VoiceEngine& e) {
             e.toggleLive();
             EXPECT_FALSE(VoiceEngineTesting::streaming(e));
             e.toggleLive();
         },
         2},
        {"the profile changes, so the path is rebuilt", [](VoiceEngine& e) { e.setCloneLatency(CloneLatency::fastest); },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by the case before would end the wait below before this case's worker runs.
        QFile::remove(pidFile());
        VoiceEngine& e = make(voice({6}));
        // Set explicitly so that the change to fastest in the second case is a real change.
        e.setCloneLatency(CloneLatency::balanced);
        e.toggleLive();
        ASSERT_TRUE(e.isStreamStarting());
        // The worker runs, so the first start is with it from here on.
        ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile()); }, 10000));
        pump(300);
        c.duringStart(e);
        ASSERT_TRUE(e.isLive());
        // The first start answers after 1.5 s; the second start is still pending then.
        pump(1700);
        // About 2.0 s (300 + 1700 ms) have passed since the first start reached the worker. Its
        // answer came at about 1.5 s, and the second start, served after it, is due near 3.0 s.
        // Taking the old answer for the new one would show here as a stream that is already open.
        EXPECT_TRUE(e.isStreamStarting()) << "an old answer leaves the newer start pending";
        EXPECT_FALSE(VoiceEngineTesting::streaming(e));
        ASSERT_TRUE(waitFor([&] { return streaming(); }, 20000)) << e.errorMessage().value_or("").toStdString();
        // Equal to the number of starts the case expects, so a retry that nobody asked for would
        // be noticed.
        EXPECT_EQ(cloner->streamToken(), c.starts);
        pump(500);
        EXPECT_TRUE(streaming());
        EXPECT_EQ(cloner->streamToken(), c.starts) << "no further start";
        EXPECT_GT(keptCorrelation(sentence(), speak()), 0.8) << "audio comes out";
        e.toggleLive();
        engine.reset();
    }
}

TEST_F(CloneLiveServerTest, AWorkerKilledWhileStreamingTurnsLiveOffWithAMessage) {
    VoiceEngine& e = make(voice({6}));
    startStreaming();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile()); }));
    // SIGKILL can't be caught, so the worker has no chance to report its end and the engine has to
    // learn of it from the process going away.
    ASSERT_EQ(::kill(QString::fromLatin1(clonertest::readFile(pidFile())).toInt(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !e.isLive(); }, 10000));
    ASSERT_TRUE(e.errorMessage());
    EXPECT_TRUE(e.errorMessage()->startsWith("Live was stopped because the voice model ended. The voice model "
                                             "stopped unexpectedly."))
        << e.errorMessage()->toStdString();
    EXPECT_FALSE(e.liveRuns());
    EXPECT_FALSE(e.isStreamStarting());

    // Live on again starts a new worker and streams.
    QFile::remove(pidFile());
    // Cleared so that a message printed by a failing startStreaming belongs to the new attempt.
    e.setErrorMessage(std::nullopt);
    startStreaming();
    EXPECT_GT(keptCorrelation(sentence(), speak()), 0.8);
}

// What the library does under a running cloned voice: the voice deleted (the window then
// selects none), while streaming or while the worker still starts the stream, or its sample
// files deleted from disk. Live goes on without the worker, or stops with the 5-second
// message once the path is rebuilt; nothing is left starting or streaming.
TEST_F(CloneLiveServerTest, AClonedVoiceOrItsSamplesDeletedWhileLiveRuns) {
    struct Case {
        const char* what;
        double startDelay;  // the worker's time to start a stream
        bool whileStarting;
        bool removeSamples;  // else the voice goes
    } cases[] = {
        {"the voice deleted while streaming", 0, false, false},
        {"the voice deleted while the stream starts", 1.5, true, false},
        {"the samples deleted while streaming, then the profile changes", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(pidFile());
        // Set anew for each case, since the delay of the second must not carry over into the
        // third.
        useBackend(c.startDelay > 0 ? QJsonObject{{"delays", QJsonObject{{"stream_start", c.startDelay}}}}
                                    : QJsonObject{});
        CloneTarget target = voice({6}, "Cy");
        VoiceEngine& e = make(target);
        e.setCloneLatency(CloneLatency::balanced);
        // startStreaming can't be used here: it returns only when the start is over, and this case
        // has to act before that.
        if (c.whileStarting) {
            e.toggleLive();
            ASSERT_TRUE(e.isStreamStarting());
            ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile()); }, 10000));
            pump(300);
        } else {
            startStreaming();
        }
        if (c.removeSamples) {
            for (const auto& sample : target.samples) ASSERT_TRUE(QFile::remove(sample.url));
            pump(300);
            // Deleting files doesn't disturb a running stream. They are looked at again when the
            // path is rebuilt, which the change of profile below brings about.
            EXPECT_TRUE(streaming()) << "the worker holds the voice already";
            e.setCloneLatency(CloneLatency::fastest);
            ASSERT_TRUE(waitFor([&] { return !e.isLive(); }, 5000));
            EXPECT_EQ(e.errorMessage(), "Add at least 5 seconds of samples to Cy (Record Sample on its page) "
                                        "before using it live.");
            EXPECT_FALSE(e.liveRuns());
        } else {
            // Without a target the path is rebuilt around the voice chain, so the clone queue
            // disappears while Live stays on.
            e.setClone(std::nullopt);
            EXPECT_TRUE(e.isLive());
            EXPECT_TRUE(e.liveRuns()) << "Live goes on through the voice chain";
            EXPECT_FALSE(VoiceEngineTesting::cloneQueue(e));
            // Comes to 2200 ms with the delayed start and 700 ms without.
            pump(c.startDelay * 1000 + 700);  // a late start answer has come by now
            EXPECT_FALSE(e.errorMessage()) << e.errorMessage().value_or("").toStdString();
            EXPECT_TRUE(e.liveRuns());
        }
        EXPECT_FALSE(e.isStreamStarting());
        EXPECT_FALSE(VoiceEngineTesting::streaming(e));
        // An empty callback means that audio still arriving from the worker has nowhere to go.
        EXPECT_FALSE(cloner->onStreamAudio) << "the worker's stream was stopped";
        // Live is already off after the case with deleted samples, and a toggle would switch it on
        // again.
        if (e.isLive()) e.toggleLive();
        engine.reset();
    }
}

TEST_F(CloneLiveServerTest, ABurstOrGarbageFromTheWorkerNeitherAddsDelayNorPoisonsTheOutput) {
    VoiceEngine& e = make(voice({6}));
    startStreaming();
    const auto queue = VoiceEngineTesting::cloneQueue(e);
    Recorder speakers(kSpeakers + ".monitor");
    ASSERT_TRUE(waitFor([&] { return speakers.started(); }));

    // A stall's worth of blocks arriving at once: 30 blocks of 0.16 s.
    const std::size_t block = std::size_t(0.16 * 24000);
    // A block is 0.16 × 24000 = 3840 samples at the worker's output rate.
    const std::vector<float> tone = testsignal::sine(300, 24000, block, 0.3f);
    // The replies are handed over directly, without the worker process, so 4.8 s of audio arrive
    // almost at once.
    for (int i = 0; i < 30; ++i) cloner->handleReply(streamOut(tone));
    // The sum is 0.08 + 0.04 + 0.16 = 0.28 s plus 64 samples. At a queue rate of 48000 that is
    // 13504 samples, against 230400 if the whole burst were kept, which would delay all later
    // speech.
    const double limit = (0.08 + 0.04) * queue->sampleRate() + 0.16 * queue->sampleRate() + 64;
    EXPECT_LE(double(queue->count()), limit) << "cushion + one block + margin";

    // Non-finite samples, and a block with an odd number of bytes.
    std::vector<float> garbage(block, std::numeric_limits<float>::quiet_NaN());
    garbage[10] = std::numeric_limits<float>::infinity();
    cloner->handleReply(streamOut(garbage));
    // Holds an ordinary tone block despite its name. The reply of uneven size is built on the next
    // line: 7 bytes, one whole float and three bytes left over.
    QString odd = streamOut(tone);
    cloner->handleReply(QString(R"({"stream_out": "%1"})").arg(QString::fromLatin1(QByteArray(7, 'x').toBase64())));
    // Each block lasts 160 ms and is followed by a 150 ms pump, so the tone arrives at about the
    // speed it plays, 1.28 s in all.
    for (int i = 0; i < 8; ++i) {
        cloner->handleReply(odd);
        pump(150);
    }
    pump(500);
    const std::vector<float> out = speakers.stop();
    ASSERT_FALSE(out.empty());
    for (float x : out) ASSERT_TRUE(std::isfinite(x));
    // The tone after the garbage still plays: the converter kept working.
    std::vector<float> last(out.end() - std::min<std::size_t>(out.size(), std::size_t(kRate)), out.end());
    // The window is the last second at most and includes the 500 ms after the last block. Even
    // half silent, a 0.3 tone leaves about 0.15, well over the bar.
    EXPECT_GT(rmsOf(last), 0.05);
    EXPECT_TRUE(streaming());
    e.toggleLive();
}

TEST_F(CloneLiveServerTest, OnlyAChangeOfSampleFilesOrProfileRebuildsTheRunningPath) {
    CloneTarget target = voice({6});
    VoiceEngine& e = make(target);
    e.setCloneLatency(CloneLatency::balanced);
    startStreaming();
    // The cases build on each other: they change the same target in turn, and the sample removed
    // is the one added just before.
    struct Case {
        const char* what;
        std::function<void()> change;
        bool rebuilt;
    } cases[] = {
        {"a transcript", [&] { target.samples[0].transcript = "other words"; e.setClone(target); }, false},
        {"the name", [&] { target.name = "Annie"; e.setClone(target); }, false},
        {"the same target again", [&] { e.setClone(target); }, false},
        {"a sample added", [&] { target.samples << voice({1}).samples[0]; e.setClone(target); }, true},
        {"a sample removed", [&] { target.samples.removeLast(); e.setClone(target); }, true},
        {"another profile", [&] { e.setCloneLatency(CloneLatency::clearest); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer is held during the change so that a different address really means a new
        // queue.
        const auto queue = VoiceEngineTesting::cloneQueue(e);
        const std::uint64_t starts = cloner->streamToken();
        c.change();
        // The new target is stored even when nothing is rebuilt.
        EXPECT_EQ(e.clone(), std::optional<CloneTarget>(target));
        EXPECT_EQ(VoiceEngineTesting::cloneQueue(e) != queue, c.rebuilt);
        // Returns at once when the path was kept, and otherwise waits for the new stream.
        ASSERT_TRUE(waitFor([&] { return streaming(); }, 20000));
        EXPECT_EQ(cloner->streamToken(), starts + (c.rebuilt ? 1 : 0));
    }
    EXPECT_EQ(defaults().string("cloneLatency"), std::optional<QString>("clearest"));
    e.toggleLive();
    // With nothing running a profile is only stored.
    const std::uint64_t starts = cloner->streamToken();
    e.setCloneLatency(CloneLatency::fastest);
    EXPECT_EQ(defaults().string("cloneLatency"), std::optional<QString>("fastest"));
    EXPECT_FALSE(e.liveRuns());
    EXPECT_EQ(cloner->streamToken(), starts);
}

TEST_F(CloneLiveServerTest, RecordingWithLiveOffKeepsTheRawMicrophoneInMonoAndStartsNoStream) {
    VoiceEngine& e = make(voice({6}));
    Recorder speakers(kSpeakers + ".monitor");
    e.toggleRecording();
    ASSERT_TRUE(e.isRecording());
    // Recording alone uses the cloned voice's path, queue included, but asks for no stream.
    ASSERT_TRUE(VoiceEngineTesting::cloneQueue(e)) << e.errorMessage().value_or("").toStdString();
    EXPECT_FALSE(e.isLive());
    ASSERT_TRUE(e.liveRecordingFormat());
    EXPECT_EQ(e.liveRecordingFormat()->channelCount(), 1u);
    EXPECT_EQ(e.liveRecordingFormat()->sampleRate(), kRate);
    ASSERT_TRUE(play(sentence(), kMicFeed, {&speakers}, 300));
    EXPECT_LT(rmsOf(speakers.stop()), 1e-4) << "the output stays silent";
    EXPECT_EQ(cloner->streamToken(), 0u);
    EXPECT_FALSE(e.isStreamStarting());
    e.toggleRecording();
    ASSERT_TRUE(e.clipURL());
    EXPECT_FALSE(e.liveRuns());
    AudioFile clip(*e.clipURL());
    EXPECT_EQ(clip.processingFormat().channelCount(), 1u);
    // At least 80% of the sentence's length must be there, so a 4 s sentence needs more than 3.2 s
    // of clip.
    EXPECT_GT(double(clip.length()) / kRate, 0.8 * double(sentence().size()) / kRate);
    // This fixture keeps no list of recorded clips, so the test deletes its own.
    QFile::remove(*e.clipURL());
}

TEST_F(CloneLiveServerTest, WithoutAServiceThatIsSetUpLiveSaysSo) {
    const QString message =
        "Voice cloning isn't set up yet. Open the cloned voice's page and press Set Up Voice Cloning.";
    struct Case {
        const char* what;
        bool withCloner;
    } cases[] = {{"no cloning service", false}, {"not installed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp installs the interpreter for each test. It is removed before make because the new
        // cloner's state is checked right after.
        QFile::remove(VoiceCloner::interpreterPath());
        VoiceEngine& e = make(voice({6}));
        ASSERT_EQ(cloner->state(), VoiceCloner::State::notInstalled);
        // Only the engine loses the cloner, while the fixture goes on owning it. The type is
        // spelled out because it can't be deduced from nullptr.
        if (!c.withCloner) e.setCloner<VoiceCloner>(nullptr);
        e.toggleLive();
        // Both cases must end the same way: Live goes off by itself, with the same message, and no
        // path is left running.
        ASSERT_TRUE(waitFor([&] { return !e.isLive(); }));
        EXPECT_EQ(e.errorMessage(), message);
        EXPECT_FALSE(e.liveRuns());
    }
}
