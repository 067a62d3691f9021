/*
 * Tests the page that edits one voice of the store, in both directions. A drag, typed text or
 * click on the page must reach the store, and from there the settings, at once; a change made in
 * the store must show on the open page. The page is tied to its voice by id, so the tests also
 * move that voice within the list and remove it. Most tests fill the store first and then open a
 * page with page(), which lays it out and shows it, so that visibility and focus can be checked.
 */
#include "AppFixture.h"
#include "DevicePickers.h"
#include "FloatSlider.h"
#include "GermanLocale.h"
#include "ParamSlider.h"
#include "TransportCard.h"
#include "VoiceDetailView.h"

#include "platform/core/UserDefaults.h"
#include "signals/Signals.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

namespace {

class VoiceDetailViewTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        makeObjects();
    }
    // A page for the list's entry at `index`.
    std::unique_ptr<VoiceDetailView> page(qsizetype index = 0) {
        // The index only picks the id here. Once the page is made, the place of the voice in the
        // list may change.
        auto v = std::make_unique<VoiceDetailView>(store.get(), store->voices().at(index).id, engine.get(),
                                                   devices.get());
        v->resize(760, 560);
        v->show();
        settle();
        return v;
    }
    Voice userVoice(const QString& name) {
        Voice v = Voice::natural();
        // The page finds its voice by id, so two voices made here must not share the one they
        // would copy from natural().
        v.id = QUuid::createUuid();
        v.name = name;
        return v;
    }
    // What the settings hold for the voice with this id.
    std::optional<Voice> saved(const QUuid& id) {
        // Reads the settings and not the store, so it sees only what was really written. No entry
        // is treated as empty data, and a list that can't be decoded gives no voice.
        auto list = Voice::decodeList(UserDefaults::standard().data(VoiceStore::kStorageKey).value_or(QByteArray()));
        if (!list) return std::nullopt;
        for (const Voice& v : *list)
            if (v.id == id) return v;
        return std::nullopt;
    }
};

// Every slider's snapping and value text, as the user drags it: the stored value and the text.
// `id` by value: each drag replaces the store's voices, and with them a referenced id.
void checkSlidersSnapAndRead(VoiceDetailView& view, VoiceStore& store, const QUuid id) {
    // `dragTo` is in the slider's unit and `expected` in the stored one. For pitch they differ:
    // the slider counts semitones and the voice keeps hundredths of them, so +3.5 st is stored as
    // 350.
    struct Case {
        const char* slider;
        float dragTo;
        std::function<float(const Voice&)> stored;
        float expected;
        const char* text;
    };
    // Pitch snaps to steps of 0.5: 3.26 is 6.52 steps, rounds to 7 and gives 3.5. Formants snap to
    // 0.25: 1.13 is 4.52 steps, rounds to 5 and gives 1.25. A small negative value that snaps to
    // zero must read "+0.00", not "-0.00". The other sliders keep the exact value and round only
    // the text, so 37.4 stays stored while 37 is shown. The cut sliders read "Off" at their outer
    // ends, 25 and 19000, and show a frequency one step further in.
    const std::vector<Case> cases = {
        {"Pitch", 3.26f, [](const Voice& v) { return v.pitch; }, 350, "+3.5 st"},
        {"Pitch", -3.0f, [](const Voice& v) { return v.pitch; }, -300, "-3.0 st"},
        {"Pitch", 0.24f, [](const Voice& v) { return v.pitch; }, 0, "+0.0 st"},
        {"Pitch", -0.25f, [](const Voice& v) { return v.pitch; }, -50, "-0.5 st"},  // half away from zero
        {"Formants", 1.13f, [](const Voice& v) { return v.formant; }, 1.25f, "+1.25 st"},
        {"Formants", -0.1f, [](const Voice& v) { return v.formant; }, 0, "+0.00 st"},
        {"Vibrato depth", 37.4f, [](const Voice& v) { return v.vibratoDepth; }, 37.4f, "37 \u00A2"},
        {"Vibrato speed", 5.54f, [](const Voice& v) { return v.vibratoRate; }, 5.54f, "5.5 Hz"},
        {"Tremble depth", 0.35f, [](const Voice& v) { return v.tremoloDepth; }, 0.35f, "35%"},
        {"Tremble speed", 7.2f, [](const Voice& v) { return v.tremoloRate; }, 7.2f, "7.2 Hz"},
        {"Grain / rasp", 0.42f, [](const Voice& v) { return v.grain; }, 0.42f, "42%"},
        {"Chest / body", -2.5f, [](const Voice& v) { return v.body; }, -2.5f, "-2.5 dB"},
        {"Nasal / presence", 3.0f, [](const Voice& v) { return v.presence; }, 3.0f, "+3.0 dB"},
        {"Low cut", 25, [](const Voice& v) { return v.lowCut; }, 25, "Off"},
        {"Low cut", 26, [](const Voice& v) { return v.lowCut; }, 26, "26 Hz"},
        {"High cut", 19000, [](const Voice& v) { return v.highCut; }, 19000, "Off"},
        {"High cut", 18990, [](const Voice& v) { return v.highCut; }, 18990, "19.0 kHz"},
        {"High cut", 8500, [](const Voice& v) { return v.highCut; }, 8500, "8.5 kHz"},
        {"Reverb", 35, [](const Voice& v) { return v.reverb; }, 35, "35%"},
        {"Output gain", 0, [](const Voice& v) { return v.gain; }, 0, "+0.0 dB"},
    };
    for (const Case& c : cases) {
        ParamSlider* row = view.slider(c.slider);
        // An ASSERT in a helper leaves only the helper; the test that called it goes on.
        ASSERT_NE(row, nullptr) << c.slider;
        row->slider()->moveTo(c.dragTo);
        // Looked up again after each drag, because the drag replaces the list and would leave an
        // older pointer dangling.
        const Voice* v = nullptr;
        for (const Voice& each : store.voices())
            if (each.id == id) v = &each;
        ASSERT_NE(v, nullptr);
        // The value goes through the slider and back as a float, so a tiny difference is allowed.
        EXPECT_NEAR(c.stored(*v), c.expected, 1e-3) << c.slider << " dragged to " << c.dragTo;
        EXPECT_EQ(row->valueText(), QString::fromUtf8(c.text)) << c.slider << " dragged to " << c.dragTo;
    }
}

