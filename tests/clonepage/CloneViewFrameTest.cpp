/*
 * Drives the cloned-voice page through its own widgets and checks what it shows, and what it
 * leaves behind in the library and the cloner. The page, the library and the cloner are shared
 * fixture members: a test changes one of them, lets settle() or waitFor() run, then reads the
 * others. Tests that need a ready cloner call setUpCloning() before open(), while those about the
 * set-up itself point the tool search at a temporary folder of small shell scripts. Replacing or
 * resetting the page while the library and cloner live on shows which state belongs to the page
 * and which outlasts it.
 */
#include "PageFixture.h"

#include "app/TransportCard.h"
#include "clonepage/PageSection.h"
#include "cloning/ReadingScripts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QPointer>

#include "platform/core/UserDefaults.h"

using State = VoiceCloner::State;

class CloneViewFrameTest : public PageFixture {};

TEST_F(CloneViewFrameTest, WithoutASelectedVoiceThePageIsEmptyAndDeletingDoesNothing) {
    open();
    for (const ClonedVoice& v : library->voices()) library->deleteVoice(v);
    ASSERT_FALSE(library->selected());
    settle();
    EXPECT_EQ(page->title(), "Cloned Voice");
    EXPECT_FALSE(page->header()->isVisible());
    EXPECT_FALSE(page->installCard()->isVisible());
    EXPECT_FALSE(page->filterCard()->isVisible());
    // With no voice selected the dialog still opens, and the name between its quotation marks is
    // simply empty.
    page->confirmDelete();
    ASSERT_TRUE(page->deleteConfirmation());
    EXPECT_EQ(page->deleteConfirmation()->text(), QString("Delete \u201C\u201D and all its samples?"));
    library->createVoice("Later");  // a voice appears while the dialog is open
    // The new voice must exist without being selected when Delete is clicked. A dialog that looked
    // for some voice to delete at that moment, instead of the one it was opened for, would take
    // this one.
    library->setSelectedID(std::nullopt);
    for (QAbstractButton* b : page->deleteConfirmation()->buttons())
        if (b->text() == "Delete") b->click();
    settle();
    EXPECT_EQ(library->voices().size(), 1) << "nothing was selected, so nothing is deleted";
}

TEST_F(CloneViewFrameTest, BeforeSetUpOnlyTheHeaderAndTheSetUpCardShow) {
    open();
    ASSERT_EQ(cloner->state(), State::notInstalled);
    EXPECT_EQ(page->title(), "My Voice");
    EXPECT_TRUE(page->header()->isVisible());
    EXPECT_EQ(page->nameField()->text(), "My Voice");
    EXPECT_TRUE(page->installCard()->isVisible());
    EXPECT_TRUE(page->setupButton()->isEnabled());
    EXPECT_FALSE(page->setupSpinner()->isVisible());
    // The casts give the braced list a single element type. The accessors return pointers to
    // different classes, from which the loop could not deduce one.
    for (QWidget* w : {static_cast<QWidget*>(page->filterCard()), static_cast<QWidget*>(page->improveCard()),
                       static_cast<QWidget*>(page->sayCard()), static_cast<QWidget*>(page->takesCard())})
        EXPECT_FALSE(w->isVisible());
    screenshot("clone-page-not-set-up");
}

