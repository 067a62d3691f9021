/*
 * Drives the recording half of the cloned-voice page through its own buttons, on a simulated
 * microphone and a clock the tests step. A test presses the record button, feeds sound with
 * speak(), and ends the recording by a second press, by moving the clock 25 s past the press, by
 * calling the page, or by hiding it. The outcome is then read from the library through voice(),
 * and from the page's script, readout and request state. Sound and page time are separate: speak()
 * adds audio without moving the clock, and clock.advance() moves the page's timing without adding
 * audio.
 */
#include "PageFixture.h"

#include "clonepage/LevelBar.h"
#include "cloning/ReadingScripts.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

class CloneViewRecorderTest : public PageFixture {
protected:
    // The interpreter and test backend go in before open(), because open() creates the VoiceCloner
    // and the page on top of them.
    void SetUp() override {
        PageFixture::SetUp();
        setUpCloning();
        open();
    }
    // Finds the listed sentences by plain substring search. The result is a set so that two
    // scripts can be intersected with &: an empty intersection means they share no listed
    // sentence. Text that isn't in the list adds nothing.
    QSet<QString> sentencesIn(const QString& script) {
        QSet<QString> found;
        for (const QString& s : ReadingScripts::sentences())
            if (script.contains(s)) found.insert(s);
        return found;
    }
};

TEST_F(CloneViewRecorderTest, TheReadoutCountsUpWithItsHintsAndTheBarStopsAtTwentyFive) {
    // 4.9 lies just under the 5 s bound and 5.0 exactly on it, so the pair shows that the bound
    // itself already gets the next hint.
    const struct {
        double t;
        const char* text;
    } cases[] = {{4.9, "4.9 s \u00B7 keep going\u2026"},
                 {5.0, "5.0 s \u00B7 good, a bit more\u2026"},
                 {12.0, "12.0 s \u00B7 great, stop whenever you like"}};
    for (const auto& c : cases) EXPECT_EQ(CloneView::readoutText(c.t), QString::fromUtf8(c.text));

    EXPECT_EQ(page->recordButton()->text(), "Record Sample");
    EXPECT_EQ(page->recorderHint()->text(), QString("Aim for 12\u201320 s; it stops by itself at 25 s."));
    page->recordButton()->click();
    ASSERT_TRUE(engine->isRecording());
    ASSERT_TRUE(page->recordingStarted());
    // Qt takes a single & in a button's text as the mark of a shortcut key, so the stored text has
    // to hold two for one to be drawn.
    EXPECT_EQ(page->recordButton()->text(), "Stop && Add Sample") << "an ampersand shown as itself";
    EXPECT_TRUE(page->recordButton()->isEnabled());
    EXPECT_FALSE(page->newSentencesButton()->isEnabled());
    EXPECT_TRUE(page->readoutLabel()->isVisible());
    EXPECT_TRUE(page->levelBar()->isVisible());
    EXPECT_FALSE(page->recorderHint()->isVisible());

    // The label changes through the refreshReadout() call that follows each step, so the clock has
    // to move first and the refresh come second.
    clock.advance(4.9);
    page->refreshReadout();
    EXPECT_EQ(page->readoutLabel()->text(), CloneView::readoutText(4.9));
    EXPECT_FALSE(page->readoutLabel()->styleSheet().contains("rgb(40, 167, 69)"));
    // The bar counts tenths of a second: 4.9 s gives 49.
    EXPECT_EQ(page->readoutBar()->value(), 49);
    clock.advance(0.1);
    page->refreshReadout();
    EXPECT_EQ(page->readoutLabel()->text(), CloneView::readoutText(5.0));
    clock.advance(7.0);
    page->refreshReadout();
    EXPECT_EQ(page->readoutLabel()->text(), CloneView::readoutText(12.0));
    EXPECT_TRUE(page->readoutLabel()->styleSheet().contains("rgb(40, 167, 69)")) << "green from 12 s";
    EXPECT_TRUE(page->readoutBar()->styleSheet().contains("rgb(40, 167, 69)"));
    screenshot("clone-page-recording");
    page->recordButton()->click();
    EXPECT_FALSE(engine->isRecording());
    EXPECT_FALSE(page->sampleRequestPending());
}

