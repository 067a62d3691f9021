// The transport card and the calls panel on the private sound server, through their real
// widgets: speech played into the test microphone, what comes out recorded from the sinks.
#include "DevicePickers.h"
#include "LevelMeter.h"
#include "TestHome.h"
#include "TransportCard.h"
#include "VoiceDetailView.h"
#include "devices/AudioDeviceList.h"
#include "devices/server/SoundServer.h"
#include "engine/VoiceEngine.h"
#include "engine/server/LiveAudio.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"
#include "voices/VoiceStore.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

using namespace liveaudio;

namespace {

// play() feeds speech into this node, and it is also the id the engine reports once "Test
// Microphone" has been picked.
const QString kMicFeed = "mivo_test_mic_feed";
const QString kSpeakers = "mivo_test_speakers";
const QString kHeadphones = "mivo_test_headphones";

// Builds the store, engine and device list by hand and hands them to a real detail page, so a
// click on the card runs through to the sound server. openPage() must come before card(), which
// dereferences the page.
class TransportServerTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        // The base set-up can skip or fail without leaving this function, so it is checked here.
        // The members then stay null, which is why TearDown() tests the engine before asking
        // whether it is live.
        if (IsSkipped() || HasFatalFailure()) return;
        TestHome::resetDefaults();
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        // Both defaults are set before the device list and the engine are built, so that they
        // start from known devices.
        pactl({"set-default-source", "mivo_test_mic"});
        pactl({"set-default-sink", kSpeakers});
        store = std::make_unique<VoiceStore>();
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
        // As the main window does: the edited voice reaches the engine.
        QObject::connect(store.get(), &VoiceStore::voicesChanged, engine.get(), [this] {
            // Only the voice the page edits is passed on; a change to another voice must not
            // replace the one in use.
            for (const Voice& v : store->voices())
                if (v.id == voiceID) engine->setVoice(v);
        });
    }
    void TearDown() override {
        // The page holds plain pointers to the store, the engine and the device list, so it goes
        // first. Live is then stopped while the engine still exists.
        page.reset();
        if (engine && engine->isLive()) engine->toggleLive();
        engine.reset();
        devices.reset();
        store.reset();
        MicPermission::setShared(nullptr);
        TestHome::resetDefaults();
        SoundServer::TearDown();
    }

    void openPage(qsizetype index) {
        voiceID = store->voices().at(index).id;
        // The voicesChanged connection only reports later edits, so the starting voice is given to
        // the engine directly.
        engine->setVoice(store->voices().at(index));
        page = std::make_unique<VoiceDetailView>(store.get(), voiceID, engine.get(), devices.get());
        page->resize(760, 700);
        page->show();
        pump(50);
    }
    // Picks the entry named `title` in a device menu, as a click does.
    static void choose(QComboBox* menu, const QString& title) {
        // findText() gives -1 for a title that is not in the menu, which fails here before the
        // index is used.
        const int i = menu->findText(title);
        ASSERT_GE(i, 0) << title.toStdString();
        menu->setCurrentIndex(i);
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the
        // user, so the signal is sent by hand.
        emit menu->activated(i);
    }
    TransportCard& card() { return *page->transportCard(); }

    const std::vector<float>& sentence() {
        // Made on the first call and kept, so the tests in one run share the same samples.
        static const std::vector<float> s = speech("We were away a year ago, and now we are home again.");
        return s;
    }

    std::unique_ptr<VoiceStore> store;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
    std::unique_ptr<VoiceDetailView> page;
    QUuid voiceID;
};

