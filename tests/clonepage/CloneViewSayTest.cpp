/*
 * Covers the part of the page where text is typed and spoken: the reason that blocks generating,
 * the seeds, the list of takes, and saving a take to a file. A click on the page starts work in
 * the cloner, whose state, takes and error message are then compared with the buttons, labels and
 * rows. ready() brings the page to the point where generating is allowed, while the test of the
 * reasons goes there step by step. The save tests choose the target through a scripted file panel
 * and compare file contents byte by byte.
 */
#include "PageFixture.h"

#include "FullDisk.h"

#include "clonepage/PageSection.h"
#include "clonepage/PlayButton.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <unistd.h>

class CloneViewSayTest : public PageFixture {
protected:
    // Makes the say card ready: enough samples and permission.
    void ready() {
        setUpCloning();
        open();
        // Six seconds pass the minimum of 5. The text needs no setting, since a new page starts
        // with one of its ideas in the editor.
        addSample(6, "hello there my friend");
        page->setHasPermission(true);
    }
    static QByteArray bytes(const QString& path) { return clonetest::readBytes(path); }
};

TEST_F(CloneViewSayTest, TheReasonsComeInTheirOrder) {
    const QString notSetUp = "Voice cloning isn't set up.";
    const QString tooFew = "Record at least 5 seconds of samples first.";
    const QString transcripts = "Best match needs a transcript for every sample it uses.";
    const QString permission = "Confirm you have permission to clone this voice.";
    const QString text = "Type something to say.";

    open();
    EXPECT_EQ(page->blocker(voice()), notSetUp);

    // The page goes before the cloner it uses. The new cloner is made after setUpCloning(), so it
    // starts out with the runtime in place, and env must point to it before makePage(), or the
    // page would be given the address of the destroyed one.
    page.reset();
    cloner.reset();
    setUpCloning();
    cloner = std::make_unique<VoiceCloner>();
    env.cloner = cloner.get();
    makePage();
    EXPECT_EQ(page->blocker(voice()), tooFew);
    EXPECT_FALSE(page->generateButton()->isEnabled());
    EXPECT_TRUE(page->blockerLabel()->isVisible());
    EXPECT_EQ(page->blockerLabel()->text(), tooFew);

    addSample(4.9, "a b");
    EXPECT_EQ(page->blocker(voice()), tooFew);
    // Leaves the voice without samples, so that the 4.9 s count neither towards the minimum nor in
    // the windows below.
    library->remove(voice().samples[0], voice());
    addSample(30, " \t ");  // in both windows, blank
    addSample(20, "");      // outside the best window: 30 + 20 > 40
    page->setModel(CloneModel::best);
    // A transcript of nothing but spaces and tabs counts as missing.
    EXPECT_EQ(page->blocker(voice()), transcripts);
    page->setModel(CloneModel::fast);
    EXPECT_EQ(page->blocker(voice()), permission) << "the fast model never needs transcripts";
    page->setModel(CloneModel::best);
    // Fills in the 30 s sample only. The 20 s one is still blank, and the reason goes away all the
    // same.
    library->setTranscript("now it says something", voice().samples[0].id, voice().id);
    EXPECT_EQ(page->blocker(voice()), permission) << "a sample outside the window is not examined";
    page->setText(" \n\t ");
    // Two reasons hold now, the blank text and the missing permission, and the earlier one in the
    // order is the one given.
    EXPECT_EQ(page->blocker(voice()), permission) << "permission is asked before the text";
    page->permissionBox()->click();
    EXPECT_TRUE(page->hasPermission());
    EXPECT_EQ(page->blocker(voice()), text);
    page->setText("  Hello");
    EXPECT_FALSE(page->blocker(voice()));
    EXPECT_TRUE(page->generateButton()->isEnabled());
    EXPECT_FALSE(page->blockerLabel()->isVisible());
}

