// The engine on the simulated sound system: settings, routing, the start sequence with its
// retries, the system input, device loss, Natural voice and the live render path.
#include "ClipFiles.h"
#include "VoiceEngineTesting.h"

#include "AllocationCounter.h"
#include "cloning/ClonerHarness.h"
#include "cloning/VoiceCloner.h"
#include "TestHome.h"
#include "devices/SimulatedSystem.h"
#include "effects/FormantShifterUnit.h"
#include "effects/VoiceChain.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/MixerNode.h"
#include "signals/Signals.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <memory>

namespace {

// These texts are compared whole with what the engine reports, so a change of wording in the
// engine has to be made here as well. In the routing table they also tell which check failed: a
// missing cable, a missing microphone and a silent server each have their own text.
const QString kNoDevices = "No microphone or output device is available.";
const QString kNoCable = "Call mode needs the virtual mic. Press Install Virtual Mic in the Calls section, then try again.";
const QString kNoMic = "No microphone is available.";
const QString kNoServer = "The sound server isn't running or doesn't answer.";
const QString kDeviceLost =
    "An audio device in use was disconnected (for example, headphones unplugged), so Live was stopped. Press "
    "Talk Live to continue.";

// Shorthand for the shared settings store. Tests write keys through it before they construct an
// engine and read them back to see what the engine stored.
UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

// Gives each test fresh simulated hardware, default settings and a microphone permission it can
// script. There are no devices until a test calls addDevices(), which lets the routing tests build
// incomplete systems.
class VoiceEngineTest : public SimulatedSystem {
protected:
    // The base class goes first because it sets up the simulated system. Settings are reset and
    // the scripted permission is installed before a test body constructs its engine, so no engine
    // starts from another test's keys.
    void SetUp() override {
        SimulatedSystem::SetUp();
        TestHome::resetDefaults();
        permission = std::make_shared<ScriptedMicPermission>();
        MicPermission::setShared(permission);
    }
    // Undoes SetUp in reverse order. The shared permission is withdrawn before the base class is
    // torn down, so the scripted object does not stay installed for a later test.
    void TearDown() override {
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SimulatedSystem::TearDown();
    }

    // A microphone, headphones (the default output), speakers and the virtual microphone.
    void addDevices() {
        // Tests use two names for a device: the id returned here, compared with routes and system
        // defaults, and the short UID such as "mic", which is what the settings store. An id
        // belongs to one simulated system, so it must be taken again after that system is
        // replaced.
        mic = hw->addDevice(input("Built-in Mic", "mic"));
        Spec h = output("Headphones", "phones");
        // The data source decides about the call mode monitor: the routing table expects one on
        // headphones and none on speakers. Without this line the rows that expect phones as
        // monitor would not describe a headphone set.
        h.dataSource = hal::DataSource::headphones;
        phones = hw->addDevice(h);
        Spec s = output("Speakers", "speakers");
        s.dataSource = hal::DataSource::speaker;
        speakers = hw->addDevice(s);
        // A duplex device, because the call route uses both of its sides: the engine plays into it
        // as an output, and it becomes the system's input.
        cable = hw->addDevice(duplex("MivoAudio Mic", "cable"));
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, phones);
    }


    std::shared_ptr<ScriptedMicPermission> permission;
    // 0 stands for "no device" until addDevices() has filled these in.
    std::uint32_t mic = 0, phones = 0, speakers = 0, cable = 0;
};

TEST_F(VoiceEngineTest, StoredSettingsReadAsTheirKindAllows) {
    // Each row stores one value under one key and states what a new engine must read. A value of
    // the wrong kind counts as absent and is not converted: the text "false" under hearMyself
    // still reads as true, the default, and the number 1.0 under cloneLatency reads as balanced.
    struct Case {
        const char* what;
        QString key;
        QVariant stored;  // invalid: absent
        std::function<bool(const VoiceEngine&)> holds;
    } cases[] = {
        {"hearMyself absent", "hearMyself", {}, [](auto& e) { return e.hearMyself(); }},
        {"hearMyself false", "hearMyself", false, [](auto& e) { return !e.hearMyself(); }},
        {"hearMyself as text", "hearMyself", QString("false"), [](auto& e) { return e.hearMyself(); }},
        {"hearMyself as number", "hearMyself", 0.0, [](auto& e) { return e.hearMyself(); }},
        {"callMode absent", "callMode", {}, [](auto& e) { return !e.callMode(); }},
        {"callMode true", "callMode", true, [](auto& e) { return e.callMode(); }},
        {"callMode as text", "callMode", QString("true"), [](auto& e) { return !e.callMode(); }},
        {"cloneLatency absent", "cloneLatency", {}, [](auto& e) { return e.cloneLatency() == CloneLatency::balanced; }},
        {"cloneLatency clearest", "cloneLatency", QString("clearest"),
         [](auto& e) { return e.cloneLatency() == CloneLatency::clearest; }},
        {"cloneLatency other case", "cloneLatency", QString("Fastest"),
         [](auto& e) { return e.cloneLatency() == CloneLatency::balanced; }},
        {"cloneLatency other text", "cloneLatency", QString("slow"),
         [](auto& e) { return e.cloneLatency() == CloneLatency::balanced; }},
        {"cloneLatency as number", "cloneLatency", 1.0, [](auto& e) { return e.cloneLatency() == CloneLatency::balanced; }},
        {"inputDeviceUID text", "inputDeviceUID", QString("usb-mic"), [](auto& e) { return e.inputUID() == "usb-mic"; }},
        {"inputDeviceUID as number", "inputDeviceUID", 7.0, [](auto& e) { return !e.inputUID(); }},
        {"outputDeviceUID text", "outputDeviceUID", QString("phones"), [](auto& e) { return e.outputUID() == "phones"; }},
        {"outputDeviceUID as boolean", "outputDeviceUID", true, [](auto& e) { return !e.outputUID(); }},
    };
    for (const Case& c : cases) {
        // Rows share keys, so the value of the row before must go first; otherwise the "absent"
        // rows would see it.
        TestHome::resetDefaults();
        if (c.stored.isValid()) {
            // Asserted because a store that failed would leave the default in place, and the
            // wrong-kind rows expect exactly the default. They would then pass without testing
            // anything.
            ASSERT_TRUE(defaults().set(c.key, c.stored)) << c.what;
        }
        // Built after the key is in place, so the value is there from the engine's construction
        // on.
        VoiceEngine engine;
        EXPECT_TRUE(c.holds(engine)) << c.what;
        // Reading writes nothing back.
        EXPECT_EQ(defaults().object(c.key), c.stored) << c.what;
    }
}

