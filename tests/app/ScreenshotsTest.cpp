/*
 * Renders the voice page at two window sizes and saves the pictures, checking on the way the
 * texts, states and positions that the pictures are meant to show. Each test makes the fixture's
 * objects, puts a page into a splitter beside a list of voices, brings the card or its calls panel
 * into the wanted state, lets the event loop settle and then takes the picture. Simulated devices
 * are added before makeObjects(), so that the objects find them from the start.
 */
#include "AppFixture.h"
#include "CallsPanel.h"
#include "ParamSlider.h"
#include "TransportCard.h"
#include "VoiceDetailView.h"
#include "devices/VirtualMicJobs.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>

namespace {

// Pictures of the voice page in the window's layout (a 220 px sidebar beside it), at the
// window's smallest size and at a large one, for a person to look at. Under Xvfb the names
// start with "xvfb-".
class Screenshots : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // makeObjects() is left to each test, which may first add more devices of its own.
        hw->addDevice(output("Test Headphones"));
    }
    struct Window {
        // The splitter owns the page through Qt's parent link, so `page` is a plain pointer that
        // is valid only as long as `frame`.
        std::unique_ptr<QSplitter> frame;
        VoiceDetailView* page = nullptr;
    };
    Window window(QSize size, qsizetype voice = 0) {
        Window w;
        w.frame = std::make_unique<QSplitter>();
        auto* sidebar = new QListWidget;
        for (const Voice& v : store->voices()) sidebar->addItem(v.emoji + "  " + v.name);
        sidebar->setMinimumWidth(200);
        w.frame->addWidget(sidebar);
        w.page = new VoiceDetailView(store.get(), store->voices().at(voice).id, engine.get(), devices.get());
        w.frame->addWidget(w.page);
        // The list gets 220 px and the page the rest: 760 - 220 = 540 px at the small size, less
        // what the splitter's handle takes.
        w.frame->setSizes({220, size.width() - 220});
        w.frame->resize(size);
        w.frame->show();
        settle();
        return w;
    }
    static QString prefix() {
        return QGuiApplication::platformName() == "xcb" ? QStringLiteral("xvfb-") : QString();
    }
    static QString sized(const QString& name, QSize s) {
        // "editor" at the small size becomes "editor-760x560", or "xvfb-editor-760x560" on the xcb
        // platform, so runs on different platforms don't overwrite each other's pictures.
        return prefix() + name + QString("-%1x%2").arg(s.width()).arg(s.height());
    }
    // The window with its open popover drawn where it stands.
    static void screenshotWithPopup(QWidget* w, QWidget* popup, const QString& name) {
        const QString out = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        settle();
        QPixmap picture = w->grab();
        QPainter p(&picture);
        // grab() draws only the widget and its children, so the popover is grabbed apart and
        // painted on top. The difference of the two global origins is its place inside the window:
        // (500, 300) less (100, 50) gives (400, 250).
        p.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - w->mapToGlobal(QPoint(0, 0)), popup->grab());
        // The painter has to finish before the pixmap it draws on is read for saving.
        p.end();
        QDir().mkpath(out);
        EXPECT_TRUE(picture.save(QDir(out).filePath(name + ".png")));
    }
    static void scrollTo(VoiceDetailView* page, double fraction) {
        auto* area = page->findChild<QScrollArea*>();
        // 0 is the top and 1 the end; a maximum of 901 with 0.5 gives 450, as int() cuts the
        // fraction off. The maximum comes from the layout, so the page must have been shown and
        // settled before.
        area->verticalScrollBar()->setValue(int(area->verticalScrollBar()->maximum() * fraction));
        settle();
    }
};

const QSize kSmall(760, 560);
const QSize kLarge(1440, 1000);

TEST_F(Screenshots, VoiceEditorWithTheTransportCard) {
    makeObjects();
    for (QSize size : {kSmall, kLarge}) {
        Window w = window(size, 0);
        EXPECT_GE(w.page->width(), 500);
        // Nothing of the page is cut off at the right: the card fits beside the scroll bar.
        auto* card = w.page->transportCard();
        // The card's right edge in the page's coordinates. Contents too wide for the small window
        // would push it under or past the scroll bar and fail here.
        EXPECT_LE(card->mapTo(w.page, QPoint(card->width(), 0)).x(),
                  w.page->width() - w.page->findChild<QScrollArea*>()->verticalScrollBar()->width());
        screenshot(w.frame.get(), sized("editor", size));
        scrollTo(w.page, 0.5);
        screenshot(w.frame.get(), sized("editor-middle", size));
        scrollTo(w.page, 1.0);
        screenshot(w.frame.get(), sized("editor-end", size));
    }
}

