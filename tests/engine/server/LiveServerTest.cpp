// Talk Live end to end on the private sound server: speech played into the test microphone
// goes through the engine's live path, and what comes out of the speakers, the headphones
// or the virtual microphone is recorded and measured.
#include "LiveAudio.h"

#include "TestHome.h"
#include "devices/server/SoundServer.h"
#include "effects/VoiceChain.h"
#include "engine/VoiceEngine.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"
#include "platform/hal/SoundServerMicPermission.h"

#include <QDir>

using namespace liveaudio;

namespace {

const QString kMicFeed = "mivo_test_mic_feed";  // the test microphone's device uid and sink
const QString kSpeakers = "mivo_test_speakers";
const QString kHeadphones = "mivo_test_headphones";
// The name the sound server gives the source. The hardware layer shows the same device under the
// uid "mivoaudio_mic", which is why setDefaultSource takes both a source name and a uid.
const QString kCableSource = "mivoaudio_mic_source";
// Compared for equality with the engine's message, so a change of wording there has to be repeated
// here.
const QString kDeviceLost =
    "An audio device in use was disconnected (for example, headphones unplugged), so Live was stopped. Press Talk "
    "Live to continue.";

UserDefaults& defaults() { return UserDefaults::standard(); }

// Linux keeps one directory per live thread of the process under /proc/self/task, so counting the
// directories counts the threads.
int threadCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

}  // namespace

class LiveServerTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be looked for here before the server and the hardware layer are used.
        if (IsSkipped() || HasFatalFailure()) return;
        TestHome::resetDefaults();
        // The permission object is shared by the whole process. It is replaced before a test body
        // can construct an engine, and TearDown takes it out again with a null pointer.
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        defaults().setString("inputDeviceUID", kMicFeed);
        defaults().setString("outputDeviceUID", kSpeakers);
        setDefaultSource("mivo_test_mic", kMicFeed);
    }
    void TearDown() override {
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SoundServer::TearDown();
    }

    // Makes `source` the server's default input and waits until the hardware layer, which
    // follows the server's events, shows the device `uid` as the default input.
    void setDefaultSource(const QString& source, const QString& uid) {
        pactl({"set-default-source", source});
        // A fatal assertion in a helper returns from the helper only: the failure is recorded, but
        // the calling test runs on.
        ASSERT_TRUE(waitFor([&] {
            const auto input = hw->defaultDevice(hal::Scope::input);
            return input && hw->uid(*input) == uid;
        }));
    }

    // Takes the name from the output of "pactl info". The prefix "Default Source: " is 16
    // characters long, so mid(16) starts at the name; without such a line the result is an empty
    // string.
    QString defaultSource() {
        for (const QString& line : pactl({"info"}).split('\n'))
            if (line.startsWith("Default Source: ")) return line.mid(16).trimmed();
        return {};
    }
    // The pactl process that asks is a client too while it lists, so the number is only useful
    // against another one taken the same way.
    int clients() { return pactl({"list", "short", "clients"}).split('\n', Qt::SkipEmptyParts).size(); }
    // Adds the recording streams (source-outputs) and the playing streams (sink-inputs), so one
    // number covers both ends of the live path.
    int streams() {
        return pactl({"list", "short", "source-outputs"}).split('\n', Qt::SkipEmptyParts).size() +
               pactl({"list", "short", "sink-inputs"}).split('\n', Qt::SkipEmptyParts).size();
    }

    // Switches Live on and waits for the path to run.
    static void startLive(VoiceEngine& engine) {
        // This is a toggle, so Live must be off on entry. The wait below also ends when isLive()
        // is false, so a start that was given up is reported with the engine's message instead of
        // after the full five seconds.
        engine.toggleLive();
        ASSERT_TRUE(waitFor([&] { return engine.liveOutEngine() != nullptr || !engine.isLive(); }, 5000));
        ASSERT_TRUE(engine.liveOutEngine()) << engine.errorMessage().value_or("no message").toStdString();
        pump(300);  // the streams settle
    }

    // The static is filled on the first call and shared by the later tests of the process, so the
    // speech tools run once. It stays empty when they fail, which is why callers check it first.
    const std::vector<float>& sentence() {
        static const std::vector<float> s =
            speech("We were away a year ago, and now we are home again, where we belong.");
        return s;
    }
};

