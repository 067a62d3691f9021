/*
 * Drives the calls panel on simulated sound hardware and checks its pages, help texts, caption and
 * the install and remove commands. A test scripts devices, calls makeObjects(), then builds a
 * panel with panel(), which plugs in fake jobs and a timer that the test runs by hand. Clicks
 * start a job on another thread; waitForJob() lets its result come back, and timer.fire() then
 * plays the looks for the new device one at a time. Panels built in one test share the engine, the
 * device list and the jobs object, so a command or wait begun in one panel shows in the next.
 */
#include "AppFixture.h"
#include "CallHelp.h"
#include "CallsPanel.h"

#include "devices/VirtualMicJobs.h"
#include "engine/VoiceEngineError.h"
#include "platform/core/UserDefaults.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The panel's timer, driven by the test: each wait is kept until the test lets it run.
struct ManualDelay {
    // One wait as it was asked for: the delay in milliseconds, the object it belongs to and the
    // step to run. The QPointer turns null by itself when that object is destroyed, so fire() can
    // tell that the owner has gone.
    struct Pending {
        int ms;
        QPointer<QObject> context;
        std::function<void()> then;
    };
    std::deque<Pending> pending;
    // Delays asked for so far, in order. fire() leaves this list alone, so a test can check the
    // whole sequence after the waits have run.
    std::vector<int> asked;

    // The returned function captures this object's address, so the ManualDelay has to outlive
    // whatever keeps it. No time passes here: the call records the wait and returns.
    CallsPanel::Delay delay() {
        return [this](int ms, QObject* context, std::function<void()> then) {
            asked.push_back(ms);
            pending.push_back({ms, context, std::move(then)});
        };
    }
    // Runs the oldest wait; false when none is left.
    bool fire() {
        if (pending.empty()) return false;
        // The wait leaves the queue before its step runs, because the step may ask for another
        // wait. With a destroyed context the step is skipped, yet the wait counts as run and the
        // result is still true.
        Pending p = std::move(pending.front());
        pending.pop_front();
        if (p.context) p.then();
        return true;
    }
};

class CallsPanelTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        jobs = std::make_unique<VirtualMicJobs>();
    }
    // Call makeObjects() first, or the engine and device list pointers passed here are null. The
    // timer and the fake jobs go in before the panel is shown, and settle() lets Qt process the
    // show before a test checks visibility.
    std::unique_ptr<CallsPanel> panel() {
        auto p = std::make_unique<CallsPanel>(engine.get(), devices.get(), nullptr, jobs.get());
        p->setDelay(timer.delay());
        p->setJobs([this] { installs++; }, [this] { uninstalls++; }, [this] { return driverOnDisk; });
        p->resize(700, 140);
        p->show();
        settle();
        return p;
    }
    // Waits for the administrator job to come back.
    void waitForJob(CallsPanel& p) { ASSERT_TRUE(waitFor([&] { return !p.busy(); })); }
    // The help button toggles the popover, so the help must be closed when this is called; a
    // second call in a row would close it and fail the check. It stays open afterwards, so callers
    // can reach the buttons inside.
    QStringList helpTexts(CallsPanel& p) {
        p.helpButton()->click();
        settle();
        EXPECT_TRUE(p.showHelp());
        auto* help = p.helpPopover()->findChild<CallHelp*>();
        return help ? help->texts() : QStringList{};
    }

    // The visible "Use in calls" switch, wherever the panel shows it; none when it shows none.
    static QCheckBox* visibleCallSwitch(CallsPanel& p) {
        for (QCheckBox* box : p.findChildren<QCheckBox*>())
            if (box->isVisible() && box->text() == "Use in calls") return box;
        return nullptr;
    }

    std::unique_ptr<VirtualMicJobs> jobs;
    ManualDelay timer;
    // Atomic because the jobs run away from the GUI thread while the test reads the counters.
    std::atomic<int> installs{0}, uninstalls{0};
    // What the fake check after an install reports. False plays a cancelled password dialog: the
    // command returns without an error, but no driver was put in place.
    bool driverOnDisk = true;
};