TEST_F(VoiceEngineTest, SettersStoreEveryAssignment) {
    VoiceEngine engine;
    engine.setHearMyself(false);
    EXPECT_EQ(defaults().object("hearMyself"), QVariant(false));
    engine.setCallMode(true);
    EXPECT_EQ(defaults().object("callMode"), QVariant(true));
    engine.setInputUID(QString("usb-mic"));
    EXPECT_EQ(defaults().object("inputDeviceUID"), QVariant(QString("usb-mic")));
    // nullopt means "follow the system", which is stored as a missing key and not as an empty
    // text.
    engine.setInputUID(std::nullopt);
    EXPECT_FALSE(defaults().contains("inputDeviceUID")) << "the system default microphone removes the key";
    engine.setOutputUID(QString("phones"));
    engine.setOutputUID(std::nullopt);
    EXPECT_FALSE(defaults().contains("outputDeviceUID"));
    // Assigning the current value stores it too.
    defaults().removeObject("callMode");
    // The engine has held true since the assignment above, and the key was removed without its
    // knowledge. The key can come back only if the setter stores without first comparing old and
    // new value.
    engine.setCallMode(true);
    EXPECT_EQ(defaults().object("callMode"), QVariant(true));
    EXPECT_FALSE(defaults().contains("bypass")) << "Natural voice is never stored";
    engine.setBypass(true);
    EXPECT_FALSE(defaults().contains("bypass"));
}

TEST_F(VoiceEngineTest, EveryAssignmentNotifiesAndTheCurrentValueStillRebuildsLive) {
    addDevices();
    VoiceEngine engine;
    engine.toggleLive();
    ASSERT_TRUE(engine.liveOutEngine());
    // Comparing addresses is sound only while the old chain exists. If it were freed, the new
    // chain could be allocated at the same address and the rebuild would look as if it had not
    // happened.
    const std::shared_ptr<VoiceChain> first = engine.liveChain();  // held, so no new chain reuses it
    int notified = 0;
    // Connected after Live has started, so the count covers the one assignment that follows.
    QObject::connect(&engine, &VoiceEngine::callModeChanged, [&] { ++notified; });
    engine.setCallMode(false);  // already false
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(engine.liveOutEngine());
    EXPECT_NE(engine.liveChain(), first) << "the running path is rebuilt";
    EXPECT_TRUE(engine.isLive());

    // A running recording is finished by the same restart.
    engine.toggleRecording();
    ASSERT_TRUE(engine.isRecording());
    // Assigns the value already held, this time hearMyself. The restart ends the recording, but
    // Live is still on, so a running engine is expected afterwards.
    engine.setHearMyself(engine.hearMyself());
    EXPECT_FALSE(engine.isRecording());
    EXPECT_TRUE(engine.liveOutEngine());
}

TEST_F(VoiceEngineTest, PitchDisplayRounding) {
    // The shown number holds still until the detected pitch is at least 1 away. 120.6 would round
    // to 121 but is only 0.6 away, so 120 stays; 118.9 is 1.1 away and becomes 119. A shown 0 has
    // nothing to hold, so 0.5 rounds to 1 at once, and a detected 0 clears the display.
    struct Case {
        float current, detected, shown;
    } cases[] = {
        {120, 120.6f, 120}, {120, 121.0f, 121}, {120, 0, 0},     {0, 0.5f, 1},   {0, 0.3f, 0},
        {120, 119.2f, 120}, {120, 118.9f, 119}, {120, 200.5f, 201}, {1, 0, 0},   {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceEngine::nextDetectedPitch(c.current, c.detected), c.shown)
            << "showing " << c.current << ", detected " << c.detected;
    }
}

TEST_F(VoiceEngineTest, PitchTimerPublishesTheLiveShiftersPitch) {
    addDevices();
    VoiceEngine engine;
    int published = 0;
    QObject::connect(&engine, &VoiceEngine::detectedPitchChanged, [&] { ++published; });
    // Called directly, so the "no signal" case does not depend on waiting for a timer. Without a
    // chain the pitch reads as 0, equal to what is shown, and nothing is published.
    VoiceEngineTesting::pitchTick(engine);
    EXPECT_EQ(published, 0) << "nothing detected and nothing shown";
    engine.toggleLive();
    ASSERT_TRUE(engine.liveChain());
    // Written straight into the shifter's published value; the test advances no audio, so no
    // analysis is needed. Coming from 0, the display takes 150.4 rounded, which is 150.
    engine.liveChain()->shifterUnit().detectedHz.store(150.4f);
    ASSERT_TRUE(waitFor([&] { return engine.detectedPitch() == 150; }, 2000)) << "the 0.25 s timer runs by itself";
    engine.toggleLive();
    // With Live off there is no chain to read. This tick has to bring the shown 150 back to 0, or
    // the display would keep the last pitch of a finished run.
    VoiceEngineTesting::pitchTick(engine);
    EXPECT_EQ(engine.detectedPitch(), 0) << "no chain reads as 0";
}

TEST_F(VoiceEngineTest, LiveRunsMicrophoneThroughTheChainToTheOutput) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::natural());
    engine.toggleLive();
    ASSERT_TRUE(engine.isLive());
    ASSERT_TRUE(engine.liveOutEngine());
    EXPECT_FALSE(engine.errorMessage());
    EXPECT_EQ(engine.liveRecordingFormat(), AudioFormat(48000, 2));
    // This plain route has one microphone and one output, matching the two watchers and the two
    // started units. Both counts must be back at 0 after Live is switched off.
    EXPECT_EQ(VoiceEngineTesting::watchers(engine), 2u);
    EXPECT_EQ(hw->startedUnits(), 2);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2 * M_PI * 300 * double(i) / 48000);
    hw->feedInput(mic, tone);
    // One second of audio in blocks of 480 frames, which is 10 ms each at 48 kHz.
    hw->advance(48000, 480);
    const auto out = hw->rendered(phones);
    ASSERT_EQ(out.size(), 2u);
    double energy = 0;
    // The first half second is skipped so that start-up silence and delay do not count. A 0.3 sine
    // has a mean square of 0.045, so 24000 frames on two channels give about 2160 at full level.
    // The limit of 100 leaves wide room for a lower level while silence still fails.
    for (std::size_t i = 24000; i < out[0].size(); ++i) energy += out[0][i] * out[0][i] + out[1][i] * out[1][i];
    EXPECT_GT(energy, 100.0) << "the microphone reaches both output channels";
    EXPECT_TRUE(waitFor([&] { return engine.meter()->value() > 0.5f; })) << "the raw tap feeds the meter";

    engine.toggleLive();
    EXPECT_FALSE(engine.liveOutEngine());
    EXPECT_EQ(hw->liveUnits(), 0) << "the units are released";
    EXPECT_EQ(VoiceEngineTesting::watchers(engine), 0u);
    // Stopping also resets the meter, so it does not stay at the last level heard.
    EXPECT_EQ(engine.meter()->value(), 0);
}