TEST_F(CloneViewFrameTest, SettingUpDisablesTheButtonWithASpinnerAndAFailureShowsTheAlert) {
    // Tools that are found. The shipped lab is copied, so the step that runs a tool is the
    // runtime's install: its uv holds until the test removes the gate file, then fails.
    QTemporaryDir tools;
    // While this file exists the set-up cannot end, which gives the test as long as it needs to
    // look at the page in its installing state.
    const QString gate = tools.filePath("gate");
    clonertest::writeFile(gate, "", false);
    // The loop checks for the gate every 0.05 s and gives up after 1200 rounds, about 60 s, so a
    // test that stops early does not leave the script running for good. The error goes to stderr
    // and the exit code is 1, which makes the step fail with a known text.
    const QString held = "#!/bin/sh\ni=0\nwhile [ -e '" + gate + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "echo 'error: no network here' >&2\nexit 1\n";
    clonertest::writeFile(tools.filePath("uv"), held.toUtf8(), true);
    clonertest::writeFile(tools.filePath("git"), "#!/bin/sh\nexit 0\n", true);
    clonertest::writeFile(tools.filePath("ffmpeg"), "#!/bin/sh\nexit 0\n", true);
    // Has to be in place before the set-up button is clicked, so that the set-up finds these three
    // scripts and not the tools of the machine.
    VoiceCloner::setSearchPathOverride(tools.path());
    open();
    page->setupButton()->click();
    settle();
    ASSERT_EQ(cloner->state(), State::installing);
    EXPECT_FALSE(page->setupButton()->isEnabled());
    EXPECT_TRUE(page->setupSpinner()->isVisible());
    screenshot("clone-page-setting-up");
    // Asked again after the screenshot: if the script had given up by itself, the picture would
    // show the wrong state and removing the gate would prove nothing.
    EXPECT_EQ(cloner->state(), State::installing) << "the set-up ended before its tool was let go";
    ASSERT_TRUE(QFile::remove(gate));
    // A failed set-up goes back to the state it started from, so the button can be used for
    // another try. The script notices the missing gate up to 0.05 s later, hence the wait.
    ASSERT_TRUE(waitFor([&] { return cloner->state() == State::notInstalled; }));
    settle();
    EXPECT_TRUE(page->setupButton()->isEnabled());
    EXPECT_FALSE(page->setupSpinner()->isVisible());
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->windowTitle(), "Voice cloning");
    // The line the tool wrote to stderr is carried into the message behind a fixed beginning, so
    // the user sees the tool's own reason.
    EXPECT_EQ(page->alert()->informativeText(), "Installing voice cloning failed: error: no network here");
    page->alert()->buttons().first()->click();
    settle();
    // The message is kept by the cloner and the alert shows it, so closing the alert has to clear
    // it there as well.
    EXPECT_FALSE(cloner->errorMessage()) << "dismissing the alert clears the message";
    EXPECT_FALSE(page->alert());
}

TEST_F(CloneViewFrameTest, MissingToolsAreReportedInTheAlert) {
    // An empty folder as the whole search path means that no tool is found, whatever the machine
    // has installed. The set-up then ends before any tool runs, so settle() is enough and no
    // waitFor() is needed.
    QTemporaryDir empty;
    VoiceCloner::setSearchPathOverride(empty.path());
    open();
    page->setupButton()->click();
    settle();
    EXPECT_EQ(cloner->state(), State::notInstalled);
    ASSERT_TRUE(page->alert());
    EXPECT_TRUE(page->alert()->informativeText().startsWith("Voice cloning needs these tools installed first: git"));
}

// The alert is a readable box, not a narrow column: its message runs as wide as its longest
// line up to a reading width, and the title bar has room for the title and the program's name.
// A second message reuses the open alert.
TEST_F(CloneViewFrameTest, TheAlertIsAsWideAsItsMessageAndItsTitleNeedAndIsReused) {
    open();
    const QString first =
        "Voice cloning needs these tools installed first: git, uv (apt install pipx, then pipx install uv), "
        "ffmpeg (apt install ffmpeg).";
    const QString second = "Generating speech failed: the voice model stopped.";
    cloner->setErrorMessage(first);
    settle();
    // A QPointer becomes null if the box is destroyed, so the checks further down compare against
    // null and not against a dangling address.
    QPointer<QMessageBox> box = page->alert();
    ASSERT_TRUE(box && box->isVisible());
    auto check = [&](const QString& message) {
        SCOPED_TRACE(message.toStdString());
        // This is the object name Qt itself gives the label with the informative text. QMessageBox
        // has no accessor for that label, so its real width can only be reached by searching for
        // the name.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->text(), message);
        const QFontMetrics fm(info->font());
        const int advance = fm.horizontalAdvance(message);
        // A message shorter than 320 px needs no more than its own width, and a longer one must
        // get at least 320 px.
        EXPECT_GE(info->width(), std::min(advance, 320));
        const int lines = info->heightForWidth(info->width()) / fm.lineSpacing();
        // The limit is the number of full lines the text would fill plus two, for the rounding
        // down and for the space lost by breaking between words. A text of 900 px in a label of
        // 400 px gives 900 / 400 = 2, so up to 4 lines pass.
        EXPECT_LE(lines, advance / info->width() + 2) << info->width() << " px wide";
        const QString titleBar = "Voice cloning \u2014 " + QApplication::applicationDisplayName();
        // The title bar is drawn by the window system and can't be measured from here, so its text
        // is measured in the box's own font and 100 px are added.
        EXPECT_GE(box->width(), QFontMetrics(box->font()).horizontalAdvance(titleBar) + 100);
    };
    check(first);
    screenshotOf(box, "clone-page-alert");

    cloner->setErrorMessage(second);
    settle();
    EXPECT_EQ(page->alert(), box.data()) << "the open alert shows the newer message";
    // From here on this counter hides the fixture's open() in this test. Visible boxes are counted
    // because findChildren() also returns hidden ones.
    int open = 0;
    for (QMessageBox* b : page->findChildren<QMessageBox*>()) open += b->isVisible();
    EXPECT_EQ(open, 1);
    check(second);
    screenshotOf(box, "clone-page-alert-second");
    box->buttons().first()->click();
    settle();
    EXPECT_FALSE(cloner->errorMessage());
}