TEST_F(CallsPanelTest, TheLayoutFollowsTheCable) {
    const QString discord = "2. <b>Discord:</b> Settings \u203A Voice &amp; Video \u203A Input Device: <b>%1</b> (or Default). "
                            "Turn off Noise Suppression and Echo Cancellation there, or Discord may filter the effect out.";
    const QString zoom = "3. <b>Zoom, Slack, Teams:</b> they use the system microphone, which is now %1. "
                         "In Zoom you can also pick it under Settings \u203A Audio \u203A Microphone.";
    struct Case {
        QString cable;  // empty: none
        bool update, remove;
    };
    // Both Mivo devices can be removed, the one with the former name also offers the update, and
    // another maker's cable gets neither. The empty name stands for no cable and leads to the
    // install offer.
    const std::vector<Case> cases = {
        {"MivoAudio Mic", false, true},
        {"Mivo Voice Changer Mic", true, true},
        {"BlackHole 2ch", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        if (!c.cable.isEmpty()) hw->addDevice(duplex(c.cable));
        makeObjects();
        auto p = panel();
        const std::string what = c.cable.isEmpty() ? "no cable" : c.cable.toStdString();
        EXPECT_EQ(p->cablePage()->isVisible(), !c.cable.isEmpty()) << what;
        EXPECT_EQ(p->offerPage()->isVisible(), c.cable.isEmpty()) << what;
        if (c.cable.isEmpty()) {
            EXPECT_TRUE(p->installButton()->isEnabled());
            EXPECT_FALSE(p->spinner()->isVisible());
            // The offer has no cable help to compare. This is the last case, so the test
            // framework's own TearDown() cleans up after it.
            continue;
        }
        const QStringList texts = helpTexts(*p);
        ASSERT_GE(texts.size(), 6) << what;
        EXPECT_EQ(texts[0], "Using a voice in calls");
        EXPECT_EQ(texts[1], "1. Turn on <b>Use in calls</b>, pick a voice, and press <b>Talk Live</b>.");
        EXPECT_EQ(texts[2], discord.arg(c.cable)) << what;
        EXPECT_EQ(texts[3], zoom.arg(c.cable)) << what;
        EXPECT_EQ(texts[4], "4. Wear headphones, and use <b>Natural voice</b> to talk normally without hanging up.");
        EXPECT_EQ(texts[5], "When you stop Live, your computer's microphone switches back to your real mic.");
        EXPECT_EQ(texts.contains("Update Virtual Mic\u2026"), c.update) << what;
        EXPECT_EQ(texts.contains("This is the virtual mic from when the app was called Mivo Voice Changer. It works "
                                 "the same; updating renames it to \u201CMivoAudio Mic\u201D."),
                  c.update)
            << what;
        EXPECT_EQ(texts.contains("Remove Virtual Mic\u2026"), c.remove) << what;
        EXPECT_EQ(p->helpPopover()->width(), 380);
        p->helpButton()->click();
        EXPECT_FALSE(p->showHelp());
        EXPECT_FALSE(p->helpPopover()->isVisible());
        TearDown();
    }
}

TEST_F(CallsPanelTest, TheCaptionNamesTheCableInCallMode) {
    hw->addDevice(duplex("BlackHole 2ch"));
    makeObjects();
    engine->setHearMyself(false);
    auto p = panel();
    EXPECT_FALSE(p->captionLabel()->isVisible());
    EXPECT_FALSE(p->hearToggle()->isEnabled()) << "disabled while Use in calls is off";
    EXPECT_FALSE(p->hearToggle()->isChecked()) << "and shows its stored value";

    p->callToggle()->click();
    EXPECT_TRUE(engine->callMode());
    EXPECT_TRUE(p->hearToggle()->isEnabled());
    EXPECT_EQ(p->captionLabel()->text(),
              "While Talk Live is on, BlackHole 2ch becomes your computer's microphone and carries this voice; "
              "your real mic comes back when you stop.");
    p->hearToggle()->click();
    EXPECT_TRUE(engine->hearMyself());
    EXPECT_EQ(p->captionLabel()->text(),
              "While Talk Live is on, BlackHole 2ch becomes your computer's microphone and carries this voice; "
              "your real mic comes back when you stop. You hear yourself on the Output device, if it's headphones "
              "(not on speakers, which would echo into the call).");
    p->callToggle()->click();
    EXPECT_FALSE(engine->callMode());
    EXPECT_TRUE(engine->hearMyself());
    EXPECT_FALSE(p->hearToggle()->isEnabled());
}

TEST_F(CallsPanelTest, ACableNameIsShownAsTextNeverAsMarkup) {
    // The name mixes HTML with the double asterisks that the help texts use for bold. The caption
    // is plain text and may show it raw; the help is rich text, so there the HTML must be escaped
    // and the asterisks left as they are.
    const QString name = "BlackHole <img src=x> & **loud**";
    hw->addDevice(duplex(name));
    makeObjects();
    engine->setCallMode(true);
    auto p = panel();
    EXPECT_EQ(p->captionLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(p->captionLabel()->text().contains(name));
    const QStringList texts = helpTexts(*p);
    ASSERT_GE(texts.size(), 4);
    EXPECT_TRUE(texts[2].contains("<b>BlackHole &lt;img src=x&gt; &amp; **loud**</b>")) << texts[2].toStdString();
    EXPECT_FALSE(texts[3].contains("<img")) << texts[3].toStdString();
}

TEST_F(CallsPanelTest, TheWaitEndsWhenTheDeviceLoadsOnTheThirdLook) {
    makeObjects();
    auto p = panel();
    QSignalSpy refreshes(devices.get(), &AudioDeviceList::inputsChanged);
    p->installButton()->click();
    EXPECT_FALSE(p->installButton()->isEnabled()) << "while the command runs";
    waitForJob(*p);
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(p->installing());
    EXPECT_FALSE(p->installButton()->isEnabled());
    EXPECT_TRUE(p->spinner()->isVisible());
    EXPECT_EQ(p->waitingLabel()->text(), "Waiting for the sound server to load it\u2026");
    ASSERT_TRUE(timer.fire());
    // Another maker's device does not end the wait.
    hw->addDevice(duplex("BlackHole 2ch"));
    ASSERT_TRUE(timer.fire());
    EXPECT_TRUE(p->installing());
    hw->addDevice(duplex("MivoAudio Mic"));
    refreshes.clear();
    ASSERT_TRUE(timer.fire());
    EXPECT_GE(refreshes.count(), 1) << "each look refreshes the list";
    EXPECT_FALSE(p->installing());
    EXPECT_TRUE(timer.pending.empty()) << "no fourth look";
    // One wait after the install and one after each of the two looks that found nothing make
    // three; the look that finds the device asks for none.
    EXPECT_EQ(timer.asked, (std::vector<int>{1000, 1000, 1000}));
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
    EXPECT_TRUE(p->cablePage()->isVisible());
}

TEST_F(CallsPanelTest, ADeviceThatNeverLoadsGivesTwentyLooksAndTheMessage) {
    // Updating from the former driver: the former device alone never ends the wait.
    hw->addDevice(duplex("Mivo Voice Changer Mic"));
    makeObjects();
    auto p = panel();
    QSignalSpy refreshes(devices.get(), &AudioDeviceList::inputsChanged);
    p->helpButton()->click();
    settle();
    p->helpPopover()->findChild<CallHelp*>()->updateButton()->click();
    waitForJob(*p);
    int looks = 0;
    // The twentieth look asks for no further wait, so fire() then finds the queue empty and the
    // loop ends. Looks 1 to 19 must leave the error unset; the message comes with the last one.
    while (timer.fire()) {
        ++looks;
        if (looks < 20) {
            EXPECT_EQ(engine->errorMessage(), std::nullopt);
        }
    }
    EXPECT_EQ(looks, 20);
    EXPECT_EQ(refreshes.count(), 20);
    EXPECT_FALSE(p->installing());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(engine->errorMessage(),
              "The virtual mic was installed but the sound server hasn't loaded it yet. Try logging out and back in.");
}

TEST_F(CallsPanelTest, ACancelledPasswordDialogShowsNothing) {
    // The fake install still returns normally; it is the driver check afterwards that tells a
    // cancelled dialog from a finished install.
    driverOnDisk = false;
    makeObjects();
    auto p = panel();
    p->installButton()->click();
    waitForJob(*p);
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(p->installing());
    EXPECT_TRUE(p->installButton()->isEnabled());
    EXPECT_FALSE(p->spinner()->isVisible());
    EXPECT_TRUE(timer.pending.empty());
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
}

TEST_F(CallsPanelTest, AFailedInstallShowsItsMessage) {
    makeObjects();
    auto p = panel();
    // Replaces the jobs that panel() set. The driver check says true, yet no wait may start,
    // because the exception already settles the outcome. The panel puts its own words in front of
    // the exception's text.
    p->setJobs([] { throw VoiceEngineError(QString("pkexec is not installed.")); }, [] {}, [] { return true; });
    p->install();
    waitForJob(*p);
    EXPECT_EQ(engine->errorMessage(), "Couldn't install the virtual mic: pkexec is not installed.");
    EXPECT_FALSE(p->installing());
    EXPECT_TRUE(timer.pending.empty());
    EXPECT_TRUE(p->installButton()->isEnabled());
}

TEST_F(CallsPanelTest, RemovingTurnsCallModeOffAndRefreshesThreeSecondsLaterWhateverHappens) {
    struct Case {
        const char* what;
        bool fails;
    };
    for (const Case& c : {Case{"removed or cancelled", false}, Case{"failed", true}}) {
        SetUp();
        hw->addDevice(duplex("MivoAudio Mic"));
        makeObjects();
        engine->setCallMode(true);
        auto p = panel();
        if (c.fails) p->setJobs([] {}, [] { throw VoiceEngineError(QString("Not authorized.")); }, [] { return true; });
        const QStringList texts = helpTexts(*p);
        auto* remove = p->helpPopover()->findChild<CallHelp*>()->removeButton();
        ASSERT_NE(remove, nullptr);
        remove->click();
        EXPECT_FALSE(engine->callMode()) << c.what << ": before the password dialog";
        EXPECT_FALSE(p->showHelp());
        waitForJob(*p);
        EXPECT_EQ(engine->errorMessage(),
                  c.fails ? std::optional<QString>("Couldn't remove the virtual mic: Not authorized.") : std::nullopt)
            << c.what;
        ASSERT_EQ(timer.pending.size(), 1u) << c.what;
        EXPECT_EQ(timer.pending.front().ms, 3000);
        QSignalSpy refreshes(devices.get(), &AudioDeviceList::inputsChanged);
        timer.fire();
        EXPECT_EQ(refreshes.count(), 1) << c.what;
        engine->setErrorMessage(std::nullopt);
        TearDown();
        // SetUp() does not renew the timer, so a wait left here would spoil the next case's check
        // for exactly one.
        timer.pending.clear();
    }
}

TEST_F(CallsPanelTest, APanelRebuiltWhileTheCommandRunsOrTheWaitGoesOnShowsItAndStartsNoSecondCommand) {
    makeObjects();
    // The job captures these locals by reference and blocks on them in its own thread, so it has
    // to finish before the test returns; the wait on jobDone below sees to that.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> jobDone{false};
    auto p = panel();
    p->setJobs(
        [&] {
            ++installs;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            jobDone = true;
        },
        [] {}, [] { return true; });
    p->install();
    EXPECT_TRUE(p->busy());
    // Choosing another voice while the password dialog is up rebuilds the panel.
    p.reset();
    // The new panel gets the fixture's counting jobs, not the blocking one. If one of the three
    // calls below started a command, installs would reach 2 or uninstalls 1.
    auto q = panel();
    EXPECT_TRUE(q->busy()) << "the new panel knows the command runs";
    EXPECT_FALSE(q->installButton()->isEnabled());
    q->installButton()->click();
    q->install();
    q->uninstall();
    {
        // The flag changes under the mutex that the job holds while it tests the flag, so the
        // wake-up can't fall between that test and the sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return jobDone.load() && !q->busy(); }));
    EXPECT_EQ(installs, 1) << "a second password dialog was opened";
    EXPECT_EQ(uninstalls, 0);

    // The wait for the device goes on whatever happens to the panels.
    ASSERT_EQ(timer.pending.size(), 1u);
    EXPECT_TRUE(q->installing());
    EXPECT_TRUE(q->spinner()->isVisible());
    EXPECT_FALSE(q->installButton()->isEnabled());
    q.reset();
    // No panel exists now. The look still has to run, find no device and ask for another wait, or
    // the next fire() would have nothing to run.
    ASSERT_TRUE(timer.fire());
    auto r = panel();
    EXPECT_TRUE(r->installing());
    EXPECT_TRUE(r->spinner()->isVisible());
    hw->addDevice(duplex("MivoAudio Mic"));
    ASSERT_TRUE(timer.fire());
    EXPECT_TRUE(timer.pending.empty());
    EXPECT_FALSE(r->installing());
    EXPECT_TRUE(r->cablePage()->isVisible());
    EXPECT_EQ(engine->errorMessage(), std::nullopt);
}

TEST_F(CallsPanelTest, CallModeWithoutTheVirtualMicCanStillBeTurnedOff) {
    // "Use in calls" was stored on, and the virtual mic is not there (never installed, or
    // removed outside the program).
    defaults().setBool("callMode", true);
    makeObjects();
    auto p = panel();
    EXPECT_TRUE(p->offerPage()->isVisible());
    EXPECT_TRUE(p->installButton()->isVisible()) << "the offer stays";
    QCheckBox* toggle = visibleCallSwitch(*p);
    ASSERT_NE(toggle, nullptr) << "no way to leave call mode without installing";
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(p->missingCableLabel()->isVisible());
    screenshot(p.get(), "calls-missing-virtual-mic");
    engine->toggleLive();
    EXPECT_FALSE(engine->isLive()) << "call mode needs the virtual mic";
    engine->setErrorMessage(std::nullopt);

    toggle->click();
    EXPECT_FALSE(engine->callMode());
    EXPECT_EQ(defaults().boolValue("callMode"), false);
    EXPECT_EQ(visibleCallSwitch(*p), nullptr) << "without call mode the offer is as before";
    EXPECT_FALSE(p->missingCableLabel()->isVisible());
    engine->toggleLive();
    EXPECT_TRUE(engine->isLive()) << engine->errorMessage().value_or("").toStdString();
    engine->toggleLive();
}

TEST_F(CallsPanelTest, AVirtualMicThatGoesAwayForAMomentKeepsUseInCalls) {
    const auto cable = hw->addDevice(duplex("MivoAudio Mic"));
    makeObjects();
    engine->setCallMode(true);
    auto p = panel();
    ASSERT_TRUE(p->callToggle()->isVisible());
    hw->setServerRunning(false);  // the sound server restarts
    devices->refresh();
    settle();
    auto rebuilt = panel();  // a view built meanwhile
    EXPECT_TRUE(engine->callMode());
    hw->setServerRunning(true);
    devices->refresh();
    settle();
    EXPECT_TRUE(engine->callMode());
    EXPECT_EQ(defaults().boolValue("callMode"), true);
    for (CallsPanel* shown : {p.get(), rebuilt.get()}) {
        EXPECT_TRUE(shown->cablePage()->isVisible());
        EXPECT_TRUE(shown->callToggle()->isChecked());
    }
    // Removed outside the program: still the user's choice, which the offer's switch can undo.
    hw->removeDevice(cable);
    devices->refresh();
    settle();
    EXPECT_TRUE(engine->callMode());
    EXPECT_NE(visibleCallSwitch(*p), nullptr);
}

TEST(CallHelpTexts, BoldSpansAndEscaping) {
    // Bold marks count in the template, not in the argument. In the last line the argument brings
    // its own asterisks and %1, and both come out unchanged; in the second its HTML is escaped.
    EXPECT_EQ(CallHelp::emphasized("a **b** c"), "a <b>b</b> c");
    EXPECT_EQ(CallHelp::emphasized("x: **%1**", "<i>&"), "x: <b>&lt;i&gt;&amp;</b>");
    EXPECT_EQ(CallHelp::emphasized("now %1.", "**%1**"), "now **%1**.");
}

}  // namespace