TEST_F(VoiceEngineTest, TheRawTapWritesTheUnchangedMicrophoneIntoTheRecordingSink) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::oldLady());  // shifts by 6.5 semitones: the sink must not hear it
    engine.toggleLive();
    ASSERT_TRUE(engine.liveRecordingFormat());
    QTemporaryDir dir;
    const QString path = dir.filePath("raw.caf");
    // The file goes directly into the sink instead of through toggleRecording(), so the test
    // covers just the way from the tap to the file. The file takes the format the running engine
    // reports; the checks below expect 48 kHz and two channels.
    VoiceEngineTesting::sink(engine).setFile(
        std::make_unique<AudioFile>(path, AudioFileSettings::forFormat(*engine.liveRecordingFormat())));
    hw->feedInput(mic, testsignal::sine(300, 48000, 48000, 0.3f));
    hw->advance(48000, 480);
    ASSERT_TRUE(waitFor([&] { return engine.meter()->value() > 0.5f; }));
    runFor(100);  // the tap's thread hands over what it holds
    // Takes the file away from the sink before the same path is opened for reading, so that
    // reading does not run alongside writing.
    VoiceEngineTesting::sink(engine).setFile(nullptr);
    AudioFile file(path);
    EXPECT_EQ(file.processingFormat(), AudioFormat(48000, 2));
    // More than half a second must have arrived. This also keeps the subtraction of 4800 from the
    // size below from wrapping around.
    ASSERT_GT(file.length(), 24000);
    PcmBuffer buffer(file.processingFormat(), std::uint32_t(file.length()));
    file.read(buffer);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const std::vector<float> x(buffer.channel(ch), buffer.channel(ch) + buffer.frameLength());
        // A shift of 6.5 semitones changes the frequency by a factor of about 1.46, which would
        // move 300 Hz to about 437 Hz upwards or 206 Hz downwards. Both are far outside the
        // tolerance of 1 Hz, so a tap placed behind the shifter fails here. The first 0.1 s is
        // left out of the measurement.
        EXPECT_NEAR(testsignal::crossingFrequency(x, 4800, x.size() - 4800, 48000), 300, 1) << ch;
    }
    engine.toggleLive();
}

TEST_F(VoiceEngineTest, StartRetriesTwiceAfterFourTenthsOfASecond) {
    addDevices();
    // Three attempts are the limit: the first and two retries. With two failures the third attempt
    // succeeds and no message appears; with three the sequence gives up, Live goes off and the
    // message carries error 9, the one from the last attempt.
    struct Case {
        const char* what;
        int failures;  // attempts that fail before the steps work again
        bool live;
        std::optional<QString> message;
    } cases[] = {
        {"one failure", 1, true, std::nullopt},
        {"two failures, then success", 2, true, std::nullopt},
        {"three failures", 3, false,
         "Couldn't start the microphone: Couldn't start the microphone (error 9)."},
    };
    for (const Case& c : cases) {
        // A new engine per row, so that brokenEngineCount() starts from 0 and equals the failures
        // of this row.
        VoiceEngine engine;
        int messages = 0;
        QObject::connect(&engine, &VoiceEngine::errorMessageChanged, [&] { ++messages; });
        // Attempt n fails while n <= failures: with 7, the third with 9, so a message must
        // carry the last error. Each attempt is set up while the previous one waits.
        auto prepare = [&](int n) {
            // Clearing first matters: when n is above the number of failures nothing is set again,
            // and the attempt goes through. It also replaces error 7 by 9 before the third
            // attempt.
            hw->clearFailures();
            if (n <= c.failures) hw->failStep("start", n == 3 ? 9 : 7);
        };
        prepare(1);
        engine.toggleLive();
        // The first attempt runs inside toggleLive(), so the loop begins with the second. It ends
        // early once the sequence is over: with one failure, attempt 2 succeeds and attempt 3 is
        // not prepared.
        for (int n = 2; n <= 3 && engine.isStartingLive(); ++n) {
            prepare(n);
            // Waits for either outcome of attempt n, another broken engine or the end of the
            // sequence. The result is not checked here because the expectations below cover a
            // timeout too.
            waitFor([&] { return engine.brokenEngineCount() >= std::size_t(n) || !engine.isStartingLive(); });
        }
        EXPECT_FALSE(engine.isStartingLive()) << c.what;
        EXPECT_EQ(engine.brokenEngineCount(), std::size_t(c.failures)) << c.what;
        EXPECT_EQ(engine.isLive(), c.live) << c.what;
        EXPECT_EQ(engine.errorMessage(), c.message) << c.what;
        // Counts signals, not just the final text: an attempt that will be retried must not show a
        // message in between.
        EXPECT_EQ(messages, c.message ? 1 : 0) << c.what;
        EXPECT_EQ(engine.liveOutEngine() != nullptr, c.live) << c.what;
        EXPECT_EQ(hw->liveUnits(), c.live ? 2 : 0) << c.what << ": failed attempts leave no unit behind";
        hw->clearFailures();
    }
}