TEST_F(CloneViewRecorderTest, ARecordingIsAddedWithItsScriptAndAFreshScriptFollows) {
    page->setScript("Hi, it's me. I just wanted to check in and see how your day is going.");
    // Copied before the second press, because adding the sample replaces the page's script.
    const QString read = page->script();
    page->recordButton()->click();
    ASSERT_TRUE(engine->isRecording());
    speak(1.5);
    page->recordButton()->click();
    ASSERT_EQ(voice().samples.size(), 1);
    // The length comes from the audio fed in by speak(1.5), as the clock hasn't moved since the
    // press. The 0.1 s of slack allows for frames at either end of the recording.
    EXPECT_NEAR(voice().samples[0].duration, 1.5, 0.1);
    EXPECT_NE(page->script(), read);
    EXPECT_TRUE((sentencesIn(page->script()) & sentencesIn(read)).isEmpty()) << "never a sentence just read";
    EXPECT_FALSE(page->autoStopPending());
    // pendingWaits() skips a wait whose handle is gone, so zero shows that the page dropped the
    // handle of its 25 s wait and not merely that it would ignore it.
    EXPECT_EQ(clock.pendingWaits(), 0) << "finishing by hand cancels the automatic stop";
    // Transcribing goes on after the sample is stored. Waiting for it here keeps it from still
    // running when TearDown takes the page and library away.
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
}

TEST_F(CloneViewRecorderTest, TheAutomaticStopComesTwentyFiveSecondsAfterThePress) {
    page->recordButton()->click();
    speak(1.2);
    // The press was at 1000 on the clock and speak() didn't move it, so this reaches 1024.9, just
    // short of the stop at 1025. The next 0.1 s lands on it.
    clock.advance(24.9);
    EXPECT_TRUE(engine->isRecording());
    EXPECT_TRUE(page->sampleRequestPending());
    clock.advance(0.1);
    EXPECT_FALSE(engine->isRecording()) << "stopped by itself";
    EXPECT_FALSE(page->sampleRequestPending());
    EXPECT_EQ(voice().samples.size(), 1);
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
}

TEST_F(CloneViewRecorderTest, BeforeMicrophoneAccessIsDecidedTheStopStillCountsFromThePress) {
    // SetUp already made a page, so it is replaced to have one that starts with the permission
    // undecided.
    page.reset();
    permission->setStatus(MicPermission::Status::notDetermined);
    permission->setGrantOnRequest(false);  // the user refuses
    makePage();
    page->recordButton()->click();
    // A request exists from the press on, while recordingStarted() stays empty until the engine
    // really records. The button follows the request and the readout follows the recording.
    EXPECT_TRUE(page->sampleRequestPending());
    EXPECT_FALSE(page->recordingStarted());
    EXPECT_EQ(page->recordButton()->text(), "Stop && Add Sample") << "an ampersand shown as itself";
    EXPECT_TRUE(page->recorderHint()->isVisible());
    // Gives a refusal that arrives through the event loop time to be handled before the clock
    // jumps.
    settle();
    QThread::msleep(50);
    settle();
    clock.advance(25);
    EXPECT_FALSE(page->sampleRequestPending());
    EXPECT_TRUE(voice().samples.isEmpty());
    EXPECT_FALSE(cloner->errorMessage()) << "nothing about length when nothing was recorded";
}

TEST_F(CloneViewRecorderTest, AfterThePromptIsAllowedTheReadoutStartsWhenRecordingDoes) {
    page.reset();
    permission->setStatus(MicPermission::Status::notDetermined);
    permission->setGrantOnRequest(true);
    makePage();
    page->recordButton()->click();
    EXPECT_FALSE(page->recordingStarted()) << "requested, not yet recording";
    // The press was at 1000, so recording is expected to be stamped 1003 while the automatic stop
    // stays due at 1025.
    clock.advance(3);  // the user takes a while to answer
    ASSERT_TRUE(waitFor([&] { return engine->isRecording(); }, 5000));
    ASSERT_TRUE(page->recordingStarted());
    EXPECT_DOUBLE_EQ(*page->recordingStarted(), clock.now()) << "stamped when recording began";
    EXPECT_TRUE(page->readoutLabel()->isVisible());
    speak(1.5);
    // 3 + 21.9 = 24.9 s after the press, so the request must still be open.
    clock.advance(21.9);
    EXPECT_TRUE(page->sampleRequestPending());
    clock.advance(0.1);  // 25 s after the press, 22 s after recording began
    EXPECT_FALSE(page->sampleRequestPending());
    EXPECT_EQ(voice().samples.size(), 1);
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
}

