// Clips on the private sound server: recordings of speech played into the test microphone,
// playback through a voice to the speakers, and the end of a playback.
#include "LiveAudio.h"

#include "TestHome.h"
#include "devices/server/SoundServer.h"
#include "engine/ClipFiles.h"
#include "engine/VoiceEngine.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

using namespace liveaudio;

namespace {

// Used both as the engine's stored input and as the place play() sends speech to. The system's
// default source has another name, mivo_test_mic.
const QString kMicFeed = "mivo_test_mic_feed";
// Adding ".monitor" gives the source that carries whatever this sink plays, which is how the tests
// record the speakers.
const QString kSpeakers = "mivo_test_speakers";
// The default source expected while a call route runs.
const QString kCableSource = "mivoaudio_mic_source";

UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

class ClipsServerTest : public SoundServer {
protected:
    // A skip or fatal failure in the base only returns from the base's SetUp, so it is checked
    // here before the server is used. The stored devices are set after the reset, and before a
    // test builds its engine.
    void SetUp() override {
        SoundServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        TestHome::resetDefaults();
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        defaults().setString("inputDeviceUID", kMicFeed);
        defaults().setString("outputDeviceUID", kSpeakers);
        pactl({"set-default-source", "mivo_test_mic"});
    }
    // Runs after a failed or skipped test too. The base comes last.
    void TearDown() override {
        for (const QString& f : made) QFile::remove(f);
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SoundServer::TearDown();
    }

    QString defaultSource() {
        // The prefix is 16 characters long, so "Default Source: mivo_test_mic" gives
        // "mivo_test_mic". Without such a line the result is empty.
        for (const QString& line : pactl({"info"}).split('\n'))
            if (line.startsWith("Default Source: ")) return line.mid(16).trimmed();
        return {};
    }

    // Waits until the running live path renders in real time: a newly started output stream
    // on the test server may pull slowly for a while, and what the microphone says meanwhile
    // is partly lost by any recorder on the path.
    static void waitForAudio(VoiceEngine& engine) {
        // A failed assertion here returns only from this helper, and the calling test goes on.
        ASSERT_TRUE(waitFor([&] { return engine.liveOutEngine() != nullptr; }, 5000))
            << engine.errorMessage().value_or("no message").toStdString();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            // The path can go away while events are pumped, so the engine is fetched and tested
            // again around each pump.
            if (!engine.liveOutEngine()) break;
            const std::int64_t from = engine.liveOutEngine()->manualRenderingSampleTime();
            QElapsedTimer window;
            window.start();
            pump(300);
            if (!engine.liveOutEngine()) break;
            // Rendered seconds are held against the measured window, not the nominal 300 ms, as a
            // pump may overrun. A window of 0.3 s passes with more than 0.24 s rendered, and one
            // of 0.5 s needs more than 0.4 s.
            const double rendered = double(engine.liveOutEngine()->manualRenderingSampleTime() - from) / kRate;
            if (rendered > 0.8 * window.elapsed() / 1000.0) return;
        }
        FAIL() << "the live path never rendered in real time";
    }
    // A real-time stream on a heavily loaded machine may lose a moment of audio: a measure of
    // kept audio is taken again, up to three times, until one round keeps it.
    static double bestOfThree(const std::function<double()>& round) {
        // Rounds giving 0.7 and then 0.95 return 0.95 without a third. Only the returned measure
        // gets another chance: an EXPECT that fails inside a round still fails the test.
        double best = -1;
        for (int attempt = 0; attempt < 3 && best <= 0.9; ++attempt) best = std::max(best, round());
        return best;
    }
    // Starts a recording and waits until its audio flows.
    void startRecording(VoiceEngine& engine) {
        // Works with Live off as well, because recording alone brings up a path that waitForAudio
        // can watch.
        engine.toggleRecording();
        ASSERT_TRUE(engine.isRecording());
        waitForAudio(engine);
    }
    // Each repeated round leaves another clip, and all of them are noted for removal in TearDown.
    // Callers test clipURL again, since a failed assertion here doesn't stop them.
    void finishRecording(VoiceEngine& engine) {
        engine.toggleRecording();
        ASSERT_FALSE(engine.isRecording());
        ASSERT_TRUE(engine.clipURL());
        made << *engine.clipURL();
    }