TEST_F(VoiceEngineTest, FailedStartsLeaveNoThreadBehind) {
    addDevices();
    VoiceEngine engine;
    // On Linux this directory has one entry per thread of the process, so its size is the current
    // thread count.
    auto threads = [] { return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    engine.toggleLive();  // one good start and stop, so that threads made once are there
    engine.toggleLive();
    runFor(50);
    const auto before = threads();
    for (int round = 0; round < 3; ++round) {
        // The chain and its tap exist by the time the microphone's start fails.
        hw->failStep("start", 7);
        engine.toggleLive();
        ASSERT_TRUE(waitFor([&] { return !engine.isStartingLive(); }, 3000));
        EXPECT_FALSE(engine.isLive());
        engine.setErrorMessage(std::nullopt);
        hw->clearFailures();
    }
    runFor(50);
    // Three rounds of three attempts each, all failing, make nine engines. This confirms that the
    // full retry sequence ran in every round before the threads are compared.
    EXPECT_EQ(engine.brokenEngineCount(), 9u);
    // At most, not exactly: an unrelated thread may end during the rounds, which is no leak.
    EXPECT_LE(threads(), before) << "no tap thread stays with a failed engine";
}

TEST_F(VoiceEngineTest, RetryWaitsAndLiveOffDuringTheWaitEndsTheSequence) {
    addDevices();
    VoiceEngine engine;
    hw->failStep("start", 7);
    QElapsedTimer clock;
    clock.start();
    engine.toggleLive();
    EXPECT_EQ(engine.brokenEngineCount(), 1u);
    EXPECT_TRUE(engine.isStartingLive());
    ASSERT_TRUE(waitFor([&] { return engine.brokenEngineCount() == 2; }));
    // 380 instead of 400 allows for a timer that fires slightly early, while a retry made without
    // waiting would still fail.
    EXPECT_GE(clock.elapsed(), 380) << "the retry comes 0.4 s after the failure";
    hw->clearFailures();
    // Switching off does not cancel the waiting retry. It looks at Live when it comes due, which
    // is why Live can go off and on again in between without starting a second sequence.
    engine.toggleLive();  // off while the second retry waits
    EXPECT_FALSE(engine.isLive());
    EXPECT_TRUE(engine.isStartingLive()) << "the pending retry decides";
    engine.toggleLive();  // on again: nothing new starts, the sequence goes on
    EXPECT_EQ(engine.brokenEngineCount(), 2u);
    EXPECT_FALSE(engine.liveOutEngine());
    ASSERT_TRUE(waitFor([&] { return !engine.isStartingLive(); }));
    EXPECT_TRUE(engine.liveOutEngine()) << "the third attempt started";

    // Off during the wait, and it stays off: the retry ends the sequence.
    engine.toggleLive();
    hw->failStep("start", 7);
    engine.toggleLive();
    ASSERT_TRUE(engine.isStartingLive());
    engine.toggleLive();
    // Longer than the 0.4 s wait, so the pending retry has come due and found Live off.
    runFor(600);
    EXPECT_FALSE(engine.isStartingLive());
    EXPECT_FALSE(engine.liveOutEngine());
    // Two from the first sequence and one from the second. The attempt that succeeded in between
    // added none.
    EXPECT_EQ(engine.brokenEngineCount(), 3u) << "no further attempt";
    EXPECT_FALSE(engine.errorMessage());
    EXPECT_EQ(hw->liveUnits(), 0);
}

TEST_F(VoiceEngineTest, ACloneChosenDuringTheWaitTakesOverFromTheRetry) {
    addDevices();
    VoiceEngine engine;
    hw->failStep("start", 7);
    engine.toggleLive();
    ASSERT_TRUE(engine.isStartingLive());
    // From here on a second attempt of the voice path would succeed and leave an output engine.
    // The null check on liveOutEngine() below therefore shows that this attempt was not made; the
    // count of 1 alone could not.
    hw->clearFailures();
    CloneTarget target;
    target.id = QUuid::createUuid();
    target.name = "Ada";
    engine.setClone(target);
    ASSERT_TRUE(waitFor([&] { return !engine.isStartingLive(); }));
    EXPECT_EQ(engine.brokenEngineCount(), 1u) << "no second attempt of the voice path";
    EXPECT_FALSE(engine.liveOutEngine());
    // Without a cloning service the cloned-voice path reports that cloning is not set up.
    EXPECT_EQ(engine.errorMessage(),
              QString("Voice cloning isn't set up yet. Open the cloned voice's page and press Set Up Voice Cloning."));
    EXPECT_FALSE(engine.isLive());
}

TEST_F(VoiceEngineTest, RoutingFailuresSwitchLiveOffWithTheirMessage) {
    // Each row leaves out one thing the route needs. The cable does not count as a microphone:
    // with just cable and output, call mode reports kNoMic. In the server rows all the devices
    // were added, so kNoServer shows that the stopped server is reported and not an empty device
    // list.
    struct Case {
        const char* what;
        bool withMic, withCable, withOutput, callMode;
        QString message;
        bool server = true;   // false: the sound server is not running
        bool record = false;  // Record, else Talk Live
    } cases[] = {
        {"call mode without the virtual mic", true, false, true, true, kNoCable},
        {"call mode without a microphone", false, true, true, true, kNoMic},
        {"no microphone", false, false, true, false, kNoDevices},
        {"no output", true, false, false, false, kNoDevices},
        {"no sound server", true, true, true, false, kNoServer, false},
        {"no sound server, call mode", true, true, true, true, kNoServer, false},
        {"no sound server, recording", true, true, true, false, kNoServer, false, true},
    };
    for (const Case& c : cases) {
        // Replaces the simulated system for each row by calling the base class directly. The
        // fixture's own TearDown would also remove the scripted permission, which has to stay.
        SimulatedSystem::TearDown();
        SimulatedSystem::SetUp();
        if (c.withMic) hw->addDevice(input("Mic", "mic"));
        if (c.withCable) hw->addDevice(duplex("MivoAudio Mic", "cable"));
        if (c.withOutput) hw->setDefaultDevice(hal::Scope::output, hw->addDevice(output("Phones", "phones")));
        if (!c.server) hw->setServerRunning(false);
        // Written in every row, also when false, because the settings are not reset between rows.
        defaults().setBool("callMode", c.callMode);
        VoiceEngine engine;
        if (c.record) engine.toggleRecording();
        else engine.toggleLive();
        EXPECT_FALSE(engine.isRecording()) << c.what;
        EXPECT_FALSE(engine.isLive()) << c.what;
        EXPECT_FALSE(engine.isStartingLive()) << c.what;
        EXPECT_EQ(engine.errorMessage(), c.message) << c.what;
        // Retries are for a start that failed on its way. A route that cannot be formed ends at
        // once, so no engine is built that could be counted as broken.
        EXPECT_EQ(engine.brokenEngineCount(), 0u) << c.what << ": no retry";
        EXPECT_EQ(hw->liveUnits(), 0) << c.what;
    }
}

TEST_F(VoiceEngineTest, AServerThatAppearsLaterWorks) {
    // Constructed with no devices present, so the later success shows that devices are looked up
    // when Live starts and not once at construction.
    VoiceEngine engine;  // nothing there yet
    engine.toggleLive();
    EXPECT_EQ(engine.errorMessage(), kNoDevices);
    EXPECT_FALSE(engine.isLive());
    // Cleared by hand, so that the message of the first try cannot be mistaken for one from the
    // second.
    engine.setErrorMessage(std::nullopt);
    addDevices();
    engine.toggleLive();
    EXPECT_TRUE(engine.liveOutEngine());
    EXPECT_FALSE(engine.errorMessage());
}

TEST_F(VoiceEngineTest, RoutingPicksTheDevices) {
    addDevices();
    const std::uint32_t usb = hw->addDevice(input("USB Mic", "usb"));
    using R = VoiceEngine::LiveRouting;
    // The expected value lists microphone, output, monitor and whether it is a call. In call mode
    // the output is the cable and the chosen output device can only become the monitor; outside
    // call mode there is no monitor. A UID that is gone, or the cable as microphone, falls back as
    // if nothing had been chosen.
    struct Case {
        const char* what;
        bool callMode, hearMyself;
        std::optional<QString> inputUID, outputUID;
        R expected;
        std::uint32_t systemInput = 0;  // the system's default input; 0: the microphone
    } cases[] = {
        {"no output chosen: the default output", false, true, {}, {}, R{mic, phones, {}, false}},
        {"the chosen output", false, true, {}, "speakers", R{mic, speakers, {}, false}},
        {"a chosen output that is gone", false, true, {}, "gone", R{mic, phones, {}, false}},
        {"the chosen microphone", false, true, "usb", {}, R{usb, phones, {}, false}},
        {"the virtual mic is no microphone", false, true, "cable", {}, R{mic, phones, {}, false}},
        {"the system input, when it is a microphone", false, true, {}, {}, R{usb, phones, {}, false}, usb},
        {"the virtual mic as the system input is no microphone", false, true, {}, {}, R{mic, phones, {}, false}, cable},
        {"call mode: headphones get the monitor", true, true, {}, "phones", R{mic, cable, phones, true}},
        {"call mode: default headphones get it", true, true, {}, {}, R{mic, cable, phones, true}},
        {"call mode: no monitor on speakers", true, true, {}, "speakers", R{mic, cable, {}, true}},
        {"call mode: no monitor on the cable", true, true, {}, "cable", R{mic, cable, {}, true}},
        {"call mode without hear-myself", true, false, {}, "phones", R{mic, cable, {}, true}},
    };
    for (const Case& c : cases) {
        defaults().setBool("callMode", c.callMode);
        defaults().setBool("hearMyself", c.hearMyself);
        if (c.inputUID) defaults().setString("inputDeviceUID", *c.inputUID);
        else defaults().removeObject("inputDeviceUID");
        if (c.outputUID) defaults().setString("outputDeviceUID", *c.outputUID);
        else defaults().removeObject("outputDeviceUID");
        // Set again in every row: an earlier row may have chosen another input, and a call row may
        // have moved it to the cable.
        hw->setDefaultDevice(hal::Scope::input, c.systemInput ? c.systemInput : mic);
        VoiceEngine engine;
        if (c.callMode) {
            // A call route is made only while Live is on; the start itself is not needed here.
            hw->failStep("newInstance", 3);
            engine.toggleLive();
            // The failed start leaves Live on with a retry pending, which is the state the routing
            // needs. The failure is no longer wanted after that.
            hw->clearFailures();
        }
        const R r = VoiceEngineTesting::liveRouting(engine);
        EXPECT_EQ(r.mic, c.expected.mic) << c.what;
        EXPECT_EQ(r.output, c.expected.output) << c.what;
        EXPECT_EQ(r.monitor, c.expected.monitor) << c.what;
        EXPECT_EQ(r.isCall, c.expected.isCall) << c.what;
        if (c.callMode) {
            engine.toggleLive();
            // Live went off just before, so the retry ends the sequence when it comes due after
            // 0.4 s. Waiting 1.35 s lets that happen before the engine of this row is destroyed.
            runFor(450 * 3);
        }
    }
}

TEST_F(VoiceEngineTest, RecordingAloneNeverMakesACallRoute) {
    addDevices();
    defaults().setBool("callMode", true);
    VoiceEngine engine;
    engine.toggleRecording();
    ASSERT_TRUE(engine.liveOutEngine());
    // Call mode is on in the settings, but Live is off. Making a call route here would send a mere
    // recording to the other side of a call and take over the system input.
    EXPECT_FALSE(engine.liveIsCall());
    EXPECT_EQ(engine.liveOutEngine()->mainMixerNode().outputVolume(), 0.0f) << "muted while only recording";
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic) << "the system input is untouched";

    engine.toggleLive();  // Live in call mode: rebuilt as a call route
    ASSERT_TRUE(engine.liveOutEngine());
    // The rebuild changes three things together: the route becomes a call, the system input moves
    // to the cable and the mixer is no longer muted. Switching Live off has to undo all three
    // while the recording goes on.
    EXPECT_TRUE(engine.liveIsCall());
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable);
    EXPECT_EQ(engine.liveOutEngine()->mainMixerNode().outputVolume(), 1.0f);

    engine.toggleLive();  // Live off while recording: a normal, muted route again
    ASSERT_TRUE(engine.liveOutEngine());
    EXPECT_FALSE(engine.liveIsCall());
    EXPECT_TRUE(engine.isRecording());
    EXPECT_EQ(engine.liveOutEngine()->mainMixerNode().outputVolume(), 0.0f);
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic) << "the system input is back";
    EXPECT_FALSE(defaults().contains("micBeforeCallMode"));

    engine.toggleRecording();
    EXPECT_FALSE(engine.liveOutEngine());
}