// Only a page on screen opens the alert; a message raised while it is away waits for it.
TEST_F(CloneViewFrameTest, AMessageRaisedWhileThePageIsAwayShowsWhenItAppears) {
    // Builds the page without showing it; show() below is what lets the waiting message appear.
    open(false);
    cloner->setErrorMessage(QString("Generating speech failed: the voice model stopped."));
    settle();
    EXPECT_FALSE(page->alert());
    page->show();
    settle();
    ASSERT_TRUE(page->alert() && page->alert()->isVisible());
    EXPECT_EQ(page->alert()->informativeText(), "Generating speech failed: the voice model stopped.");
    page->alert()->buttons().first()->click();
    settle();
    EXPECT_FALSE(cloner->errorMessage());

    // Hidden, shown again: the message raised meanwhile shows once the page is back.
    page->hide();
    cloner->setErrorMessage(QString("Couldn't add that sample: unreadable."));
    settle();
    EXPECT_FALSE(page->alert());
    page->show();
    settle();
    ASSERT_TRUE(page->alert() && page->alert()->isVisible());
    EXPECT_EQ(page->alert()->informativeText(), "Couldn't add that sample: unreadable.");
}

TEST_F(CloneViewFrameTest, ASetUpWithoutANetworkSaysSoFirstInTheAlert) {
    QTemporaryDir tools;
    clonertest::writeFile(tools.filePath("git"), "#!/bin/sh\nexit 0\n", true);
    clonertest::writeFile(tools.filePath("ffmpeg"), "#!/bin/sh\nexit 0\n", true);
    // This uv fails at once with the text of a failed name lookup. It writes to stdout and exits
    // with 2, so the message must be picked up from there as well as from stderr.
    clonertest::writeFile(tools.filePath("uv"),
                          "#!/bin/sh\necho 'error: Failed to fetch: `https://pypi.org/simple/torch/`'\n"
                          "echo '  Caused by: dns error: failed to lookup address information: Temporary failure in "
                          "name resolution'\nexit 2\n",
                          true);
    VoiceCloner::setSearchPathOverride(tools.path());
    open();
    page->setupButton()->click();
    // Waits for the alert and not for the state, because notInstalled is both the state before the
    // click and the one a failed set-up returns to.
    ASSERT_TRUE(waitFor([&] { return page->alert() && page->alert()->isVisible(); }));
    const QString text = page->alert()->informativeText();
    EXPECT_TRUE(text.startsWith("Installing voice cloning failed: the set-up downloads the speech runtime, which "
                                "needs an internet connection"))
        << text.toStdString();
    // The plain explanation comes first and the tool's last line is kept at the end. What stands
    // between the two is left open by this test.
    EXPECT_TRUE(text.endsWith("Caused by: dns error: failed to lookup address information: Temporary failure in "
                              "name resolution"));
    screenshotOf(page->alert(), "clone-page-alert-no-network");
}

TEST_F(CloneViewFrameTest, ShowInFolderWithoutAFileManagerSaysWhereTheFileIs) {
    setUpCloning();
    open();
    addSample(4, "hello there");
    settle();
    ASSERT_EQ(page->sampleRows().size(), 1);
    const QString file = library->sampleLocation(voice().id, voice().samples[0]);
    page->sampleRows()[0].showInFolder->trigger();
    EXPECT_EQ(revealer->revealed, QStringList{file});
    EXPECT_FALSE(page->alert()) << "a file manager showed it";

    revealer->shows = false;
    page->sampleRows()[0].showInFolder->trigger();
    settle();
    ASSERT_TRUE(page->alert() && page->alert()->isVisible());
    EXPECT_EQ(page->alert()->informativeText(), "No file manager could be opened to show the file. It is at " + file + ".");
}