TEST_F(VoiceDetailViewTest, SlidersSnapToTheirStepsAndShowTheirTexts) {
    store->setVoices({userVoice("Mine")});
    auto view = page();
    checkSlidersSnapAndRead(*view, *store, store->voices()[0].id);

    // Target pitch stores whole hertz.
    view->autoPitchToggle()->click();
    // 151.6 rounds to 152, which a float holds exactly, so the stored value can be compared
    // without a tolerance.
    view->slider("Target pitch")->slider()->moveTo(151.6f);
    EXPECT_EQ(store->voices()[0].targetPitch, 152.0f);
    EXPECT_EQ(view->slider("Target pitch")->valueText(), "152 Hz");
}

TEST_F(VoiceDetailViewTest, TextsKeepTheDecimalPointUnderAGermanLocale) {
    // Made before the page, so that every text of the page is built under this locale, and in
    // force until the test ends.
    GermanLocale german;
    // The test really runs under the locale: printf itself writes a decimal comma now.
    EXPECT_TRUE(german.cLibraryIsGerman()) << "the C library's German locale could not be made (package locales)";
    // Qt's default locale is German as well, so a text formatted through either Qt's locale or the
    // C library would show a comma.
    EXPECT_EQ(QLocale().toString(3.5, 'f', 1), "3,5");
    store->setVoices({userVoice("Mine")});
    auto view = page();
    checkSlidersSnapAndRead(*view, *store, store->voices()[0].id);
    EXPECT_EQ(VoiceDetailView::pitchReadout(120, 175), "Your voice: 120 Hz \u2192 shifting +6.5 semitones");
}

TEST_F(VoiceDetailViewTest, EveryEditIsSavedAtOnce) {
    auto view = page(1);
    // A copy, since the drag below replaces the voices in the store.
    const QUuid id = store->voices()[1].id;
    view->slider("Reverb")->slider()->moveTo(12);
    // Checked before the dereferences that follow. Nothing settles between the drag and this line,
    // so the write has to happen within the edit itself.
    ASSERT_TRUE(saved(id));
    EXPECT_NEAR(saved(id)->reverb, 12, 1e-3);

    // Clicked at its end, as a user who adds to the name.
    QLineEdit* field = view->nameField();
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 2, field->height() / 2));
    QTest::keyClicks(field, "X");
    EXPECT_EQ(saved(id)->name, "Middle-Aged ManX");
    EXPECT_EQ(view->windowTitle(), "Middle-Aged ManX");
}

