/*
 * Drives the main window and its Voice menu together with the engine, and checks that the menu's
 * titles and enabled states follow what the engine does. Commands go in as triggered actions or
 * key presses, and the tests wait until the engine reports the new state before they read the
 * menu. The last test builds the whole application object instead, to see that former settings
 * reach the voice store, the engine and the selected page.
 */
#include "WindowFixture.h"
#include "ContentView.h"
#include "MivoAudioApp.h"
#include "VoiceMenu.h"
#include "platform/core/UserDefaults.h"

#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QTest>

#include <sndfile.h>

#include <cmath>
#include <vector>

namespace {

// A short tone as a WAV file, for a clip.
QString writeTone(const QString& path, double seconds = 1.0) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!f) return {};
    // The length is cut to whole samples: 1.0 s gives 48000.
    std::vector<float> samples(size_t(seconds * 48000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(2 * M_PI * 220 * double(i) / 48000);
    // The call counts frames, not samples. With one channel the two are the same, so the vector's
    // size can be passed.
    sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
    sf_close(f);
    return path;
}

class MainWindowTest : public WindowFixture {
protected:
    VoiceMenu* menu() { return window->voiceMenu(); }
    // Titles and enabled states of the four items.
    QStringList state() {
        QStringList out;
        // A disabled item gets the suffix " (off)", so comparing one list checks the order, the
        // titles and the enabled states together.
        for (QAction* a : {menu()->liveAction(), menu()->recordAction(), menu()->playAction(), menu()->openAction()})
            out << a->text() + (a->isEnabled() ? "" : " (off)");
        return out;
    }
};

TEST_F(MainWindowTest, TitleMenuAndMinimumContentSize) {
    open();
    EXPECT_EQ(window->windowTitle(), "MivoAudio");
    // Ends the test on an empty menu bar, because first() below needs an entry.
    ASSERT_EQ(window->menuBar()->actions().size(), 1);
    EXPECT_EQ(window->menuBar()->actions().first()->text(), "Voice");
    QStringList items;
    // A separator becomes "-", so the list also fixes its place between the clip items and the
    // file item.
    for (QAction* a : menu()->actions()) items << (a->isSeparator() ? "-" : a->text() + " " + a->shortcut().toString());
    EXPECT_EQ(items, (QStringList{"Talk Live Ctrl+L", "Record Clip Ctrl+R", "Play Clip Ctrl+P", "-",
                                  "Open Audio File\u2026 Ctrl+O"}));
    window->resize(300, 200);  // cannot be made smaller than its content
    settle();
    EXPECT_GE(window->centralWidget()->width(), 760);
    EXPECT_GE(window->centralWidget()->height(), 560);
    EXPECT_EQ(window->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    screenshot("main-window-minimum-size");
}

TEST_F(MainWindowTest, VoiceMenuFollowsTheEngineWhileRecording) {
    open();
    EXPECT_EQ(state(), (QStringList{"Talk Live", "Record Clip", "Play Clip (off)", "Open Audio File\u2026"}));
    menu()->recordAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return engine->isRecording(); }));
    EXPECT_EQ(state(), (QStringList{"Talk Live", "Stop Recording", "Play Clip (off)", "Open Audio File\u2026"}));
    // Live starts while the recording still runs. Neither may end the other, so both items must
    // show their stop titles.
    menu()->liveAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return engine->isLive(); }));
    EXPECT_EQ(state(), (QStringList{"Stop Live", "Stop Recording", "Play Clip (off)", "Open Audio File\u2026"}));
    // Both are switched off without a wait in between, and the one wait below covers the pair.
    menu()->liveAction()->trigger();
    menu()->recordAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !engine->isRecording() && !engine->isLive(); }));
    EXPECT_EQ(menu()->recordAction()->text(), "Record Clip");
    EXPECT_EQ(menu()->liveAction()->text(), "Talk Live");
}

TEST_F(MainWindowTest, PlayClipNeedsAClipAndNoRecording) {
    open();
    engine->loadClip(writeTone(QDir(TestHome::path()).filePath("tone.wav")));
    // The clip need not be there when loadClip() returns, so the menu is read only after the
    // engine reports its path.
    ASSERT_TRUE(waitFor([&] { return engine->clipURL().has_value(); }));
    EXPECT_EQ(state(), (QStringList{"Talk Live", "Record Clip", "Play Clip", "Open Audio File\u2026"}));

    menu()->playAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return engine->isPlaying(); }));
    EXPECT_EQ(menu()->playAction()->text(), "Stop Playback");
    menu()->playAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !engine->isPlaying(); }));
    EXPECT_EQ(menu()->playAction()->text(), "Play Clip");

    menu()->recordAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return engine->isRecording(); }));
    EXPECT_EQ(state(), (QStringList{"Talk Live", "Stop Recording", "Play Clip (off)", "Open Audio File\u2026"}))
        << "no playing while a recording runs, even with a clip";
    menu()->recordAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !engine->isRecording(); }));
}

TEST_F(MainWindowTest, CtrlLTogglesLiveWhileATextFieldHasTheFocus) {
    open();
    // Qt delivers a window's shortcuts only while that window is active, and the field can hold
    // the keyboard focus only then.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Any text field of the page will do. findChild gives null when there is none, hence the check
    // before its use.
    auto* field = window->content()->detail()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setFocus();
    settle();
    ASSERT_TRUE(field->hasFocus());
    const QString before = field->text();

    // The key goes to the field, not to the window, so the shortcut has to win over the widget
    // that would otherwise take the key.
    QTest::keyClick(field, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return engine->isLive(); }));
    EXPECT_EQ(menu()->liveAction()->text(), "Stop Live");
    EXPECT_EQ(field->text(), before) << "the shortcut is not typed into the field";
    screenshot("main-window-live");

    QTest::keyClick(field, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return !engine->isLive(); }));
    EXPECT_EQ(menu()->liveAction()->text(), "Talk Live");
}

// The former application's settings are taken over before the objects read theirs.
TEST_F(MainWindowTest, TheApplicationTakesOverFormerSettingsBeforeMakingItsObjects) {
    UserDefaults& former = UserDefaults::persistentDomain("MivoVoiceChanger");
    Voice kept = Voice::natural();
    // A fresh id, another name and no preset key set this voice apart from the natural one, so
    // finding it again below shows that it came from the stored list.
    kept.id = QUuid::createUuid();
    kept.name = "From Before";
    kept.presetKey.reset();
    former.setData("voices.v5", *Voice::encodeList({kept}));
    former.setBool("hearMyself", false);
    {
        // The former settings have to be complete before this line, because the takeover happens
        // while the application object is being built.
        MivoAudioApp app;
        MainWindow& w = app.window();
        w.show();
        settle();
        ASSERT_EQ(app.store().voices().size(), 1);
        EXPECT_EQ(app.store().voices().first(), kept);
        EXPECT_FALSE(app.engine().hearMyself());
        EXPECT_EQ(w.content()->selection(), kept.id);
        EXPECT_EQ(app.engine().voice(), kept);
    }
    // Comes after the block, when the application object is gone. The former settings are kept
    // outside this test, and a later one could take them over if they stayed.
    former.clearForTesting();
}

}  // namespace