    const std::vector<float>& sentence() {
        // Made once and shared by the tests in this process, so they also compare against the same
        // samples.
        static const std::vector<float> s = speech("Please call Stella, and ask her to bring these things with her.");
        return s;
    }

    QTemporaryDir dir;
    QStringList made;
};

TEST_F(ClipsServerTest, RecordingWithLiveOffKeepsTheRawMicrophoneAndPlaysNothing) {
    const std::vector<float>& input = sentence();
    ASSERT_GT(input.size(), std::size_t(kRate)) << "espeak-ng and sox make the sentence";
    VoiceEngine engine;
    // A pitched voice is chosen so that a clip holding the voiced sound instead of the raw
    // microphone would correlate badly and fail.
    engine.setVoice(Voice::oldLady());
    const double kept = bestOfThree([&] {
        startRecording(engine);
        Recorder speakers(kSpeakers + ".monitor");
        EXPECT_TRUE(play(input, kMicFeed, {&speakers}, 400));
        finishRecording(engine);
        EXPECT_FALSE(engine.liveOutEngine()) << "the path stops with the recording";
        EXPECT_LT(rmsOf(speakers.stop()), 1e-4) << "nothing reached the speakers";
        // A round without a clip counts as -1, which lets bestOfThree try again.
        if (!engine.clipURL()) return -1.0;
        const QString url = *engine.clipURL();
        AudioFile file(url);
        EXPECT_EQ(file.processingFormat(), AudioFormat(48000, 2));
        EXPECT_TRUE(file.fileSettings().isFloat);
        const auto probe = clipfiles::probe(url);
        EXPECT_TRUE(probe);
        if (probe) {
            EXPECT_NEAR(engine.clipDuration(), probe->duration, 0.020);
        }
        EXPECT_GT(engine.clipDuration(), double(input.size()) / kRate) << "the whole sentence and more";
        const auto recorded = clipfiles::read(url);
        // The weaker channel decides, so one silent or damaged channel is enough to fail.
        return std::min(keptCorrelation(input, recorded[0]), keptCorrelation(input, recorded[1]));
    });
    EXPECT_GT(kept, 0.9) << "the raw sentence in both channels";
}

TEST_F(ClipsServerTest, RecordingWhileLiveRunsAndAcrossTheEndOfACallRoute) {
    const std::vector<float>& input = sentence();
    ASSERT_FALSE(input.empty());
    {
        // The scope ends this engine before the defaults change and the call-mode engine is built.
        VoiceEngine engine;
        engine.setVoice(Voice::oldLady());
        engine.toggleLive();
        waitForAudio(engine);
        const double kept = bestOfThree([&] {
            // The live path already renders here, so there is no second wait for audio.
            engine.toggleRecording();
            Recorder speakers(kSpeakers + ".monitor");
            EXPECT_TRUE(play(input, kMicFeed, {&speakers}, 400));
            finishRecording(engine);
            EXPECT_TRUE(engine.liveOutEngine()) << "Live goes on";
            const auto out = speakers.stop();
            // A shift of 6.5 semitones is a frequency ratio of about 1.46, so a median of 100 Hz
            // would be heard near 146 Hz.
            EXPECT_NEAR(semitones(medianPitch(input), medianPitch(out)), 6.5, 0.6) << "the speakers hear the voice";
            EXPECT_LT(keptCorrelation(input, out), 0.6) << "which is not the raw microphone";
            return engine.clipURL() ? keptCorrelation(input, clipfiles::read(*engine.clipURL())[0]) : -1.0;
        });
        EXPECT_GT(kept, 0.9) << "the clip has the raw microphone";
        engine.toggleLive();
    }

    // In call mode: Live off while recording rebuilds a normal route into the same file.
    defaults().setBool("callMode", true);
    defaults().setBool("hearMyself", false);
    // One half is spoken on each side of the rebuild, so audio lost on either side can be told
    // apart.
    const std::size_t half = input.size() / 2;
    const std::vector<float> first(input.begin(), input.begin() + std::ptrdiff_t(half));
    const std::vector<float> second(input.begin() + std::ptrdiff_t(half), input.end());
    VoiceEngine engine;
    const double kept = bestOfThree([&] {
        // Each round begins with Live off, because the toggle in the middle of the round before
        // switched it off.
        engine.toggleLive();
        waitForAudio(engine);
        EXPECT_TRUE(engine.liveIsCall());
        EXPECT_EQ(defaultSource(), kCableSource);
        engine.toggleRecording();
        EXPECT_TRUE(play(first, kMicFeed, {}, 300));
        // The recording still needs the microphone, so a path keeps running although Live ends.
        engine.toggleLive();
        EXPECT_TRUE(engine.liveOutEngine());
        EXPECT_FALSE(engine.liveIsCall());
        EXPECT_TRUE(engine.isRecording());
        EXPECT_EQ(defaultSource(), "mivo_test_mic") << "the system input is back";
        // The rebuilt path has a new output stream, and the second half would be partly lost if
        // spoken before it keeps up.
        waitForAudio(engine);
        EXPECT_TRUE(play(second, kMicFeed, {}, 300));
        finishRecording(engine);
        if (!engine.clipURL()) return -1.0;
        const auto recorded = clipfiles::read(*engine.clipURL());
        // The first value of align is the lag at which the speech is found in the clip, so the
        // later half must have the larger one.
        EXPECT_GT(align(second, recorded[0]).first, align(first, recorded[0]).first) << "in the order spoken";
        return std::min(keptCorrelation(first, recorded[0]), keptCorrelation(second, recorded[0]));
    });
    EXPECT_GT(kept, 0.9) << "the first half before the rebuild and the second after it, in one file";
}

