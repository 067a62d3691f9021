/*
 * Tests the card that records, plays, exports and goes live, from the choice of its status text up
 * to runs of the fixture's engine. The table tests hand a State made by hand to status() or
 * apply() and compare texts and enabled controls. The other card tests mostly work through the
 * card's own controls and check that engine and card agree. The export tests swap the shared file
 * panel and revealer for scripted ones before they trigger an action, and put null back at the
 * end. The level meter tests need no fixture: they use a monitor whose clock is a local variable.
 */
#include "AppFixture.h"
#include "LevelMeter.h"
#include "TransportCard.h"

#include "engine/LevelMonitor.h"
#include "platform/core/UserDefaults.h"
#include "platform/ui/FileRevealer.h"
#include "platform/ui/ScriptedFilePanel.h"

#include <QFileInfo>
#include <QProcess>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace {

using State = TransportCard::State;

class TransportCardTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        makeObjects();
    }
    // The card is shown and settled before it is returned, because a child widget counts as
    // visible only when its window is shown. The caller owns it and lets it go at the end of the
    // test, before the fixture's engine and devices.
    std::unique_ptr<TransportCard> card(const QString& name = "Robot") {
        auto c = std::make_unique<TransportCard>(name, engine.get(), devices.get());
        c->resize(720, 300);
        c->show();
        settle();
        return c;
    }
};

// status() needs only a state and a name, so no engine or widget is made. The number at the start
// of `what` is the rule's place in the order; a case also sets flags of later rules, to show that
// the earlier one wins.
TEST(TransportStatus, TheFirstRuleThatAppliesGivesTheText) {
    const QString clip12 = "Clip ready (12.0 s). Switch voices and press Play to compare.";
    // Starts from the default state and lets the function change it, so a case names only the
    // fields that matter to it.
    auto with = [](std::function<void(State&)> f) {
        State s;
        f(s);
        return s;
    };
    struct Case {
        const char* what;
        State state;
        QString text;
    };
    // Case 4 is live and in call mode as well, yet recording comes first and decides the text. In
    // case 6 call mode hides that the cloned voice is still starting; without it the same flags
    // give case 7. Call mode while not live matches no call rule and falls through to the idle
    // text. A clip of 2.96 s is shown with one decimal, so it reads 3.0 s.
    const std::vector<Case> cases = {
        {"1 exporting", with([](State& s) { s.isExporting = true, s.isRecording = true, s.isLive = true; }),
         "Exporting\u2026"},
        {"2 exporting a cloned voice", with([](State& s) { s.isExporting = true, s.hasClone = true, s.isConverting = true; }),
         "Converting and exporting\u2026"},
        {"3 converting", with([](State& s) { s.isConverting = true, s.isRecording = true; }),
         "Re-speaking the clip in Robot's voice\u2026"},
        {"4 recording", with([](State& s) { s.isRecording = true, s.isLive = true, s.callMode = true; }),
         "Recording your normal voice \u2014 play it back to hear it in any voice."},
        {"5 call mode, natural voice, cloned voice", with([](State& s) { s.isLive = true, s.callMode = true, s.bypass = true, s.hasClone = true; }),
         "In call mode with your natural voice. Turn off Natural voice to change it again."},
        {"6 call mode", with([](State& s) { s.isLive = true, s.callMode = true, s.hasClone = true, s.isStreamStarting = true; }),
         "In call mode: apps using the system mic now hear Robot."},
        {"7 cloned voice starting", with([](State& s) { s.isLive = true, s.hasClone = true, s.isStreamStarting = true; }),
         "Loading Robot's voice\u2026"},
        {"8 cloned voice live, fastest", with([](State& s) { s.isLive = true, s.hasClone = true, s.cloneLatency = CloneLatency::fastest; }),
         "Live as Robot: your speech comes out in their voice ~0.3 s behind you."},
        {"8 cloned voice live, clearest", with([](State& s) { s.isLive = true, s.hasClone = true, s.cloneLatency = CloneLatency::clearest, s.isPlaying = true; }),
         "Live as Robot: your speech comes out in their voice ~0.6 s behind you."},
        {"9 live", with([](State& s) { s.isLive = true, s.bypass = true, s.isPlaying = true, s.hasClip = true; }),
         "Live \u2014 use headphones to avoid feedback. Tweak the sliders while you talk."},
        {"9 call mode off the air", with([](State& s) { s.callMode = true, s.bypass = true; }),
         "Talk Live to hear yourself transformed, or Record a clip and play it back in any voice."},
        {"10 playing", with([](State& s) { s.isPlaying = true, s.hasClip = true, s.clipDuration = 3; }),
         "Playing clip as Robot."},
        {"11 clip ready", with([](State& s) { s.hasClip = true, s.clipDuration = 12; }), clip12},
        {"11 clip ready, rounded", with([](State& s) { s.hasClip = true, s.clipDuration = 2.96, s.hasClone = true; }),
         "Clip ready (3.0 s). Switch voices and press Play to compare."},
        {"12 idle", State{}, "Talk Live to hear yourself transformed, or Record a clip and play it back in any voice."},
        {"13 idle with a cloned voice", with([](State& s) { s.hasClone = true; }),
         "Talk Live to speak as Robot, or Record a clip and Play in Voice to convert it."},
    };
    for (const Case& c : cases) EXPECT_EQ(TransportCard::status(c.state, "Robot"), c.text) << c.what;
}