TEST_F(CloneViewSayTest, GenerateAsksWithSeed42AndAnotherTakeWithARandomSeed) {
    // An even draw that reached one value too far, such as 0, would give it about 20000 / 10000 =
    // 2 times here, so such a slip is likely to be caught though not certain to be.
    for (int i = 0; i < 20000; ++i) {
        const int seed = CloneView::randomSeed();
        ASSERT_GE(seed, 1);
        ASSERT_LE(seed, 9999);
    }
    ready();
    // Keeps new takes from playing by themselves, so that the playback checked further down comes
    // from the click on the row.
    page->setPlayWhenReady(false);
    page->setText("  Hello from the page.");
    page->generateButton()->click();
    EXPECT_EQ(page->lastSeed(), 42);
    // Checked before settle(): the click itself must put the cloner to work, with no gap in which
    // a second click could start another generate.
    ASSERT_EQ(cloner->state(), VoiceCloner::State::working);
    settle();
    EXPECT_FALSE(page->generateButton()->isEnabled());
    EXPECT_TRUE(page->generateSpinner()->isVisible());
    EXPECT_FALSE(page->blockerLabel()->isVisible()) << "the spinner stands for Working…";
    // The reason is still there for callers of blocker(), though the label that would show it
    // stays hidden.
    EXPECT_EQ(page->blocker(voice()), QString("Working\u2026"));
    ASSERT_TRUE(waitFor([&] { return cloner->state() == VoiceCloner::State::ready; }, 60000));
    ASSERT_FALSE(cloner->errorMessage()) << cloner->errorMessage()->toStdString();
    ASSERT_EQ(cloner->takes().size(), 1);
    EXPECT_EQ(cloner->takes()[0].text, "  Hello from the page.") << "sent as typed";
    settle();
    EXPECT_TRUE(page->takesCard()->isVisible());
    ASSERT_EQ(page->takeRows().size(), 1);
    // The newest take is row 0 and has the large button. Once a second take arrives, the first
    // moves to row 1 and shrinks to 34.
    EXPECT_EQ(page->takeRows()[0].play->symbolSize(), 48);

    page->setText("Something new.");
    page->anotherTakeButton()->click();
    // The seed is optional, so it has to be present before the lines below read its value.
    ASSERT_TRUE(page->lastSeed());
    EXPECT_GE(*page->lastSeed(), 1);
    EXPECT_LE(*page->lastSeed(), 9999);
    ASSERT_TRUE(waitFor([&] { return cloner->takes().size() == 2 && cloner->state() == VoiceCloner::State::ready; }, 60000));
    EXPECT_EQ(cloner->takes()[0].text, "Something new.") << "the text now in the editor";
    settle();
    ASSERT_EQ(page->takeRows().size(), 2);
    EXPECT_EQ(page->takeRows()[0].play->symbolSize(), 48);
    EXPECT_EQ(page->takeRows()[1].play->symbolSize(), 34);
    screenshot("clone-page-takes");

    page->takeRows()[1].play->click();
    EXPECT_EQ(page->player()->playing(), cloner->takes()[1].url);
    EXPECT_TRUE(page->takeRows()[1].play->isPlaying());
    page->takeRows()[0].useAsClip->click();
    settle();
    EXPECT_EQ(engine->clipURL(), cloner->takes()[0].url);
    page->takeRows()[0].showInFolder->trigger();
    // value(0) gives an empty string if nothing was revealed, so a failure shows up as a mismatch
    // and not as a crash.
    EXPECT_EQ(revealer->revealed.value(0), cloner->takes()[0].url);
}

TEST_F(CloneViewSayTest, TakeDetailsNameTheVoiceModelSamplesAndLength) {
    VoiceCloner::Take take;
    take.voiceName = "Gran";
    take.model = CloneModel::best;
    take.samplesUsed = 1;
    // The length is shown with one decimal, so 3.04 becomes 3.0. The sample count is tested with 1
    // and 2 because the word changes between singular and plural.
    take.duration = 3.04;
    EXPECT_EQ(CloneView::takeDetails(take), QString("Gran \u00B7 Best match \u00B7 1 sample \u00B7 3.0 s"));
    take.samplesUsed = 2;
    take.model = CloneModel::fast;
    EXPECT_EQ(CloneView::takeDetails(take), QString("Gran \u00B7 Fast \u00B7 2 samples \u00B7 3.0 s"));
}

TEST_F(CloneViewSayTest, TheIdeasMenuTheModelPickerAndTheDownloadNote) {
    ready();
    QMenu* menu = page->ideasButton()->menu();
    ASSERT_EQ(menu->actions().size(), 5);
    menu->actions()[3]->trigger();
    EXPECT_EQ(page->text(), CloneView::ideas()[3]);
    EXPECT_EQ(page->textEditor()->toPlainText(), CloneView::ideas()[3]);
    EXPECT_EQ(page->modelButton(CloneModel::fast)->text(), QString("Fast \u00B7 Chatterbox Turbo"));
    EXPECT_EQ(page->modelButton(CloneModel::best)->text(), QString("Best match \u00B7 Qwen3-TTS 1.7B"));
    page->modelButton(CloneModel::best)->click();
    EXPECT_EQ(page->model(), CloneModel::best);
    EXPECT_EQ(page->downloadNote()->text(), "Downloads ~4.5 GB on first use");
    // The hub cache of the test home: a snapshot makes the model count as downloaded.
    const QString snapshot =
        CloneModel::best.hubCacheDirectory() + "/" + CloneModel::best.hubCacheFolderName() + "/snapshots/abc";
    QDir().mkpath(snapshot);
    clonetest::writeBytes(snapshot + "/config.json", "{}");
    // The best model is already chosen, but setting it again must not be skipped as no change: the
    // note has to be worked out anew from the cache folder.
    page->setModel(CloneModel::best);
    EXPECT_EQ(page->downloadNote()->text(), "Downloaded");
    EXPECT_EQ(page->sayCard()->title(), "Type and My Voice says it");
}