TEST_F(VoiceDetailViewTest, EditsFollowTheVoiceByIdWhenTheListChanges) {
    store->setVoices({userVoice("Above"), userVoice("Edited")});
    const QUuid id = store->voices()[1].id;
    auto view = page(1);
    // The edited voice goes from index 1 to 0. A page that had kept the index would now write past
    // the end of a list with one entry.
    store->remove(store->voices()[0]);  // the edited voice moves up one place
    view->slider("Grain / rasp")->slider()->moveTo(0.5f);
    ASSERT_EQ(store->voices().size(), 1);
    EXPECT_EQ(store->voices()[0].id, id);
    EXPECT_NEAR(store->voices()[0].grain, 0.5f, 1e-3);
}

TEST_F(VoiceDetailViewTest, TheNameFieldIsUpdatedInPlaceWhileTyping) {
    store->setVoices({userVoice("Ann")});
    auto view = page();
    view->nameField()->setFocus();
    // Behind the "A", so that the typed letters land inside the name and not at its end.
    view->nameField()->setCursorPosition(1);
    QTest::keyClicks(view->nameField(), "l");
    EXPECT_EQ(store->voices()[0].name, "Alnn");
    // If the refresh set the text again, the cursor would jump to the end and the next letter
    // would make "Alnni" and not "Alinn".
    EXPECT_EQ(view->nameField()->cursorPosition(), 2);  // never reset by the save's refresh
    QTest::keyClicks(view->nameField(), "i");
    EXPECT_EQ(view->nameField()->text(), "Alinn");
    EXPECT_EQ(store->voices()[0].name, "Alinn");
    // The card uses the name in its status texts, so it has to follow each keystroke too.
    EXPECT_EQ(view->transportCard()->voiceName(), "Alinn");
}

TEST_F(VoiceDetailViewTest, BuiltInAndUserVoicesShowTheirSubtitleAndReset) {
    store->setVoices({Voice::oldLady(), userVoice("Mine")});
    auto builtIn = page(0);
    EXPECT_EQ(builtIn->subtitleLabel()->text(), "Starting voice \u00B7 edits are saved automatically");
    EXPECT_TRUE(builtIn->resetButton()->isVisible());
    auto user = page(1);
    EXPECT_EQ(user->subtitleLabel()->text(), "Custom voice");
    EXPECT_FALSE(user->resetButton()->isVisible());
}

TEST_F(VoiceDetailViewTest, ResetIsEnabledExactlyWhileSomethingButTheNameDiffers) {
    store->setVoices(Voice::builtIns());
    auto view = page(0);
    QPushButton* reset = view->resetButton();
    EXPECT_FALSE(reset->isEnabled()) << "untouched";

    // The keys go straight to the field, which needs no focus for this.
    QTest::keyClicks(view->nameField(), " 2");
    EXPECT_FALSE(reset->isEnabled()) << "renamed only";

    const float start = Voice::oldLady().reverb;
    view->slider("Reverb")->slider()->moveTo(start + 10);
    EXPECT_TRUE(reset->isEnabled()) << "a slider moved";
    // The button depends on comparing values, not on whether the page was ever edited, so going
    // back by hand counts as untouched.
    view->slider("Reverb")->slider()->moveTo(start);
    EXPECT_FALSE(reset->isEnabled()) << "moved back to the exact starting value";

    // A changed copy is put back whole through the store, as other code would do it; the open page
    // has to notice the change by itself.
    Voice v = store->voices()[0];
    v.emoji = "X";
    store->setVoice(0, v);
    EXPECT_TRUE(reset->isEnabled()) << "emoji changed";

    reset->click();
    EXPECT_FALSE(reset->isEnabled()) << "after Reset";
    EXPECT_EQ(store->voices()[0].emoji, Voice::oldLady().emoji);
    EXPECT_EQ(view->emojiLabel()->text(), Voice::oldLady().emoji);
    // The open page must show the restored value as well: Reset changes the voice, and the slider
    // follows it.
    EXPECT_EQ(view->slider("Reverb")->valueText(), VoiceDetailView::percentText(start));

    // A preset key that names no built-in voice keeps the button, disabled.
    v = store->voices()[0];
    // The button is visible because the voice has a preset key, and enabled only if that key leads
    // to a built-in voice that differs. The changed reverb makes sure that a difference alone is
    // not enough.
    v.presetKey = "gone";
    v.reverb = 1;
    store->setVoice(0, v);
    EXPECT_TRUE(reset->isVisible());
    EXPECT_FALSE(reset->isEnabled());
}