TEST_F(TransportCardTest, ControlsAreEnabledByTheEngineState) {
    // One card goes through all the cases in turn, so apply() must also take back what the case
    // before it set, such as the "Stop" title left by "recording".
    auto c = card();
    auto with = [](std::function<void(State&)> f) {
        State s;
        f(s);
        return s;
    };
    struct Case {
        const char* what;
        State state;
        bool record, play, exportItem;
        const char* recordTitle;
        const char* playTitle;
    };
    // Play needs a clip and is off while recording or converting. Record is off only during an
    // export. Export needs a clip too, and is off while recording or exporting but stays on while
    // converting.
    const std::vector<Case> cases = {
        {"no clip", State{}, true, false, false, "Record", "Play in Voice"},
        {"a clip", with([](State& s) { s.hasClip = true; }), true, true, true, "Record", "Play in Voice"},
        {"recording", with([](State& s) { s.hasClip = true, s.isRecording = true; }), true, false, false, "Stop", "Play in Voice"},
        // Export stays off while one runs, so two exports never write the same file.
        {"exporting", with([](State& s) { s.hasClip = true, s.isExporting = true; }), false, true, false, "Record", "Play in Voice"},
        {"playing", with([](State& s) { s.hasClip = true, s.isPlaying = true; }), true, true, true, "Record", "Stop"},
        {"converting", with([](State& s) { s.hasClip = true, s.isConverting = true, s.hasClone = true; }), true, false, true, "Record", "Converting\u2026"},
    };
    for (const Case& k : cases) {
        c->apply(k.state);
        EXPECT_EQ(c->recordButton()->isEnabled(), k.record) << k.what;
        EXPECT_EQ(c->playButton()->isEnabled(), k.play) << k.what;
        EXPECT_EQ(c->exportAction()->isEnabled(), k.exportItem) << k.what;
        // Opening a file, going live and the natural voice stay available in each of these states,
        // so they have no column in the table.
        EXPECT_TRUE(c->openAction()->isEnabled()) << k.what;
        EXPECT_TRUE(c->liveButton()->isEnabled()) << k.what;
        EXPECT_TRUE(c->naturalButton()->isEnabled()) << k.what;
        EXPECT_EQ(c->recordButton()->text(), k.recordTitle) << k.what;
        // The title with the ellipsis is not plain ASCII, so the bytes are decoded as UTF-8.
        EXPECT_EQ(c->playButton()->text(), QString::fromUtf8(k.playTitle)) << k.what;
    }
    EXPECT_EQ(c->openAction()->text(), "Open Audio File\u2026");
    EXPECT_EQ(c->exportAction()->text(), "Export Clip in This Voice\u2026");
    EXPECT_EQ(c->menuButton()->toolTip(), "Open or export audio");
    EXPECT_GE(c->liveButton()->width(), 110);
}