TEST_F(CloneViewRecorderTest, AShortRecordingIsRefusedAndTheScriptStays) {
    const QString script = page->script();
    page->recordButton()->click();
    // 0.6 s is refused, while the 1.2 s recording in the automatic stop test is kept, so the
    // shortest usable length lies between the two.
    speak(0.6);
    page->recordButton()->click();
    EXPECT_TRUE(voice().samples.isEmpty());
    ASSERT_TRUE(cloner->errorMessage());
    EXPECT_EQ(*cloner->errorMessage(),
              "That recording was too short to use. Press Record Sample, read the sentences, then press Stop.");
    EXPECT_EQ(page->script(), script);
    EXPECT_TRUE(engine->clipURL()) << "the short recording stays the engine's clip";
}

TEST_F(CloneViewRecorderTest, ARecordingBelongsToTheVoiceItWasStartedFor) {
    const QUuid first = voice().id;
    page->recordButton()->click();
    speak(1.5);
    library->createVoice("Someone else");  // selected while the recording runs
    ASSERT_NE(voice().id, first);
    // The request keeps the id of the voice selected at the press, so a later change of selection
    // doesn't redirect the sample.
    EXPECT_EQ(page->sampleRequestVoice(), first);
    page->finishSampleRecording();
    for (const ClonedVoice& v : library->voices()) {
        if (v.id == first) EXPECT_EQ(v.samples.size(), 1) << "added to the voice it was recorded for";
        else EXPECT_TRUE(v.samples.isEmpty()) << "never to the voice selected meanwhile";
    }
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
}

TEST_F(CloneViewRecorderTest, TheButtonWaitsForLiveAndForARecordingOfTheTransportCard) {
    // Started on the engine directly, so the page has no request of its own. That is what disables
    // the button here; during the page's own recording it stays enabled, as the way to stop.
    engine->toggleRecording();  // a clip recording from the transport card
    settle();
    EXPECT_FALSE(page->recordButton()->isEnabled());
    engine->toggleRecording();
    settle();
    EXPECT_TRUE(page->recordButton()->isEnabled());
    engine->toggleLive();
    ASSERT_TRUE(waitFor([&] { return engine->isLive(); }, 5000));
    settle();
    EXPECT_FALSE(page->recordButton()->isEnabled());
    EXPECT_EQ(page->recorderHint()->text(), "Stop Live to record a sample.");
    engine->toggleLive();
    settle();
}

TEST_F(CloneViewRecorderTest, LeavingThePageDuringARecordingFinishesIt) {
    page->recordButton()->click();
    speak(1.5);
    page->hide();
    EXPECT_FALSE(engine->isRecording());
    EXPECT_EQ(voice().samples.size(), 1);
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
    // Hiding the page has already stored the sample. Destroying it is a second occasion to finish
    // the same recording, and the count has to stay at 1.
    page.reset();
    EXPECT_EQ(voice().samples.size(), 1) << "not added twice";
    settle();
}

TEST_F(CloneViewRecorderTest, NewSentencesNeverRepeatTheScriptItReplaces) {
    // Repeated because a single draw could avoid the old sentences by luck.
    for (int i = 0; i < 20; ++i) {
        const QString before = page->script();
        page->newSentencesButton()->click();
        EXPECT_TRUE((sentencesIn(page->script()) & sentencesIn(before)).isEmpty()) << before.toStdString();
        EXPECT_EQ(sentencesIn(page->script()).size(), 3);
    }
}