TEST_F(VoiceDetailViewTest, AutoPitchPicksItsTargetFromTheShiftAndGivesThePitchSliderBack) {
    struct Case {
        float pitch;
        float target;
    };
    // Only the sign of the shift decides: below zero, whether -50 or -300, the target is 108, and
    // from zero upwards it is 175.
    for (const Case& c : std::vector<Case>{{-300, 108}, {0, 175}, {250, 175}, {-50, 108}}) {
        Voice v = userVoice("Mine");
        v.pitch = c.pitch;
        // Each round has a voice with a new id and a page of its own, so nothing carries over from
        // the case before.
        store->setVoices({v});
        auto view = page();
        EXPECT_FALSE(view->slider("Target pitch")->isVisible());
        EXPECT_TRUE(view->slider("Pitch")->isVisible());
        view->autoPitchToggle()->click();
        EXPECT_EQ(store->voices()[0].targetPitch, c.target) << c.pitch;
        EXPECT_TRUE(view->slider("Target pitch")->isVisible());
        EXPECT_FALSE(view->slider("Pitch")->isVisible());
        EXPECT_EQ(view->slider("Target pitch")->valueText(), VoiceDetailView::targetPitchText(c.target));
        EXPECT_EQ(store->voices()[0].pitch, c.pitch) << "the shift stays stored";

        view->autoPitchToggle()->click();
        // A target of 0 is how a voice says that automatic pitch is off.
        EXPECT_EQ(store->voices()[0].targetPitch, 0);
        EXPECT_TRUE(view->slider("Pitch")->isVisible());
        // The shift kept during automatic pitch comes back on the slider: -300 in the voice reads
        // "-3.0 st".
        EXPECT_EQ(view->slider("Pitch")->valueText(), VoiceDetailView::semitoneText(c.pitch / 100));
    }
    EXPECT_EQ(VoiceDetailView::semitoneText(-3.0f), "-3.0 st");
}