TEST_F(ClipsServerTest, PlaybackReachesTheSpeakersWithTheVoicesPitchAndEndsByItself) {
    const std::vector<float>& input = sentence();
    ASSERT_FALSE(input.empty());
    const QString clip = dir.filePath("sentence.wav");
    clipfiles::write(clip, kRate, {input});
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());
    engine.loadClip(clip);
    ASSERT_NEAR(engine.clipDuration(), double(input.size()) / kRate, 1e-6);
    float loudest = 0;
    QObject::connect(engine.meter(), &LevelMonitor::valueChanged, [&](float v) { loudest = std::max(loudest, v); });

    Recorder speakers(kSpeakers + ".monitor");
    // The recorder has to be running before playback starts, or the beginning of the clip would be
    // missed.
    ASSERT_TRUE(waitFor([&] { return speakers.started(); }));
    QElapsedTimer t;
    engine.startPlayback();
    t.start();
    ASSERT_TRUE(engine.isPlaying()) << engine.errorMessage().value_or("").toStdString();
    // The limit follows the clip: 4 s of audio may take up to 9000 ms.
    ASSERT_TRUE(waitFor(
        [&] {
            speakers.collect();
            return !engine.isPlaying();
        },
        int(engine.clipDuration() * 1000) + 5000))
        << "the completion ends the playback";
    // The timer starts only after startPlayback has returned, so a little of the clip may have
    // played by then. The 0.1 s covers that.
    EXPECT_GT(t.elapsed() / 1000.0, engine.clipDuration() - 0.1) << "not before the clip has played";
    pump(200);
    const auto out = speakers.stop();
    EXPECT_NEAR(semitones(medianPitch(input), medianPitch(out)), 6.5, 0.5);
    EXPECT_GT(loudest, 0.3f) << "the meter showed the voiced clip";
    EXPECT_EQ(engine.meter()->value(), 0) << "and is reset when it ends";
    EXPECT_FALSE(engine.errorMessage());
}

TEST_F(ClipsServerTest, UnloadingTheOutputDuringPlaybackStopsIt) {
    const QString clip = dir.filePath("long.wav");
    // At 8 s the clip outlasts the 0.3 s pump and the 5 s wait together, so a stop within that
    // time can't be its natural end.
    clipfiles::write(clip, kRate, {testsignal::sine(220, kRate, std::size_t(kRate * 8), 0.3f)});
    VoiceEngine engine;
    engine.loadClip(clip);
    // The same engine is used in each round, which shows that it can play again after losing its
    // output.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString module = loadSink("mivo_clip_out", {"sink_properties=device.description=ClipOut"});
        // The engine selects the sink by name, so the server must list it first.
        ASSERT_TRUE(waitFor([&] { return idOf("mivo_clip_out").has_value(); }));
        engine.setOutputUID(QString("mivo_clip_out"));
        engine.startPlayback();
        ASSERT_TRUE(engine.isPlaying()) << engine.errorMessage().value_or("").toStdString();
        pump(300);
        unload(module);
        ASSERT_TRUE(waitFor([&] { return !engine.isPlaying(); }, 5000)) << "the playback stops";
        EXPECT_FALSE(engine.errorMessage());
    }
}