TEST_F(VoiceEngineTest, CallModeMovesTheSystemInputAndPutsItBack) {
    addDevices();
    // A second microphone makes the restore checks sharper. The engine falls back to the first
    // physical input, which is the built-in one, so getting the USB microphone back proves that
    // the stored UID was used.
    const std::uint32_t usb = hw->addDevice(input("USB Mic", "usb"));
    hw->setDefaultDevice(hal::Scope::input, usb);
    defaults().setBool("callMode", true);
    {
        VoiceEngine engine;
        engine.toggleLive();
        ASSERT_TRUE(engine.liveIsCall());
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable);
        // The key holds the UID and not the device id, and it lasts as long as the input is
        // switched. A later engine can use it when a run ends without putting the input back.
        EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("usb"));
        EXPECT_TRUE(VoiceEngineTesting::switchedDefaultInput(engine));
        engine.toggleLive();
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), usb);
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
    }
    {
        // The user made the virtual mic the system input by hand: nothing is stored, and the
        // teardown gives the first physical input.
        hw->setDefaultDevice(hal::Scope::input, cable);
        VoiceEngine engine;
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable) << "nothing to repair";
        engine.toggleLive();
        ASSERT_TRUE(engine.liveIsCall());
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
        engine.toggleLive();
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic);
    }
    {
        // A run that ended without its teardown is repaired by the next engine.
        hw->setDefaultDevice(hal::Scope::input, cable);
        defaults().setString("micBeforeCallMode", "usb");
        VoiceEngine engine;
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), usb);
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
    }
    {
        // ... also when the stored microphone is gone.
        hw->setDefaultDevice(hal::Scope::input, cable);
        defaults().setString("micBeforeCallMode", "unplugged");
        VoiceEngine engine;
        // The stored UID matches no device, so the first physical input is taken. The key is
        // removed all the same, because the repair is complete.
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic);
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
    }
    {
        // Quitting puts it back.
        VoiceEngine engine;
        engine.toggleLive();
        ASSERT_EQ(hw->defaultDevice(hal::Scope::input), cable);
        // Runs the quit handlers without ending the test program. The signal is invoked by name
        // because it is private to QCoreApplication, and the direct connection makes the handlers
        // finish before the next line checks the input.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), mic);
        engine.toggleLive();
    }
}