TEST_F(VoiceDetailViewTest, PitchReadoutTextsAndTheIdleEngine) {
    Voice v = userVoice("Mine");
    v.targetPitch = 175;
    store->setVoices({v});
    auto view = page();
    // The stored target alone turns the readout on; the engine has not run yet, so there is no
    // pitch to show.
    EXPECT_TRUE(view->pitchReadoutLabel()->isVisible());
    EXPECT_EQ(view->pitchReadoutLabel()->text(), "Talk (or play a clip) and your pitch will show here.");
    struct Case {
        float detected, target;
        const char* text;
    };
    // The shift is 12 times the base-2 logarithm of target over detected pitch: 175 / 120 gives
    // 6.53, shown as +6.5, and 175 / 220 gives -3.96, shown as -4.0. A detected pitch of 0 means
    // none is known, and the hint is shown in place of a division by zero.
    const std::vector<Case> cases = {
        {120, 175, "Your voice: 120 Hz \u2192 shifting +6.5 semitones"},
        {220, 175, "Your voice: 220 Hz \u2192 shifting -4.0 semitones"},
        {175, 175, "Your voice: 175 Hz \u2192 shifting +0.0 semitones"},
        {0, 175, "Talk (or play a clip) and your pitch will show here."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceDetailView::pitchReadout(c.detected, c.target), QString::fromUtf8(c.text));
}

TEST_F(VoiceDetailViewTest, TheReadoutShowsThePitchTheEnginePublishesWhileLive) {
    Voice v = userVoice("Mine");
    v.targetPitch = 175;
    store->setVoices({v});
    // The engine gets the voice directly too, so that it runs with the same target the page shows.
    engine->setVoice(v);
    auto view = page();
    engine->toggleLive();
    // The voice is fed in only once the live output is there.
    ASSERT_TRUE(waitFor([&] { return engine->liveOutEngine() != nullptr; }));
    // A voice at 120 Hz into the simulated microphone while the audio clock runs.
    hw->feedInput(mic, testsignal::vowel(120, 48000, 48000 * 4));
    ASSERT_TRUE(waitFor([&] {
        // Each poll also moves the simulated audio clock on, so that the fed voice is processed
        // while the test waits.
        hw->advance(2400);
        return view->pitchReadoutLabel()->text().startsWith("Your voice: ");
    }, 8000)) << view->pitchReadoutLabel()->text().toStdString();
    // Detection is an estimate, so 5 % either way is accepted: 114 to 126 Hz.
    EXPECT_NEAR(engine->detectedPitch(), 120, 6);
    // Built from the engine's own estimate and not from 120, so the text must match exactly
    // whatever was detected.
    EXPECT_EQ(view->pitchReadoutLabel()->text(), VoiceDetailView::pitchReadout(engine->detectedPitch(), 175));
    engine->toggleLive();
}

TEST_F(VoiceDetailViewTest, AValueMovedElsewhereShowsOnTheSlider) {
    store->setVoices({userVoice("Mine")});
    auto view = page();
    Voice v = store->voices()[0];
    v.lowCut = 300;
    v.pitch = -450;
    store->setVoice(0, v);
    EXPECT_EQ(view->slider("Low cut")->valueText(), "300 Hz");
    EXPECT_EQ(view->slider("Pitch")->valueText(), "-4.5 st");
    FloatSlider* s = view->slider("Low cut")->slider();
    // The handle has to move along with the text. Its position is a whole number on a scale of its
    // own, so valueAt() turns it back into hertz and a small rounding error is allowed.
    EXPECT_NEAR(s->valueAt(s->slider()->value()), 300, 0.1);
}

TEST_F(VoiceDetailViewTest, APageWhoseVoiceWasRemovedIsDisabledAndWritesNothing) {
    store->setVoices({userVoice("A"), userVoice("B")});
    auto view = page(1);
    store->remove(store->voices()[1]);
    EXPECT_FALSE(view->isEnabled());
    // moveTo() is a call and not user input, so the disabled page doesn't stop it; the write
    // itself has to find no voice with the page's id.
    view->slider("Reverb")->slider()->moveTo(40);
    ASSERT_EQ(store->voices().size(), 1);
    // The remaining voice is untouched, so the drag was not redirected to whichever voice is now
    // in the list.
    EXPECT_EQ(store->voices()[0].reverb, 0);
}

// Scrolling the page with the pointer over a control must not edit the voice: a control takes
// the wheel only while it has the focus, and otherwise leaves it to the page's scroll view.
// (That the page then scrolls is checked on the real program under Xvfb.)
TEST_F(VoiceDetailViewTest, TheWheelEditsAControlOnlyWhileItHasTheFocus) {
    // Gives the mic menu another entry, so that a wheel step has somewhere to go.
    hw->addDevice(input("USB Mic"));
    auto view = page(0);
    // A copy, to compare with after the store has changed.
    const Voice before = store->voices()[0];
    auto wheelOver = [](QWidget* w, int notches) {
        const QPointF at(w->width() / 2.0, w->height() / 2.0);
        // Qt counts 120 for one notch of the wheel, and negative values turn it down: 3 notches
        // give -360.
        QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
        // An event the control ignores comes back as not accepted, which is what lets a parent
        // such as the scroll view have it.
        return e.isAccepted();
    };
    struct Case {
        const char* name;
        QWidget* control;
        std::function<bool()> unchanged;
    };
    // The slider cases compare the stored voice; the mic case asks the engine, where an empty
    // choice means that no microphone was picked.
    const Case cases[] = {
        {"Pitch", view->slider("Pitch")->slider()->slider(), [&] { return store->voices()[0].pitch == before.pitch; }},
        {"Tremble speed", view->slider("Tremble speed")->slider()->slider(),
         [&] { return store->voices()[0].tremoloRate == before.tremoloRate; }},
        {"Mic", view->transportCard()->devicePickers()->micMenu(), [&] { return !engine->inputUID(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.control->hasFocus());
        EXPECT_FALSE(wheelOver(c.control, 3)) << "the wheel is left to the page";
        EXPECT_TRUE(c.unchanged());
        EXPECT_FALSE(c.control->hasFocus()) << "the wheel gives no focus";
    }
    // Compares the whole voice, so a wheel step that changed some other field would show as well.
    EXPECT_EQ(store->voices()[0], before);
    // Nothing saved at all counts as unchanged too, as this test has not edited the voice so far.
    EXPECT_EQ(saved(before.id).value_or(before), before);

    // With the focus (clicked or tabbed to), the wheel moves the control.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A widget has the focus only while its window is the active one, so the window is
        // activated first.
        view->activateWindow();
        c.control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.control->hasFocus());
        wheelOver(c.control, 1);
        EXPECT_FALSE(c.unchanged());
    }
}

}  // namespace