TEST_F(CloneViewFrameTest, OnceSetUpTheFourWorkingCardsShowAndTheFilterNeedsFiveFastSeconds) {
    setUpCloning();
    open();
    ASSERT_EQ(cloner->state(), State::ready);
    EXPECT_FALSE(page->installCard()->isVisible());
    EXPECT_TRUE(page->filterCard()->isVisible());
    EXPECT_TRUE(page->improveCard()->isVisible());
    EXPECT_TRUE(page->sayCard()->isVisible());
    EXPECT_FALSE(page->takesCard()->isVisible()) << "no takes yet";
    EXPECT_EQ(page->filterCard()->detail(),
              "Talk Live or call in My Voice's voice: your speech is converted continuously, a fraction of a second "
              "behind you. Record or open a clip and Play in Voice to convert the whole thing.");

    page->setModel(CloneModel::best);  // the filter always counts the fast model's window
    // Just under the limit of 5 seconds. Together with the 5.0 below it pins the limit as
    // inclusive.
    addSample(4.9, "one");
    settle();
    EXPECT_TRUE(page->filterHint()->isVisible());
    // The transport card may not exist yet while the samples are too short, so the pointer is
    // tested before its visibility.
    EXPECT_FALSE(page->transportCard() && page->transportCard()->isVisible());
    // The first sample has to go, otherwise the total would be 4.9 + 5.0 = 9.9 s and the exact
    // limit would not be tested.
    library->remove(voice().samples.first(), voice());
    addSample(5.0, "one");
    settle();
    EXPECT_FALSE(page->filterHint()->isVisible());
    ASSERT_TRUE(page->transportCard());
    EXPECT_TRUE(page->transportCard()->isVisible());
    EXPECT_EQ(page->transportCard()->voiceName(), "My Voice");
    // Renamed in the library and not through the page's field, so the card and the title must
    // follow a change that comes from outside.
    library->rename(voice(), "Gran");
    settle();
    EXPECT_EQ(page->transportCard()->voiceName(), "Gran");
    EXPECT_EQ(page->title(), "Gran");
}

TEST_F(CloneViewFrameTest, TheNameFieldRenamesOnEveryEditAndTheMenuDeletesAfterConfirming) {
    open();
    page->nameField()->setFocus();
    page->nameField()->selectAll();
    // The first key replaces the selected name and each later one must land behind it. If a rename
    // refreshed the field and moved the cursor, the result would not be Ann.
    QTest::keyClicks(page->nameField(), "Ann");
    settle();
    EXPECT_EQ(voice().name, "Ann");
    page->deleteVoiceAction()->trigger();
    ASSERT_TRUE(page->deleteConfirmation());
    EXPECT_EQ(page->deleteConfirmation()->text(), QString("Delete \u201CAnn\u201D and all its samples?"));
    for (QAbstractButton* b : page->deleteConfirmation()->buttons())
        if (b->text() == "Delete") b->click();
    settle();
    EXPECT_TRUE(library->voices().isEmpty());
}

TEST_F(CloneViewFrameTest, TheSettingsAreKeptAndEverythingElseStartsAfresh) {
    open();
    EXPECT_EQ(page->model(), CloneModel::fast);
    EXPECT_TRUE(page->playWhenReady());
    EXPECT_EQ(page->text(), CloneView::ideas().first());
    page->setModel(CloneModel::best);
    page->setPlayWhenReady(false);
    page->setHasPermission(true);
    page->setText("Something else");
    // The stored key and value are checked as plain strings: changing either would make the page
    // forget settings that are already saved.
    EXPECT_EQ(UserDefaults::standard().string("cloneModel"), "qwen");
    EXPECT_EQ(UserDefaults::standard().boolValue("clonePlayWhenReady"), false);
    // A second page over the same library and cloner: what it still knows came from the stored
    // settings, and the permission and the text must be back at their defaults.
    makePage();
    EXPECT_EQ(page->model(), CloneModel::best);
    EXPECT_FALSE(page->playWhenReady());
    EXPECT_FALSE(page->hasPermission());
    EXPECT_EQ(page->text(), CloneView::ideas().first());
    EXPECT_FALSE(page->script().isEmpty()) << "a script is handed out when the page shows";
    int sentences = 0;
    for (const QString& s : ReadingScripts::sentences()) sentences += page->script().contains(s) ? 1 : 0;
    EXPECT_EQ(sentences, 3);
}