// Compares the median pitch of the sentence before and after the live path. A voice with a
// targetPitch is judged by its distance from that frequency, the others by the interval they
// moved.
TEST_F(LiveServerTest, EveryShippedVoiceShiftsThePitchItAsksFor) {
    const std::vector<float>& input = sentence();
    ASSERT_GT(input.size(), std::size_t(kRate)) << "espeak-ng and sox make the sentence";
    const double inputF0 = medianPitch(input);
    ASSERT_GT(inputF0, 120) << "a voice high enough to be moved down";

    QList<Voice> voices = Voice::builtIns();
    voices.push_back(Voice::natural());

    VoiceEngine engine;
    startLive(engine);
    for (const Voice& voice : voices) {
        SCOPED_TRACE(voice.name.toStdString());
        engine.setVoice(voice);
        // Made anew for each voice and after setVoice, so the recording holds no sound of the
        // voice before. Live itself keeps running through the whole loop.
        Recorder speakers(kSpeakers + ".monitor");
        ASSERT_TRUE(play(input, kMicFeed, {&speakers}));
        const std::vector<float> out = speakers.stop();
        ASSERT_GT(rmsOf(out), 0.005) << "the voice reached the speakers";
        const double outputF0 = medianPitch(out);
        ASSERT_GT(outputF0, 0);
        const double moved = semitones(inputF0, outputF0);
        if (voice.targetPitch > 0) {
            // Distances are signed semitones above the target: with a target of 200 Hz, an output
            // of 212 Hz gives 12 * log2(1.06), about 1.0, which is inside the limit of 2.
            const double before = semitones(voice.targetPitch, inputF0);
            const double after = semitones(voice.targetPitch, outputF0);
            EXPECT_LT(std::fabs(after), 2.0) << "output " << outputF0 << " Hz, target " << voice.targetPitch;
            EXPECT_LT(std::fabs(after), std::fabs(before)) << "moved towards the target from " << inputF0 << " Hz";
        } else {
            // The voice's pitch is in cents, 100 to a semitone. A pitch of -300 asks for -3
            // semitones, so 200 Hz should come out near 168 Hz, and moves from -3.5 to -2.5 are
            // accepted.
            EXPECT_NEAR(moved, voice.pitch / 100.0, 0.5) << "input " << inputF0 << " Hz, output " << outputF0 << " Hz";
        }
        // Waveforms can only be correlated when the pitch is unchanged, so this check is kept to
        // the natural voice.
        if (voice.id == Voice::natural().id) {
            EXPECT_GT(keptCorrelation(input, out), 0.9) << "Natural voice keeps the input";
        }
    }
    engine.toggleLive();
}