TEST_F(CloneViewSayTest, SavingReplacesAFileLeavesTheTakesOwnFileAndKeepsTheOldFileOnFailure) {
    open();
    const QString take = toneFile(1.0, "take.wav");
    const QByteArray takeBytes = bytes(take);
    const QString older = files.filePath("older.wav");
    clonetest::writeBytes(older, "the older file");

    // 1. Over an existing file: replaced by the take.
    panel->willChoose(older);
    page->save(take);
    // The whole content is compared, so a file that is only partly written keeps the wait going.
    ASSERT_TRUE(waitFor([&] { return bytes(older) == takeBytes; }));
    ASSERT_EQ(panel->requests().size(), 1);
    EXPECT_EQ(panel->requests()[0].suggestedName, "Cloned voice.wav");
    EXPECT_EQ(panel->requests()[0].type, FilePanel::ContentType::wav);

    // 2. The take's own file: nothing changes, nothing is lost.
    panel->willChoose(take);
    // Source and target are the same file here. A save that first removed the target would lose
    // the take.
    page->save(take);
    settle();
    EXPECT_EQ(bytes(take), takeBytes);
    EXPECT_FALSE(cloner->errorMessage());

    // 3. Cancelled: nothing.
    panel->willCancel();
    page->save(take);
    settle();
    EXPECT_FALSE(cloner->errorMessage());

    // 4. A folder that takes no new file: the copy fails and the older file stays whole.
    QDir(files.path()).mkdir("locked");
    const QString locked = files.filePath("locked/kept.wav");
    clonetest::writeBytes(locked, "keep me");
    // Without write permission on the folder no new file can be created in it, although the older
    // file itself could still be written to. The save must therefore fail without falling back to
    // writing over the older file in place.
    QFile::setPermissions(files.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    panel->willChoose(locked);
    page->save(take);
    settle();
    // Given back before the checks, because a failed ASSERT leaves the test at once and the
    // temporary folder could then not be cleared away.
    QFile::setPermissions(files.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (::geteuid() != 0) {  // root writes anywhere
        ASSERT_TRUE(cloner->errorMessage());
        EXPECT_TRUE(cloner->errorMessage()->startsWith("Couldn't save: ")) << cloner->errorMessage()->toStdString();
        EXPECT_EQ(bytes(locked), "keep me");
        // Cleared so that the message checked in the next step can only come from that step.
        cloner->setErrorMessage(std::nullopt);
    }

    // 5. The take's file removed before saving.
    QFile::remove(take);
    panel->willChoose(older);
    page->save(take);
    settle();
    ASSERT_TRUE(cloner->errorMessage());
    EXPECT_TRUE(cloner->errorMessage()->startsWith("Couldn't save: "));
    // The older file has held the take's bytes since step 1, so these are what a failed save must
    // leave.
    EXPECT_EQ(bytes(older), takeBytes) << "the file already there is untouched";
}

// On a full disk the save says why and the older file there stays whole, with no hidden
// temporary file beside it.
TEST_F(CloneViewSayTest, SavingOntoAFullDiskKeepsTheOlderFile) {
    FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
    open();
    const QString take = toneFile(1.0, "take.wav");
    const QString older = disk.path() + "/older.wav";
    clonetest::writeBytes(older, "the older file");
    // Filled after the older file is written, since there would be no room for it afterwards.
    ASSERT_TRUE(disk.fill());
    panel->willChoose(older);
    page->save(take);
    ASSERT_TRUE(waitFor([&] { return cloner->errorMessage().has_value(); }));
    EXPECT_EQ(*cloner->errorMessage(), "Couldn't save: No space left on device");
    EXPECT_EQ(bytes(older), "the older file");
    // The Hidden filter matters: without it a leftover temporary file whose name starts with a dot
    // would not be listed.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"filler", "older.wav"}));
}

TEST_F(CloneViewSayTest, TheWorkerEndingDuringAGenerateEndsInTheAlert) {
    // Makes the worker end when it is asked to generate, so the request never gets an answer.
    setUpCloning({{"crash_on", "generate"}});
    open();
    addSample(6, "hello there");
    page->setHasPermission(true);
    page->generateButton()->click();
    // Ready is also the state before the click, but the click sets working at once, so this wait
    // can't pass too early. Coming back to ready, and not to notInstalled, is what allows another
    // try without a new set-up.
    ASSERT_TRUE(waitFor([&] { return cloner->state() == VoiceCloner::State::ready; }, 60000));
    settle();
    ASSERT_TRUE(page->alert());
    EXPECT_TRUE(page->alert()->informativeText().startsWith("The voice model stopped unexpectedly."));
    EXPECT_TRUE(page->generateButton()->isEnabled());
    EXPECT_FALSE(page->generateSpinner()->isVisible()) << "no stuck spinner";
    EXPECT_TRUE(cloner->takes().isEmpty());
}