TEST_F(TransportServerTest, TalkLiveSpeaksThroughTheVoiceAndThePickersMoveTheSound) {
    const std::vector<float>& input = sentence();
    ASSERT_GT(input.size(), std::size_t(kRate)) << "espeak-ng and sox make the sentence";
    const double inputF0 = medianPitch(input);
    ASSERT_GT(inputF0, 0);
    openPage(0);  // Old Lady: up 6.5 semitones
    // The pitch is stored in cents: 650 / 100 gives the 6.5 semitones expected between input and
    // output.
    const float shift = store->voices()[0].pitch / 100;
    choose(card().devicePickers()->micMenu(), "Test Microphone");
    choose(card().devicePickers()->outputMenu(), "Test Speakers");
    EXPECT_EQ(engine->inputUID(), kMicFeed);

    card().liveButton()->click();
    // The wait also ends when Live switches itself off, so a failed start reaches the next check,
    // with its error message, instead of running into the time limit.
    ASSERT_TRUE(waitFor([&] { return engine->liveOutEngine() != nullptr || !engine->isLive(); }));
    ASSERT_TRUE(engine->isLive()) << engine->errorMessage().value_or("").toStdString();
    EXPECT_EQ(card().liveButton()->text(), "Stop Live");
    pump(300);

    // Keeps the highest level seen during the whole sentence; a reading taken afterwards would
    // only give the last one.
    double loudest = 0;
    QObject::connect(engine->meter(), &LevelMonitor::valueChanged, page.get(),
                     [&] { loudest = std::max(loudest, card().levelMeter()->targetFraction()); });
    {
        // A sink's monitor source carries what is played to that sink. Both recorders open before
        // the speech starts, so its beginning is not lost.
        Recorder speakers(kSpeakers + ".monitor");
        Recorder headphones(kHeadphones + ".monitor");
        ASSERT_TRUE(play(input, kMicFeed, {&speakers, &headphones}));
        const std::vector<float> out = speakers.stop();
        ASSERT_GT(rmsOf(out), 0.005) << "the voice reached the speakers";
        // The unchosen output must stay silent, or the sound would be going to both.
        EXPECT_LT(rmsOf(headphones.stop()), 0.001);
        // With a shift of 6.5, a measured rise from 5.5 to 7.5 semitones passes; unchanged speech,
        // at about 0, does not.
        EXPECT_NEAR(semitones(inputF0, medianPitch(out)), shift, 1.0) << "through the selected voice";
    }
    EXPECT_GT(loudest, 0.3) << "the meter moved with the speech";

    // Another output from the menu while Live runs: the sound moves there.
    choose(card().devicePickers()->outputMenu(), "Test Headphones");
    EXPECT_EQ(engine->outputUID(), kHeadphones);
    ASSERT_TRUE(waitFor([&] { return engine->liveOutEngine() != nullptr; }));
    EXPECT_TRUE(engine->isLive());
    pump(300);
    {
        Recorder speakers(kSpeakers + ".monitor");
        Recorder headphones(kHeadphones + ".monitor");
        ASSERT_TRUE(play(input, kMicFeed, {&speakers, &headphones}));
        EXPECT_GT(rmsOf(headphones.stop()), 0.005) << "the voice moved to the headphones";
        // Silence here shows that the sound moved and was not merely copied to the second output.
        EXPECT_LT(rmsOf(speakers.stop()), 0.001);
    }
    card().liveButton()->click();
    EXPECT_FALSE(engine->isLive());
    EXPECT_EQ(card().levelMeter()->fillWidth(), 0);
}

TEST_F(TransportServerTest, RecordThenPlayPlaysTheRecordingBack) {
    const std::vector<float>& input = sentence();
    ASSERT_FALSE(input.empty());
    openPage(1);
    choose(card().devicePickers()->micMenu(), "Test Microphone");
    choose(card().devicePickers()->outputMenu(), "Test Speakers");
    EXPECT_FALSE(card().playButton()->isEnabled()) << "no clip yet";

    card().recordButton()->click();
    // Both conditions are needed before speaking: the recording has begun and the audio engine
    // behind it runs.
    ASSERT_TRUE(waitFor([&] { return engine->isRecording() && engine->liveOutEngine() != nullptr; }))
        << engine->errorMessage().value_or("").toStdString();
    EXPECT_EQ(card().recordButton()->text(), "Stop");
    pump(300);
    {
        Recorder speakers(kSpeakers + ".monitor");
        ASSERT_TRUE(play(input, kMicFeed, {&speakers}, 300));
        // The engine runs while recording, yet with Live off nothing of the microphone may be
        // heard.
        EXPECT_LT(rmsOf(speakers.stop()), 0.001) << "recording with Live off plays nothing";
    }
    card().recordButton()->click();
    ASSERT_TRUE(waitFor([&] { return engine->clipURL().has_value(); })) << engine->errorMessage().value_or("").toStdString();
    // Samples divided by the rate give seconds. The clip also holds the pauses around the speech,
    // hence the tolerance of a whole second.
    EXPECT_NEAR(engine->clipDuration(), input.size() / kRate, 1.0);
    EXPECT_TRUE(card().playButton()->isEnabled());
    EXPECT_TRUE(card().statusLabel()->text().startsWith("Clip ready ("));

    // Opened before the click so that the start of the playback is captured.
    Recorder speakers(kSpeakers + ".monitor");
    card().playButton()->click();
    ASSERT_TRUE(waitFor([&] { return engine->isPlaying(); })) << engine->errorMessage().value_or("").toStdString();
    EXPECT_EQ(card().playButton()->text(), "Stop");
    EXPECT_EQ(card().statusLabel()->text(), "Playing clip as " + store->voices()[1].name + ".");
    // Each poll also collects what the recorder has so far, so the whole playback is gathered
    // while waiting for its end.
    ASSERT_TRUE(waitFor([&] {
        speakers.collect();
        return !engine->isPlaying();
    }, 30000));
    const std::vector<float> out = speakers.stop();
    EXPECT_GT(rmsOf(out), 0.005) << "the recording came back through the voice";
    // Nobody pressed Stop: the button returns to its first label when the clip ends by itself.
    EXPECT_EQ(card().playButton()->text(), "Play in Voice");
}

}  // namespace