TEST_F(LiveServerTest, CallModeSpeaksThroughTheVirtualMicAndHearMyselfUsesHeadphonesOnly) {
    const std::vector<float>& input = sentence();
    ASSERT_FALSE(input.empty());
    struct Case {
        const char* what;
        QString output;
        bool monitorHeard;
    } cases[] = {
        {"headphones get the monitor", kHeadphones, true},
        {"speakers never do", kSpeakers, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The settings are written before the engine is constructed, and each case has an engine
        // of its own, so nothing held in an engine carries over to the next case.
        defaults().setBool("callMode", true);
        defaults().setBool("hearMyself", true);
        defaults().setString("outputDeviceUID", c.output);
        VoiceEngine engine;
        engine.setVoice(Voice::natural());
        startLive(engine);
        ASSERT_TRUE(engine.liveIsCall());
        EXPECT_EQ(defaultSource(), kCableSource) << "call apps that follow the system input hear the voice";
        // A loaded machine can make the test's own streams glitch, so the sentence is played
        // up to three times; the first play that came through whole counts.
        std::vector<float> atCable, atSpeakers, atHeadphones;
        for (int attempt = 0; attempt < 3; ++attempt) {
            Recorder cable(kCableSource);
            Recorder speakers(kSpeakers + ".monitor");
            Recorder headphones(kHeadphones + ".monitor");
            ASSERT_TRUE(play(input, kMicFeed, {&cable, &speakers, &headphones}));
            atCable = cable.stop();
            atSpeakers = speakers.stop();
            atHeadphones = headphones.stop();
            // The headphones count only in the case that expects the monitor. When no attempt
            // passes, the recordings of the third one remain and the expectations below fail on
            // them.
            if (keptCorrelation(input, atCable) > 0.9 &&
                (!c.monitorHeard || keptCorrelation(input, atHeadphones) > 0.9))
                break;
        }
        EXPECT_GT(keptCorrelation(input, atCable), 0.9) << "the voice on MivoAudio Mic";
        // Holds in both cases, even when the speakers are the chosen output: hearing oneself there
        // would feed the microphone. The sentence peaks at 0.5, so an RMS of 1e-4 leaves no
        // audible trace of it.
        EXPECT_LT(rmsOf(atSpeakers), 1e-4) << "nothing on the speakers";
        if (c.monitorHeard) EXPECT_GT(keptCorrelation(input, atHeadphones), 0.9) << "the monitor";
        else EXPECT_LT(rmsOf(atHeadphones), 1e-4);
        engine.toggleLive();
        EXPECT_EQ(defaultSource(), "mivo_test_mic") << "the microphone from before is back";
        // The key must go once the microphone is restored, because a later engine that finds it
        // takes it as a repair still to be done, as the next test shows.
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
    }
}

// A call app that names MivoAudio Mic, by the device's name or by its source's, must hear
// only what the program plays into it: silence while nothing plays, even with Talk Live on
// outside call mode, and the changed voice in call mode, never the real microphone (which a
// server that cannot find the name falls back to).
TEST_F(LiveServerTest, ARecorderNamingTheVirtualMicHearsSilenceOrTheProgramsVoiceNeverTheMicrophone) {
    const std::vector<float>& input = sentence();
    ASSERT_FALSE(input.empty());
    const double inputF0 = medianPitch(input);
    ASSERT_GT(inputF0, 0);
    // The source's name, as call apps list it, works everywhere. The device's own name is
    // the sink's: PipeWire's session manager takes it for the source (the drop-in gives the
    // source that path); PulseAudio refuses to record a sink by its name, so there the
    // recorder gets nothing at all.
    const bool pipewire = pactl({"info"}).contains("on PipeWire");
    std::vector<QString> names = {kCableSource};
    if (pipewire) names.push_back("mivoaudio_mic");

    // Records every name while the sentence is played into the microphone.
    auto heardByName = [&] {
        std::vector<std::unique_ptr<Recorder>> recorders;
        std::vector<Recorder*> all;
        for (const QString& name : names) all.push_back(recorders.emplace_back(std::make_unique<Recorder>(name)).get());
        Recorder mic("mivo_test_mic");
        all.push_back(&mic);
        EXPECT_TRUE(play(input, kMicFeed, all));
        std::vector<std::vector<float>> heard;
        for (auto& r : recorders) heard.push_back(r->stop());
        heard.push_back(mic.stop());
        return heard;
    };
    auto expectSilence = [&](const char* when) {
        const auto heard = heardByName();
        EXPECT_GT(keptCorrelation(input, heard.back()), 0.9) << when << ": the microphone itself carries the sentence";
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_GT(heard[i].size(), std::size_t(kRate)) << when << ": " << names[i].toStdString() << " records";
            EXPECT_LT(rmsOf(heard[i]), 1e-4) << when << ": " << names[i].toStdString() << " is silent";
        }
    };
    if (!pipewire) {
        Recorder byDeviceName("mivoaudio_mic");
        EXPECT_FALSE(waitFor([&] { return byDeviceName.started(); }, 1000)) << "PulseAudio refuses the sink's name";
    }

    expectSilence("nothing runs");
    {
        VoiceEngine engine;
        engine.setVoice(Voice::oldLady());
        startLive(engine);
        ASSERT_FALSE(engine.liveIsCall());
        expectSilence("Talk Live outside call mode");
        engine.toggleLive();
    }

    defaults().setBool("callMode", true);
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());
    startLive(engine);
    ASSERT_TRUE(engine.liveIsCall());
    // A loaded machine can make the test's own streams glitch: up to three plays, the first
    // that came through on every name counts.
    std::vector<std::vector<float>> heard;
    for (int attempt = 0; attempt < 3; ++attempt) {
        heard = heardByName();
        bool whole = true;
        for (std::size_t i = 0; i < names.size(); ++i) whole = whole && rmsOf(heard[i]) > 0.005;
        if (whole) break;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        ASSERT_GT(rmsOf(heard[i]), 0.005) << "the voice reaches the virtual mic";
        const double f0 = medianPitch(heard[i], 60, 1400);
        EXPECT_NEAR(semitones(inputF0, f0), Voice::oldLady().pitch / 100.0, 1.0)
            << "the changed voice, not the microphone: input " << inputF0 << " Hz, heard " << f0 << " Hz";
    }
    engine.toggleLive();
}