TEST_F(VoiceEngineTest, ASoundServerRestartInCallModePutsTheMicrophoneBackWhenTheServerIsBack) {
    // The restarted server brings its devices back and re-applies the input it had stored:
    // the virtual mic. The engine must put the microphone from before back, and keep the
    // user's call mode.
    struct Case {
        const char* what;
        bool eventsWhileDown;  // the main thread sees the server away, else only its return
    } cases[] = {
        {"the server stays away for a while", true},
        {"the server is back before the engine notices", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedSystem::TearDown();
        SimulatedSystem::SetUp();
        // The row before leaves callMode set, and a row that failed midway could also leave
        // micBeforeCallMode. Either would change how this row's engine begins.
        TestHome::resetDefaults();
        addDevices();
        const std::uint32_t usb = hw->addDevice(input("USB Mic", "usb"));
        hw->setDefaultDevice(hal::Scope::input, usb);
        defaults().setBool("callMode", true);
        VoiceEngine engine;
        engine.toggleLive();
        ASSERT_TRUE(engine.liveIsCall());
        ASSERT_EQ(hw->defaultDevice(hal::Scope::input), cable);

        hw->setServerRunning(false);
        if (c.eventsWhileDown) {
            // Waiting runs the event loop, so the engine sees the server gone. In the other row
            // nothing runs between the two server calls, and the engine has to find out from the
            // return alone, with the same result.
            ASSERT_TRUE(waitFor([&] { return !engine.isLive(); }));
            // While the server is away the input cannot be set. Removing the key now would lose
            // the only record of which microphone to go back to.
            EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("usb"))
                << "kept while the input could not be put back";
        }
        hw->setServerRunning(true);
        EXPECT_TRUE(waitFor([&] { return hw->defaultDevice(hal::Scope::input) == usb; }))
            << "the system input is still the virtual mic";
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
        EXPECT_FALSE(engine.isLive());
        EXPECT_EQ(engine.errorMessage(), kNoServer);
        EXPECT_TRUE(engine.callMode()) << "a server restart is no choice of the user";
        EXPECT_EQ(defaults().boolValue("callMode"), true);

        // Talk Live works again in call mode, and its teardown restores once.
        engine.setErrorMessage(std::nullopt);
        // A second full cycle shows that the outage left nothing behind: the USB microphone is
        // remembered anew and comes back when Live is switched off.
        engine.toggleLive();
        ASSERT_TRUE(engine.liveIsCall());
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable);
        engine.toggleLive();
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), usb);
    }
}

TEST_F(VoiceEngineTest, AfterAnOutageTheMicrophoneFromBeforeIsWaitedForBeforeTheFirstOneListed) {
    struct Case {
        const char* what;
        bool comesBack;
    } cases[] = {
        {"it is listed a moment after the others", true},
        {"it never comes back: the first real microphone after a while", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedSystem::TearDown();
        SimulatedSystem::SetUp();
        TestHome::resetDefaults();
        addDevices();
        // Kept so that the same microphone, with the same UID, can be plugged in again later.
        Spec usbSpec = input("USB Mic", "usb");
        const std::uint32_t usb = hw->addDevice(usbSpec);
        hw->setDefaultDevice(hal::Scope::input, usb);
        defaults().setBool("callMode", true);
        VoiceEngine engine;
        engine.toggleLive();
        ASSERT_EQ(hw->defaultDevice(hal::Scope::input), cable);
        hw->setServerRunning(false);
        ASSERT_TRUE(waitFor([&] { return !engine.isLive(); }));
        // The server comes back without the USB microphone (yet).
        hw->setServerRunning(true);
        // Removed before the event loop runs again, so when the engine reacts to the server's
        // return it finds a list without the USB microphone.
        hw->removeDevice(usb);
        runFor(100);
        // The built-in microphone is already there. Taking it now would finish the restore too
        // early, and the user's own choice would be lost if it is listed a moment later.
        EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable) << "not the first microphone listed";
        EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("usb"));
        if (c.comesBack) {
            const std::uint32_t again = hw->addDevice(usbSpec);
            // Compared with the new id, because the device added again need not get its old one.
            // The engine has to recognise it by the UID stored in micBeforeCallMode.
            EXPECT_TRUE(waitFor([&] { return hw->defaultDevice(hal::Scope::input) == again; }));
        } else {
            // The fallback comes after the grace time, so the timeout is that time plus 3 s of
            // slack.
            EXPECT_TRUE(waitFor([&] { return hw->defaultDevice(hal::Scope::input) == mic; },
                                VoiceEngine::kRestoreGraceMs + 3000));
        }
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
    }
}

TEST_F(VoiceEngineTest, ALeftOverVirtualMicIsRepairedWhenTheServerComesUpAfterTheEngine) {
    addDevices();
    hw->setDefaultDevice(hal::Scope::input, cable);
    defaults().setString("micBeforeCallMode", "mic");
    // Stopped before the engine is constructed, so the repair at construction cannot succeed. The
    // key must survive that, and the engine must try again when the server appears.
    hw->setServerRunning(false);
    VoiceEngine engine;
    EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("mic"));
    hw->setServerRunning(true);
    EXPECT_TRUE(waitFor([&] { return hw->defaultDevice(hal::Scope::input) == mic; }));
    EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
}

TEST_F(VoiceEngineTest, AnInputThatCannotBePutBackIsTriedAgainOnTheNextDeviceChange) {
    addDevices();
    defaults().setBool("callMode", true);
    VoiceEngine engine;
    engine.toggleLive();
    ASSERT_EQ(hw->defaultDevice(hal::Scope::input), cable);
    // A status other than 0 makes setting the default input fail while the rest of the system
    // works.
    hw->setDefaultInputStatus(1);
    engine.toggleLive();
    EXPECT_EQ(hw->defaultDevice(hal::Scope::input), cable);
    EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("mic")) << "the failed restore keeps the key";
    hw->setDefaultInputStatus(0);
    // An output that has nothing to do with the microphone. Its arrival serves just as a device
    // change, which is the engine's occasion to try the restore again.
    hw->addDevice(output("Dock", "dock"));
    EXPECT_TRUE(waitFor([&] { return hw->defaultDevice(hal::Scope::input) == mic; }));
    EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
}