TEST_F(CloneViewFrameTest, DoubtfulTranscriptsAreTranscribedAgainWhenThePageShows) {
    // The limit is 5 words a second, where words are the non-empty pieces between spaces. Eleven
    // words in 2 s make 5.5 and are doubted, ten make exactly 5.0 and are not. The seven lines in
    // 1.2 s would make 5.8 if line breaks parted words, but they count as one piece, 0.8 a second.
    const struct {
        double seconds;
        const char* transcript;
        bool again;
    } cases[] = {
        {0.5, "", false},                                   // too short to judge
        {10, "", true},                                     // nothing for 10 s
        {2.9, "", false},                                   // short, and slow speech is allowed
        {2, "a b c d e f g h i j", false},                  // exactly 5.0 words a second
        {2, "a b c d e f g h i j k", true},                 // faster than anyone speaks
        {1.2, "one\ntwo\nthree\nfour\nfive\nsix\nseven", false},  // line breaks do not part words
        {1, "a  b  c   d  e", false},                       // 5.0 per second: empty pieces don't count
    };
    for (const auto& c : cases) {
        VoiceSample s;
        s.duration = c.seconds;
        s.transcript = c.transcript;
        EXPECT_EQ(CloneView::transcriptLooksWrong(s), c.again) << c.seconds << " " << c.transcript;
    }

    // The delay keeps the generate running long enough for the page to be shown while the cloner
    // is still working.
    setUpCloning({{"delays", QJsonObject{{"generate", 3.0}}}});
    // Not shown yet, so that both samples exist before the page appears and looks at them.
    open(false);
    const VoiceSample empty = addSample(10, "");
    const VoiceSample fine = addSample(3, "three words here");
    // While a take is being made (working) the check does not run.
    page->setHasPermission(true);
    speech.setCalls({{std::nullopt, QStringLiteral("no")}});
    [[maybe_unused]] auto task = cloner->generate("Hi", "My Voice", {}, CloneModel::fast, 42);
    ASSERT_EQ(cloner->state(), State::working);
    page->show();
    settle();
    EXPECT_TRUE(page->transcribing().isEmpty());
    // The first page goes before the take ends, so the transcription seen below is started by the
    // new page when it appears.
    page.reset();
    ASSERT_TRUE(waitFor([&] { return cloner->state() == State::ready; }));
    makePage(true);
    // Read without settle(): the sample must already be listed when makePage() returns. The other
    // sample has three words in 3 s, one a second, and is left alone.
    EXPECT_TRUE(page->transcribing().contains(empty.id));
    EXPECT_FALSE(page->transcribing().contains(fine.id));
    EXPECT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
}

TEST_F(CloneViewFrameTest, ANewTakePlaysAtOnceOnlyWhenPlayWhenReadyIsOnAndNotOnOpening) {
    setUpCloning();
    open();
    addSample(6, "hello there");
    const auto target = library->target(voice());
    auto first = clonertest::finish(cloner->generate("Hello", "My Voice", target.samples, CloneModel::fast, 42));
    ASSERT_FALSE(cloner->errorMessage()) << cloner->errorMessage()->toStdString();
    ASSERT_EQ(cloner->takes().size(), 1);
    EXPECT_EQ(page->player()->playing(), cloner->takes().first().url) << "played as soon as it exists";
    // The take from before is still in the cloner, so the new page starts with a list that isn't
    // empty and must not mistake it for something new.
    makePage();
    EXPECT_FALSE(page->player()->playing()) << "opening a page with takes plays nothing";
    page->setPlayWhenReady(false);
    clonertest::finish(cloner->generate("Again", "My Voice", target.samples, CloneModel::fast, 7));
    // Shows that the second take really arrived; without this the silent player could just mean
    // that the generate failed.
    ASSERT_EQ(cloner->takes().size(), 2);
    EXPECT_FALSE(page->player()->playing());
}

TEST_F(CloneViewFrameTest, ThePageGoingAwayStopsThePreviewAndAnyWorkItStartedLeavesItAlone) {
    // One second of delay leaves time to remove the page while the transcription is still under
    // way.
    setUpCloning({{"delays", QJsonObject{{"transcribe", 1.0}}}});
    open();
    const VoiceSample s = addSample(6, "");
    page->player()->play(library->sampleLocation(voice().id, s));
    ASSERT_TRUE(page->player()->playing());
    page->transcribe(s, voice(), QStringLiteral("kept after the page"));
    // The running preview is the one started audio unit, so the count has to fall to 0 when the
    // page goes.
    ASSERT_EQ(hw->startedUnits(), 1);
    page.reset();  // while the transcription waits for the worker
    EXPECT_EQ(hw->startedUnits(), 0) << "the preview ended with the page";
    // The sample began with an empty transcript, so any text in it can only come from the
    // transcription that outlived the page.
    ASSERT_TRUE(waitFor([&] { return !voice().samples.first().transcript.isEmpty(); }));
    EXPECT_FALSE(voice().samples.first().transcript.isEmpty())
        << "the library still gets the text; the page is never touched";
}