// Builds the state of a call mode that ended without tidying up: the virtual microphone is still
// the default and the key still names the earlier one. Constructing the engine must be enough to
// repair it, as Live is never switched on here.
TEST_F(LiveServerTest, ALeftOverVirtualMicIsRepairedByTheNextEngine) {
    setDefaultSource(kCableSource, "mivoaudio_mic");
    defaults().setString("micBeforeCallMode", kMicFeed);
    VoiceEngine engine;
    EXPECT_TRUE(waitFor([&] { return defaultSource() == "mivo_test_mic"; }, 3000)) << defaultSource().toStdString();
    EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
}

TEST_F(LiveServerTest, NaturalVoiceSwitchesWithoutARebuildOrAGap) {
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());
    startLive(engine);
    // Kept only to compare addresses after the switch; a rebuilt path would give another engine.
    RenderEngine* running = engine.liveOutEngine();
    const auto chain = engine.liveChain();
    // A steady tone, so any gap shows as silence.
    const std::vector<float> tone = testsignal::sine(220, kRate, std::size_t(3 * kRate), 0.3f);
    Recorder speakers(kSpeakers + ".monitor");
    bool switched = false;
    // The timer fires because play() processes events while the tone sounds. Its 1.5 seconds aim
    // at the middle of the 3 second tone, and `switched` proves that it ran.
    QTimer::singleShot(1500, &engine, [&] {
        engine.setBypass(true);
        switched = true;
    });
    ASSERT_TRUE(play(tone, kMicFeed, {&speakers}, 300));
    const auto out = speakers.stop();
    ASSERT_TRUE(switched);
    EXPECT_EQ(engine.liveOutEngine(), running) << "the same render engine runs on";
    EXPECT_EQ(engine.liveChain(), chain);
    EXPECT_EQ(chain->voice(), Voice::natural());
    const auto span = audibleSpan(out, 0.01f);
    ASSERT_TRUE(span);
    // Also guards the range below, which drops 4800 samples (100 ms) at each end to leave out the
    // stream's start and stop. With more than 120000 samples in the span, those subtractions can't
    // pass each other. The limit of 20 ms is 960 samples.
    ASSERT_GT(span->second - span->first, std::size_t(2.5 * kRate));
    // Inside the sounding part, which holds the switch, no run of silence above 20 ms.
    EXPECT_LE(longestSilence(out, span->first + 4800, span->second - 4800), std::size_t(0.02 * kRate));
    engine.toggleLive();
}