TEST_F(VoiceEngineTest, CallRouteRunsWhenTheInputCannotBeSwitched) {
    addDevices();
    hw->setDefaultInputStatus(1);
    defaults().setBool("callMode", true);
    VoiceEngine engine;
    engine.toggleLive();
    // A refused input switch does not stop the call route: the engine still plays into the cable,
    // and the user can choose it as microphone in the call program. The flag stays false because
    // no switch took place.
    EXPECT_TRUE(engine.liveIsCall());
    EXPECT_FALSE(VoiceEngineTesting::switchedDefaultInput(engine));
    EXPECT_FALSE(engine.errorMessage());
}

TEST_F(VoiceEngineTest, LosingADeviceInUse) {
    // Losing a device in use stops the run, but the message is for Live: a recording without Live
    // ends silently. Losing a device outside the route changes nothing.
    struct Case {
        const char* what;
        bool live, recording;
        bool lose;  // the output in use, else an unrelated device
        bool stopped;
        std::optional<QString> message;
    } cases[] = {
        {"live, output unplugged", true, false, true, true,
         "An audio device in use was disconnected (for example, headphones unplugged), so Live was stopped. Press "
         "Talk Live to continue."},
        {"recording only", false, true, true, true, std::nullopt},
        {"another device", true, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SimulatedSystem::TearDown();
        SimulatedSystem::SetUp();
        addDevices();
        const std::uint32_t other = hw->addDevice(output("Other", "other"));
        VoiceEngine engine;
        if (c.live) engine.toggleLive();
        if (c.recording) engine.toggleRecording();
        ASSERT_TRUE(engine.liveOutEngine()) << c.what;
        hw->removeDevice(c.lose ? phones : other);
        // The notice of the removal is handled in the event loop, so it needs time to arrive. The
        // row for the unrelated device needs the same wait, or it would pass before the engine had
        // a chance to react.
        runFor(50);
        EXPECT_EQ(engine.liveOutEngine() == nullptr, c.stopped) << c.what;
        EXPECT_EQ(engine.errorMessage(), c.message) << c.what;
        EXPECT_FALSE(engine.isRecording() && c.stopped) << c.what;
        if (c.stopped) {
            EXPECT_FALSE(engine.isLive()) << c.what;
            EXPECT_EQ(hw->liveUnits(), 0) << c.what;
        }
    }
}

TEST_F(VoiceEngineTest, ADeviceOfAnEarlierRunIsNotWatched) {
    addDevices();
    VoiceEngine engine;
    engine.toggleLive();  // plays to the headphones
    // Rebuilds the running path onto the speakers. The headphones belong to the route before, and
    // a watcher left on them would stop Live when they are removed below.
    engine.setOutputUID(QString("speakers"));
    ASSERT_TRUE(engine.liveOutEngine());
    // Taken after the switch, so that an equal chain later means the removal caused neither a stop
    // nor a rebuild.
    const auto chain = engine.liveChain();
    hw->removeDevice(phones);
    runFor(50);
    EXPECT_TRUE(engine.isLive());
    EXPECT_EQ(engine.liveChain(), chain);
    EXPECT_FALSE(engine.errorMessage());
    engine.toggleLive();
}

TEST_F(VoiceEngineTest, AnIsAliveChangeOfADevicePresentChangesNothing) {
    // A system that reports an is-alive change of a device that is still there (a device
    // reappearing).
    struct Reporting : hal::SimulatedHardware {
        using hal::SimulatedHardware::notifyIsAliveChanged;
    };
    auto reporting = std::make_shared<Reporting>();
    // The fixture's hw and the shared hardware must be the same object, replaced before devices
    // are added and the engine is built. Otherwise the test would add devices to one system while
    // the engine looked at another.
    hw = reporting;
    hal::AudioHardware::setShared(hw);
    addDevices();
    VoiceEngine engine;
    engine.toggleLive();
    const auto chain = engine.liveChain();
    ASSERT_TRUE(chain);
    reporting->notifyIsAliveChanged(phones);
    reporting->notifyIsAliveChanged(mic);
    runFor(50);
    EXPECT_EQ(engine.liveChain(), chain);
    EXPECT_TRUE(engine.isLive());
    EXPECT_FALSE(engine.errorMessage());
    engine.toggleLive();
}

TEST_F(VoiceEngineTest, NaturalVoiceChangesTheChainWithoutARestart) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::middleAgedMan());
    engine.toggleLive();
    ASSERT_TRUE(engine.liveChain());
    RenderEngine* running = engine.liveOutEngine();
    auto chain = engine.liveChain();
    EXPECT_EQ(chain->voice(), Voice::middleAgedMan());
    // The running chain gets the natural voice in place. The same engine and chain afterwards mean
    // that the sound is not interrupted, which a restart would do.
    engine.setBypass(true);
    EXPECT_EQ(engine.liveOutEngine(), running);
    EXPECT_EQ(engine.liveChain(), chain);
    EXPECT_EQ(chain->voice(), Voice::natural());
    engine.setVoice(Voice::oldLady());
    // The chosen voice is remembered while Natural voice is on and reaches the chain when it is
    // switched off. That is why the old lady and not the middle-aged man is expected below.
    EXPECT_EQ(chain->voice(), Voice::natural()) << "Natural voice wins over a new voice";
    engine.setBypass(false);
    EXPECT_EQ(chain->voice(), Voice::oldLady());
    EXPECT_EQ(engine.liveOutEngine(), running);
}

TEST_F(VoiceEngineTest, NaturalVoiceOnBeforeLiveStartsIsHeardNatural) {
    addDevices();
    VoiceEngine engine;
    engine.setVoice(Voice::middleAgedMan());
    engine.setBypass(true);
    engine.toggleLive();
    ASSERT_TRUE(engine.liveChain());
    EXPECT_EQ(engine.liveChain()->voice(), Voice::natural());
    std::vector<float> tone(48000);
    // Two partials, 220 Hz and 660 Hz at half the strength. A pitch shift would move both, and a
    // formant change would alter their balance, so the wave shape reveals either one.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * M_PI * 220 * double(i) / 48000) + 0.5 * std::sin(2 * M_PI * 660 * double(i) / 48000));
    hw->feedInput(mic, tone);
    for (std::size_t done = 0; done < tone.size(); done += 480) hw->advance(480, 480);
    const auto out = hw->rendered(phones);
    ASSERT_EQ(out.size(), 2u);
    // The microphone's own wave, a little later: no shift, no formant change.
    const std::vector<float> later(tone.begin() + 9600, tone.end());
    // Both pieces begin 9600 frames, or 0.2 s, into the run, which leaves out the start-up.
    const std::vector<float> heard(out[0].begin() + 9600, out[0].end());
    EXPECT_GT(clipfiles::correlation(later, heard, 4800, 24000), 0.95) << "the output is the microphone's voice";
}