// Revealing an exported file does nothing in tests.
struct NoRevealer : FileRevealer {
    void reveal(const QString&) override {}
};

TEST_F(TransportCardTest, OpenAndExportGoThroughThePanelsAndOneExportRunsAtATime) {
    auto panel = std::make_shared<ScriptedFilePanel>();
    // The panel is shared by the whole process, so it has to be in place before the first action
    // asks for a file.
    FilePanel::setShared(panel);
    FileRevealer::setShared(std::make_shared<NoRevealer>());
    const QString clip = QDir(TestHome::path()).filePath("long.wav");
    QProcess sox;
    // Makes a mono file at 48 kHz with 30 s of a 220 Hz tone. The length gives the export enough
    // work to be seen running, and it is the 30.0 s in the status text.
    sox.start("sox", {"-n", "-r", "48000", "-c", "1", clip, "synth", "30", "sine", "220"});
    // A sox that is missing, hangs for 20 s or fails stops the test here, before a clip that
    // doesn't exist can confuse the later checks.
    ASSERT_TRUE(sox.waitForFinished(20000) && sox.exitCode() == 0);
    auto c = card("Robot");

    // The scripted answer must be queued before the trigger, because the action asks the panel for
    // a path.
    panel->willChoose(clip);
    c->openAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return engine->clipURL() == clip; }));
    EXPECT_TRUE(c->exportAction()->isEnabled());
    EXPECT_EQ(c->statusLabel()->text(), "Clip ready (30.0 s). Switch voices and press Play to compare.");

    const QString out = QDir(TestHome::path()).filePath("Robot.m4a");
    panel->willChoose(out);
    // An answer kept ready for an export that must not happen. If a second one did reach the panel
    // it would have a path to write to, and the check for second.m4a at the end would find the
    // file.
    panel->willChoose(QDir(TestHome::path()).filePath("second.m4a"));
    c->exportAction()->trigger();
    // The checks that follow hold only during the export, so its start is awaited first.
    ASSERT_TRUE(waitFor([&] { return engine->isExporting(); }));
    // The suggestion is the name given to the card plus ".m4a".
    EXPECT_EQ(panel->requests().last().suggestedName, "Robot.m4a");
    EXPECT_FALSE(c->exportAction()->isEnabled()) << "no second export from the menu";
    EXPECT_FALSE(c->recordButton()->isEnabled());
    EXPECT_EQ(c->statusLabel()->text(), "Exporting\u2026");
    engine->exportClip("Robot");  // a second request that reaches the engine all the same
    // Counted after the second request: one question for opening and one for exporting make 2. A
    // further question asked at once would make this 3; one asked later would show as a difference
    // from the count taken after the export.
    const auto asked = panel->requests().size();
    // Encoding runs in real time on the machine, hence the limit of 60 s in place of the default.
    ASSERT_TRUE(waitFor([&] { return !engine->isExporting(); }, 60000));
    settle();
    EXPECT_EQ(panel->requests().size(), asked) << "the engine refuses a second export while one runs";
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(QFileInfo(out).size() > 0);
    EXPECT_FALSE(QFileInfo::exists(QDir(TestHome::path()).filePath("second.m4a")));
    EXPECT_TRUE(c->exportAction()->isEnabled());
    // Later tests in the same process must not find this test's panel and revealer.
    FilePanel::setShared(nullptr);
    FileRevealer::setShared(nullptr);
}

// A desktop where nothing can show a file.
struct FailingRevealer : FileRevealer {
    void reveal(const QString&) override {}
    // Calls the callback at once, as if showing the file had failed; the form without a callback
    // has no way to tell its caller.
    void reveal(const QString&, std::function<void()> notShown) override {
        // Calling an empty std::function throws, so a caller that passes none is allowed for.
        if (notShown) notShown();
    }
};