TEST_F(LiveServerTest, UnloadingTheSinkInUseStopsLiveAndLeavesNothingBehind) {
    VoiceEngine engine;
    // One round first, so that threads made once per process (the hardware layer's, the
    // tap's first) are there before counting.
    const int baseClients = clients();
    // Taken with the engine constructed but Live still off, so whatever an idle engine holds open
    // is part of the baseline.
    const int baseStreams = streams();
    int baseThreads = 0;
    for (int round = 0; round < 21; ++round) {
        SCOPED_TRACE(round);
        const QString module = loadSink("mivo_fault_sink", {"sink_properties=device.description=Fault"});
        ASSERT_TRUE(waitFor([&] { return idOf("mivo_fault_sink").has_value(); }));
        engine.setOutputUID(QString("mivo_fault_sink"));
        // Cleared in each round, so that the message checked after the unload can't be the one
        // left by the round before.
        engine.setErrorMessage(std::nullopt);
        startLive(engine);
        ASSERT_TRUE(engine.isLive());
        unload(module);
        ASSERT_TRUE(waitFor([&] { return engine.liveOutEngine() == nullptr; }, 5000)) << "Live goes off";
        EXPECT_FALSE(engine.isLive());
        EXPECT_EQ(engine.errorMessage(), kDeviceLost);
        pump(50);
        // The first round only sets the thread baseline; the 20 after it are compared with it.
        // Fewer threads are fine, so only growth fails.
        if (round == 0) {
            baseThreads = threadCount();
            continue;
        }
        EXPECT_EQ(streams(), baseStreams) << "every stream is closed";
        EXPECT_EQ(clients(), baseClients) << "every unit's connection is closed";
        EXPECT_LE(threadCount(), baseThreads) << "no stream thread is left";
    }
}

TEST_F(LiveServerTest, RecordingAloneIsMutedAndLiveUnmutesIt) {
    const std::vector<float> tone = testsignal::sine(300, kRate, std::size_t(1.0 * kRate), 0.3f);
    VoiceEngine engine;
    engine.setVoice(Voice::natural());
    engine.toggleRecording();
    // Recording needs the same path as Live, so the engine is there although Live is off.
    ASSERT_TRUE(waitFor([&] { return engine.liveOutEngine() != nullptr; }));
    pump(300);
    {
        Recorder speakers(kSpeakers + ".monitor");
        ASSERT_TRUE(play(tone, kMicFeed, {&speakers}, 300));
        EXPECT_LT(rmsOf(speakers.stop()), 1e-4) << "nothing reaches the speakers while only recording";
    }
    RenderEngine* running = engine.liveOutEngine();
    engine.toggleLive();
    EXPECT_EQ(engine.liveOutEngine(), running) << "the running path is unmuted, not rebuilt";
    {
        Recorder speakers(kSpeakers + ".monitor");
        ASSERT_TRUE(play(tone, kMicFeed, {&speakers}, 300));
        // A 0.3 sine has an RMS of about 0.21; the silence recorded before and after the tone
        // lowers it, hence the loose limit.
        EXPECT_GT(rmsOf(speakers.stop()), 0.05);
    }
    // Recording and Live share the path, so it is expected to be gone only after both are off.
    engine.toggleRecording();
    engine.toggleLive();
    EXPECT_FALSE(engine.liveOutEngine());
}

TEST_F(LiveServerTest, TheSoundServerGrantsTheMicrophoneAndAnAbsentOneRefusesNothing) {
    // Both objects are asked directly, past the scripted permission that SetUp installs.
    EXPECT_EQ(SoundServerMicPermission().authorizationStatus(), MicPermission::Status::authorized);
    EXPECT_EQ(SoundServerMicPermission("unix:/nonexistent/mivo-socket").authorizationStatus(),
              MicPermission::Status::authorized)
        << "opening the microphone reports a missing server itself";
}