TEST_F(VoiceEngineTest, TheCloningServiceIsHeldWeakly) {
    VoiceEngine engine;
    EXPECT_EQ(engine.cloner(), nullptr);
    auto* cloner = new VoiceCloner;
    engine.setCloner(cloner);
    EXPECT_EQ(engine.cloner(), cloner);
    // The test owns the service and deletes it while the engine still refers to it. The engine
    // must then answer with null, because a plain stored pointer would dangle.
    delete cloner;
    EXPECT_EQ(engine.cloner(), nullptr) << "a service that is gone is none";
}

TEST_F(VoiceEngineTest, MicrophonePermission) {
    addDevices();
    // The grant column is the answer to a request and matters just for notDetermined. The denied
    // and restricted rows have it set to true and still expect a refusal, so the stored status has
    // to win.
    struct Case {
        const char* what;
        MicPermission::Status status;
        bool grant;
        bool live, denied;
    } cases[] = {
        {"authorised", MicPermission::Status::authorized, true, true, false},
        {"asked and granted", MicPermission::Status::notDetermined, true, true, false},
        {"asked and refused", MicPermission::Status::notDetermined, false, false, true},
        {"denied", MicPermission::Status::denied, true, false, true},
        {"restricted", MicPermission::Status::restricted, true, false, true},
    };
    for (const Case& c : cases) {
        permission->setStatus(c.status);
        permission->setGrantOnRequest(c.grant);
        VoiceEngine engine;
        engine.toggleLive();
        // The answer to a request may arrive through the event loop, so the test waits for either
        // result. The checks that follow decide whether it was the right one.
        waitFor([&] { return engine.isLive() || engine.micDenied(); }, 1000);
        EXPECT_EQ(engine.isLive(), c.live) << c.what;
        EXPECT_EQ(engine.micDenied(), c.denied) << c.what;
        EXPECT_EQ(engine.liveOutEngine() != nullptr, c.live) << c.what;
        if (engine.isLive()) engine.toggleLive();
    }
    // The answer comes after the engine is gone: nothing happens.
    permission->setStatus(MicPermission::Status::notDetermined);
    permission->setGrantOnRequest(true);
    {
        // The engine is destroyed at the end of this block, before the event loop has run. An
        // answer delivered later must not reach into the destroyed engine or start any units.
        VoiceEngine engine;
        engine.toggleLive();
    }
    runFor(100);
    EXPECT_EQ(hw->liveUnits(), 0);
}

// Every real-time callback of Live, the microphone's as much as the outputs', on the normal
// path and on the cloned-voice path (worker and Natural voice): recording, the level and the
// samples for the worker are handed on to other threads.
TEST_F(VoiceEngineTest, TheLiveRenderPathAllocatesNothingAndTakesNoLock) {
    addDevices();
    defaults().setBool("callMode", true);  // with a monitor: the bridge is on the path too
    clonertest::installInterpreter();
    clonertest::useTestBackend();
    QTemporaryDir dir;
    const QString sample = dir.filePath("sample.wav");
    {
        AudioFileSettings settings;
        settings.sampleRate = 48000;
        settings.channelCount = 1;
        // The file object ends with this block, so the sample is complete and closed before a
        // cloned voice refers to it. It holds six seconds of a synthetic vowel in mono.
        AudioFile file(sample, settings);
        const std::vector<float> vowel = testsignal::vowel(180, 48000, 6 * 48000);
        PcmBuffer buffer(AudioFormat(48000, 1), std::uint32_t(vowel.size()));
        std::copy(vowel.begin(), vowel.end(), buffer.channel(0));
        // Copying samples does not change how many frames of the buffer count as filled, so that
        // number is set before writing.
        buffer.setFrameLength(std::uint32_t(vowel.size()));
        file.write(buffer);
    }
    struct Case {
        const char* path;
        bool cloned, natural, recording;
    } cases[] = {
        {"normal live", false, false, false},
        {"normal live, recording", false, false, true},
        {"cloned voice", true, false, false},
        {"cloned voice, recording", true, false, true},
        {"cloned voice, Natural voice", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Declared before the engine and therefore destroyed after it, so the service outlives the
        // engine that uses it.
        VoiceCloner cloner;
        VoiceEngine engine;
        engine.setCloner(&cloner);
        engine.setVoice(Voice::oldLady());
        if (c.cloned) engine.setClone(CloneTarget{QUuid::createUuid(), "Ann", {{sample, "words"}}});
        engine.setBypass(c.natural);
        engine.toggleLive();
        if (c.recording) engine.toggleRecording();
        ASSERT_TRUE(engine.isLive()) << engine.errorMessage().value_or("").toStdString();
        // These checks make sure the intended path is running: the clone queue exists for cloned
        // voices, the route is a call and the recording file is open as the row says. Without them
        // a row could measure the wrong path and pass.
        ASSERT_EQ(VoiceEngineTesting::cloneQueue(engine) != nullptr, c.cloned);
        ASSERT_TRUE(engine.liveIsCall());
        ASSERT_EQ(VoiceEngineTesting::recordingFileOpen(engine), c.recording);
        DeviceOutput* out = VoiceEngineTesting::output(engine);
        DeviceOutput* monitor = VoiceEngineTesting::monitor(engine);
        ASSERT_TRUE(out && monitor);
        // Two seconds of input, well above the 4800 frames used for priming and the 4704 delivered
        // in the measured rounds, so the microphone does not run dry.
        hw->feedInput(mic, std::vector<float>(96000, 0.1f));
        hw->advance(4800, 480);  // primes the graph and the bridges
        PcmBuffer buffer(AudioFormat(48000, 2), 4096);
        // 4096 is much larger than the 480 used for priming, so a buffer that grows on demand
        // would show up as an allocation. 128 afterwards covers a block smaller than those before
        // it.
        for (std::uint32_t frames : {480u, 4096u, 128u}) {
            // Prepared before the counting scope opens, so that the test's own setup is not
            // counted.
            AudioBufferList list = buffer.listForFrames(frames);
            AllocationCounter::Scope scope;
            // The microphone's callback runs first and supplies what the two outputs then render.
            // All three are called on this thread inside the scope, so their allocations and locks
            // are added up for each block size.
            EXPECT_EQ(hw->deliverInput(mic, frames), 0);
            EXPECT_EQ(out->render(frames, &list), 0);
            EXPECT_EQ(monitor->render(frames, &list), 0);
            EXPECT_EQ(scope.allocations(), 0u) << frames;
            EXPECT_EQ(scope.locks(), 0u) << frames;
        }
        if (c.recording) engine.toggleRecording();
        engine.toggleLive();
    }
}