TEST_F(Screenshots, EditorLiveInCallModeWithAClipAndAutoPitch) {
    // Without a virtual mic the panel shows its offer in place of this toggle, as
    // CallsPanelOfferWaitingAndPopover checks.
    hw->addDevice(duplex("MivoAudio Mic"));
    makeObjects();
    engine->setCallMode(true);
    Window w = window(kSmall, 1);  // the built-in voice with automatic pitch
    // The state goes straight to apply(), so the card looks live although the engine is never
    // started.
    TransportCard::State s;
    s.isLive = true;
    s.callMode = true;
    s.hasClip = true;
    s.clipDuration = 12;
    TransportCard* card = w.page->transportCard();
    card->apply(s);
    settle();
    EXPECT_EQ(card->liveButton()->text(), "Stop Live");
    EXPECT_TRUE(card->playButton()->isEnabled()) << "a clip is there";
    EXPECT_EQ(card->statusLabel()->text(), "In call mode: apps using the system mic now hear Middle-Aged Man.");
    ASSERT_TRUE(card->callsPanel()->callToggle());
    EXPECT_TRUE(card->callsPanel()->callToggle()->isVisible());
    EXPECT_TRUE(card->callsPanel()->callToggle()->isChecked());
    EXPECT_TRUE(card->callsPanel()->hearToggle()->isVisible());
    screenshot(w.frame.get(), sized("editor-call-mode", kSmall));
    scrollTo(w.page, 0.45);
    // The automatic pitch section is in view, on, with its target instead of a fixed pitch.
    QCheckBox* autoPitch = w.page->autoPitchToggle();
    ASSERT_TRUE(autoPitch);
    EXPECT_TRUE(autoPitch->isChecked());
    auto* viewport = w.page->findChild<QScrollArea*>()->viewport();
    // contains() wants the whole row inside the viewport, so a toggle cut in half at the edge
    // fails too. It guards the fraction 0.45 above against a changed page height.
    const QRect shown(autoPitch->mapTo(viewport, QPoint(0, 0)), autoPitch->size());
    EXPECT_TRUE(viewport->rect().contains(shown)) << "the Auto pitch row is scrolled into view";
    ASSERT_TRUE(w.page->slider("Target pitch"));
    EXPECT_TRUE(w.page->slider("Target pitch")->isVisible());
    // Passes both when the page has no such slider and when it has one that is hidden.
    EXPECT_FALSE(w.page->slider("Pitch") && w.page->slider("Pitch")->isVisible());
    screenshot(w.frame.get(), sized("editor-auto-pitch", kSmall));
}

TEST_F(Screenshots, ClonedVoiceDelayRowAndRecording) {
    makeObjects();
    Window w = window(kSmall, 0);
    TransportCard::State s;
    s.isRecording = true;
    s.hasClone = true;
    TransportCard* card = w.page->transportCard();
    card->apply(s);
    settle();
    EXPECT_EQ(card->recordButton()->text(), "Stop");
    EXPECT_EQ(card->liveButton()->text(), "Talk Live");
    EXPECT_FALSE(card->playButton()->isEnabled()) << "nothing plays while recording";
    EXPECT_FALSE(card->exportAction()->isEnabled());
    EXPECT_TRUE(card->delayRow()->isVisible()) << "a cloned voice shows its delay";
    QStringList segments;
    for (QAbstractButton* b : card->delaySegments()) {
        segments << b->text();
        // This check is skipped when no title starts with "Balanced"; the comparison of the whole
        // list after the loop catches that case.
        if (b->text().startsWith("Balanced")) EXPECT_TRUE(b->isChecked()) << "the default delay";
    }
    EXPECT_EQ(segments, QStringList({"Fastest (~0.3 s)", "Balanced (~0.4 s)", "Clearest (~0.6 s)"}));
    EXPECT_EQ(card->statusLabel()->text(), "Recording your normal voice \u2014 play it back to hear it in any voice.");
    screenshot(w.frame.get(), sized("editor-recording-cloned", kSmall));
}

TEST_F(Screenshots, CallsPanelOfferWaitingAndPopover) {
    makeObjects();
    for (QSize size : {kSmall, kLarge}) {
        VirtualMicJobs jobs;  // the wait never ends here: it goes with this object
        Window w = window(size, 0);
        CallsPanel* calls = w.page->transportCard()->callsPanel();
        calls->setVirtualMicJobs(&jobs);
        // The callback is dropped, so nothing put off through this function ever runs and the
        // panel stays in its installing state for the picture.
        calls->setDelay([](int, QObject*, std::function<void()>) {});
        calls->setJobs([] {}, [] {}, [] { return true; });
        calls->install();
        ASSERT_TRUE(waitFor([&] { return calls->installing(); }));
        screenshot(w.frame.get(), sized("calls-installing", size));
    }

    // Call mode stored on while the virtual mic is missing: the offer keeps the switch.
    SetUp();
    // SetUp() has just run again within the same test, so the objects have to be made anew, this
    // time with no virtual mic among the devices.
    makeObjects();
    engine->setCallMode(true);
    {
        // The block destroys this window before the next SetUp() runs, so no page is left open on
        // the earlier objects.
        Window w = window(kSmall, 0);
        ASSERT_TRUE(w.page->transportCard()->callsPanel()->offerCallToggle()->isVisible());
        screenshot(w.frame.get(), sized("calls-missing-virtual-mic", kSmall));
    }

    const QString cables[] = {"Mivo Voice Changer Mic", "MivoAudio Mic"};
    for (const QString& cable : cables) {
        SetUp();
        hw->addDevice(duplex(cable));
        makeObjects();
        engine->setCallMode(true);
        for (QSize size : {kSmall, kLarge}) {
            Window w = window(size, 0);
            CallsPanel* calls = w.page->transportCard()->callsPanel();
            calls->helpButton()->click();
            // Visibility is asked only when there is a popover, so a missing one fails the test
            // and doesn't crash it.
            ASSERT_TRUE(calls->helpPopover() && calls->helpPopover()->isVisible());
            const QString name = cable == "MivoAudio Mic" ? "calls-popover" : "calls-popover-former";
            screenshotWithPopup(w.frame.get(), calls->helpPopover(), sized(name, size));
            // The popover by itself is saved once for each cable name, so its file name carries no
            // size.
            if (size == kSmall) screenshot(calls->helpPopover(), prefix() + name + "-alone");
            calls->setShowHelp(false);
        }
        TearDown();
    }
}

}  // namespace