TEST_F(TransportCardTest, AnExportNoFileManagerShowsSaysWhereItWasWritten) {
    auto panel = std::make_shared<ScriptedFilePanel>();
    FilePanel::setShared(panel);
    FileRevealer::setShared(std::make_shared<FailingRevealer>());
    const QString clip = QDir(TestHome::path()).filePath("short.wav");
    QProcess sox;
    sox.start("sox", {"-n", "-r", "48000", "-c", "1", clip, "synth", "1", "sine", "220"});
    ASSERT_TRUE(sox.waitForFinished(20000) && sox.exitCode() == 0);
    // Loaded before the card exists, so the card has to take the clip from the engine when it is
    // made.
    engine->loadClip(clip);
    auto c = card("Old Lady");
    EXPECT_FALSE(c->exportNoteLabel()->isVisible());

    const QString out = QDir(TestHome::path()).filePath("Old Lady.m4a");
    panel->willChoose(out);
    c->exportAction()->trigger();
    // Waiting for the start comes first: a wait for "not exporting" alone could pass before the
    // export had begun.
    ASSERT_TRUE(waitFor([&] { return engine->isExporting(); }));
    ASSERT_TRUE(waitFor([&] { return !engine->isExporting(); }, 60000));
    settle();
    // A file that can't be shown is no failed export: the engine reports no error, the file is
    // there, and only the card's note tells the user.
    EXPECT_FALSE(engine->errorMessage());
    EXPECT_TRUE(QFileInfo(out).size() > 0);
    ASSERT_TRUE(c->exportNoteLabel()->isVisible());
    EXPECT_EQ(c->exportNoteLabel()->text(),
              "Exported to " + out + " (no file manager could be opened to show it).");
    // The note has its own label, so the status line goes on to describe the clip.
    EXPECT_EQ(c->statusLabel()->text(), "Clip ready (1.0 s). Switch voices and press Play to compare.");
    screenshot(c.get(), "transport-export-not-shown");

    engine->loadClip(clip);  // another clip: the note has done its job
    settle();
    // The path is the same as before, so it is the loading itself that clears the note, not a
    // changed file name.
    EXPECT_FALSE(c->exportNoteLabel()->isVisible());
    FilePanel::setShared(nullptr);
    FileRevealer::setShared(nullptr);
}

TEST_F(TransportCardTest, TheDelayRowShowsOnlyForAClonedVoice) {
    auto c = card();
    // The engine's voice is not a cloned one here, so the row starts hidden.
    EXPECT_FALSE(c->delayRow()->isVisible());
    State s;
    s.hasClone = true;
    s.cloneLatency = CloneLatency::clearest;
    c->apply(s);
    EXPECT_TRUE(c->delayRow()->isVisible());
    QStringList titles;
    for (QAbstractButton* b : c->delaySegments()) titles << b->text();
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas
    // into more macro arguments.
    EXPECT_EQ(titles, (QStringList{"Fastest (~0.3 s)", "Balanced (~0.4 s)", "Clearest (~0.6 s)"}));
    // The buttons come in the order of the titles above, so index 2 is the clearest delay.
    EXPECT_TRUE(c->delaySegments()[2]->isChecked());
    EXPECT_LE(c->delaySegments()[0]->parentWidget()->width(), 420);
}

TEST_F(TransportCardTest, ChoosingADelayStoresIt) {
    auto c = card();
    // The row is hidden for this voice, but click() works on a hidden button as long as it is
    // enabled.
    c->delaySegments()[0]->click();
    EXPECT_EQ(CloneLatency::Case(engine->cloneLatency()), CloneLatency::fastest);
    // The choice has to be in the settings as well as in the engine, stored by its name and not as
    // a number.
    EXPECT_EQ(UserDefaults::standard().string("cloneLatency"), "fastest");
}

TEST_F(TransportCardTest, NaturalVoiceIsBoundToTheEngine) {
    auto c = card();
    c->naturalButton()->click();
    EXPECT_TRUE(engine->bypass());
    EXPECT_TRUE(c->naturalButton()->isChecked());
    // The other direction: a change made in the engine must show on the button, and at once, as
    // nothing waits or settles before the check.
    engine->setBypass(false);
    EXPECT_FALSE(c->naturalButton()->isChecked());
    EXPECT_EQ(c->naturalButton()->toolTip(), "Turn the effect off without stopping Live, so a call stays connected");
}

TEST_F(TransportCardTest, TalkLiveRunsTheEngineAndTheCardFollows) {
    auto c = card("Robot");
    EXPECT_EQ(c->liveButton()->text(), "Talk Live");
    EXPECT_EQ(c->statusLabel()->text(),
              "Talk Live to hear yourself transformed, or Record a clip and play it back in any voice.");
    c->liveButton()->click();
    // Going live may take a while, so it is awaited. Stopping, further down, is checked right
    // after the click and must therefore be complete when click() returns.
    ASSERT_TRUE(waitFor([&] { return engine->isLive(); }));
    EXPECT_EQ(c->liveButton()->text(), "Stop Live");
    EXPECT_EQ(c->statusLabel()->text(), "Live \u2014 use headphones to avoid feedback. Tweak the sliders while you talk.");
    EXPECT_TRUE(c->levelMeter()->isActive());
    c->liveButton()->click();
    EXPECT_FALSE(engine->isLive());
    EXPECT_EQ(c->liveButton()->text(), "Talk Live");
    EXPECT_FALSE(c->levelMeter()->isActive());
}

TEST_F(TransportCardTest, TheStatusUsesTheNameTheCardIsGiven) {
    auto c = card("Robot");
    // A name that looks like markup. As rich text the label would drop the tags and show "Ghost"
    // in bold, so both the text and the plain format are checked.
    c->setVoiceName("<b>Ghost</b>");
    State s;
    s.isPlaying = true;
    s.hasClip = true;
    c->apply(s);
    EXPECT_EQ(c->statusLabel()->text(), "Playing clip as <b>Ghost</b>.");
    EXPECT_EQ(c->statusLabel()->textFormat(), Qt::PlainText);
}

TEST(LevelMeterTest, IsEmptyWhileInactiveWhateverTheMonitorHolds) {
    // The monitor reads the time through this variable. It is declared before the monitor, and the
    // monitor before the meter, so each outlives what refers to it.
    double now = 0;
    LevelMonitor monitor([&] { return now; });
    monitor.update(0.8f);
    // Makes sure the monitor really holds a level; otherwise an empty meter would prove nothing.
    ASSERT_GT(monitor.value(), 0.7f);
    LevelMeter meter(&monitor, false);
    meter.resize(300, LevelMeter::kHeight);
    meter.show();
    EXPECT_EQ(meter.height(), 8);
    EXPECT_EQ(meter.fillWidth(), 0);
    meter.setActive(true);
    // 0.8 of the 300 px width is 240 px, with no glide on activation.
    EXPECT_EQ(meter.fillWidth(), 240) << "activation shows the width at once";
    meter.setActive(false);
    EXPECT_EQ(meter.fillWidth(), 0);
}

TEST(LevelMeterTest, ChangesGlideLinearlyOverEightyMilliseconds) {
    double now = 0;
    LevelMonitor monitor([&] { return now; });
    LevelMeter meter(&monitor, true);
    meter.resize(400, LevelMeter::kHeight);
    meter.show();
    QApplication::processEvents();
    // The monitor's time is moved by hand and then stands still, while the glide is measured in
    // real time below.
    now = 1;
    monitor.update(0.5f);
    EXPECT_DOUBLE_EQ(meter.targetFraction(), 0.5);
    EXPECT_LT(meter.shownFraction(), 0.5) << "not there at once";
    QElapsedTimer t;
    t.start();
    while (meter.shownFraction() < 0.5 && t.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The loop above gives up after 2 s, so a glide that never arrives fails here and doesn't hang
    // the test.
    EXPECT_DOUBLE_EQ(meter.shownFraction(), 0.5);
    // The timer starts a little after the glide does, so less than the full 80 ms is asked for.
    // There is no tight upper limit, since a busy machine may be late.
    EXPECT_GE(t.elapsed(), 60);
    // Half of the 400 px width.
    EXPECT_EQ(meter.fillWidth(), 200);
}

}  // namespace
