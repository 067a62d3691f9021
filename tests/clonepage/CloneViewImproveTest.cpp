/*
 * Checks the part of the clone page that collects samples: the summary and badges, the warnings,
 * where a transcript comes from, importing files, and the menu of each row. The rules for texts
 * are static functions of CloneView and are tested from tables; the rest goes through the real
 * widgets. Adding a sample can start a transcription in the background, so such tests wait until
 * page->transcribing() is empty before they read the text. The library is the reference for the
 * stored samples, and the rows must follow it.
 */
#include "PageFixture.h"

#include "clonepage/PlayButton.h"
#include "clonepage/QualityBadge.h"
#include "clonepage/SampleWindowBar.h"
#include "cloning/ReadingScripts.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

class CloneViewImproveTest : public PageFixture {
protected:
    // A worker that answers every transcription with `text` (or exits on one when `text` is
    // empty), so the test knows what the first source gives.
    QString transcribingWorker(const QString& text) {
        // The name is fixed, so each call replaces the script written before.
        const QString path = files.filePath("transcribing_worker.py");
        // The worker first announces that it is ready, then answers each request line with one
        // line of JSON carrying the same id, flushed at once so that the reader does not wait.
        // arg() fills in both places marked %1. The text lands between single quotes in Python, so
        // it must not contain an apostrophe or a backslash. An empty text becomes '', which counts
        // as false and ends the worker without a reply.
        clonertest::writeFile(path, QStringLiteral(R"(import sys, json
sys.stdout.write('{"ready": true}\n'); sys.stdout.flush()
for line in sys.stdin:
    r = json.loads(line)
    if r.get("op") == "transcribe":
        if not %1:
            sys.exit(4)
        sys.stdout.write(json.dumps({"id": r["id"], "ok": True, "output": r["source"], "text": %1}) + "\n")
    else:
        sys.stdout.write(json.dumps({"id": r["id"], "ok": True, "output": ""}) + "\n")
    sys.stdout.flush()
)").arg(text.isEmpty() ? "''" : "'" + text + "'").toUtf8());
        return path;
    }
    void TearDown() override {
        // Cleared here so that a later test does not start this worker.
        VoiceCloner::setWorkerScriptOverride({});
        PageFixture::TearDown();
    }
    // Looks the row up on each use, so a rebuilt list is picked up.
    const CloneView::SampleRow& row(int i) const { return page->sampleRows().at(i); }
};

TEST_F(CloneViewImproveTest, WithoutSamplesTheCardAsksForAFirstOne) {
    setUpCloning();
    open();
    EXPECT_FALSE(page->sampleWindowBar()->isVisible());
    EXPECT_FALSE(page->summaryLabel()->isVisible());
    EXPECT_EQ(page->recorderTitle()->text(), "Record your first sample");
    EXPECT_EQ(page->qualityBadge()->text(), "Needs samples");
    EXPECT_TRUE(page->addFilesButton()->isVisible());
    EXPECT_FALSE(page->addClipButton()->isVisible()) << "no clip in the engine";
}

TEST_F(CloneViewImproveTest, TheSummaryLineCountsSecondsSentencesAndTheChosenModelsWindow) {
    // Seconds are rounded to the nearest whole: 12.4 shows as 12, and 40.6 below as 41.
    EXPECT_EQ(CloneView::summaryLine(12.4, 7, CloneModel::fast),
              QString("12 s of samples \u00B7 7 of 60 practice sentences read \u00B7 Fast listens to 15 s"));
    EXPECT_EQ(CloneView::summaryLine(40.6, 0, CloneModel::best),
              QString("41 s of samples \u00B7 0 of 60 practice sentences read \u00B7 Best match listens to 40 s"));

    setUpCloning();
    open();
    QStringList read;
    // Seven whole practice sentences in one transcript; the page finds them there and must count
    // the same 7 that is passed to summaryLine() below.
    for (int i = 0; i < 7; ++i) read << ReadingScripts::sentences()[i];
    addSample(12.4, read.join(' '));
    settle();
    EXPECT_TRUE(page->sampleWindowBar()->isVisible());
    EXPECT_EQ(page->summaryLabel()->text(), CloneView::summaryLine(12.4, 7, CloneModel::fast));
    EXPECT_EQ(page->qualityBadge()->text(), "Basic");
    EXPECT_EQ(page->recorderTitle()->text(), "Record another sample with new sentences");
    screenshot("clone-page-set-up-with-samples");
}

TEST_F(CloneViewImproveTest, UsageBadgesNameTheChosenModelAndTheFilter) {
    // The filter listens to the fast model's window, so with Fast chosen the badge does not name
    // the filter as well.
    const struct {
        bool byModel, byFilter;
        CloneModel model;
        const char* text;
    } cases[] = {
        {true, true, CloneModel::best, "Used by Best match & filter"},
        {true, false, CloneModel::best, "Used by Best match"},
        {false, true, CloneModel::best, "Used by filter"},
        {true, true, CloneModel::fast, "Used by Fast"},
        {false, false, CloneModel::best, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CloneView::usageBadge(c.byModel, c.byFilter, c.model), c.text) << c.text;

    // On the rows: 10 s and 6 s fill the fast window; all three fit the best one. A 35 s
    // sample after 10 s is cut by the fast model but left out by the best one.
    setUpCloning();
    open();
    // The fast window of 15 s is full after the first two samples, as 10 + 6 is 16. The best one
    // holds 40 s: the first three make 26, and 35 more would be 61, so the fourth is left out.
    addSample(10, "a");
    addSample(6, "b");
    addSample(10, "c");
    addSample(35, "d");
    page->setModel(CloneModel::best);
    ASSERT_EQ(page->sampleRows().size(), 4);
    EXPECT_EQ(row(0).badge->text(), "Used by Best match & filter");
    EXPECT_EQ(row(1).badge->text(), "Used by Best match & filter");
    EXPECT_EQ(row(2).badge->text(), "Used by Best match");
    EXPECT_FALSE(row(3).badge->isVisible());
    // The same samples under the other model: the third lies beyond the 15 s, so its badge goes.
    page->setModel(CloneModel::fast);
    EXPECT_EQ(row(0).badge->text(), "Used by Fast");
    EXPECT_FALSE(row(2).badge->isVisible());
    EXPECT_EQ(row(0).length->text(), "10.0 s");
    EXPECT_EQ(row(0).title->text(), "Sample 1");

    library->remove(voice().samples[1], voice());
    // The index is the same because removing the second sample moved the third into its place.
    library->remove(voice().samples[1], voice());  // leaves 10 s and 35 s
    page->setModel(CloneModel::best);
    // 10 + 35 is 45, over the 40 s of the best model, which leaves the long sample out. The fast
    // window still has 5 s free and takes the start of it, so only the filter uses it.
    EXPECT_EQ(row(1).badge->text(), "Used by filter");
}

TEST_F(CloneViewImproveTest, AtMostOneWarningTheFirstThatApplies) {
    auto sample = [](double seconds, const QString& transcript) {
        VoiceSample s;
        s.duration = seconds;
        s.transcript = transcript;
        return s;
    };
    const QString tooShort = "Too short to help much: samples of 10 s or more work best. Consider deleting it.";
    const QString exactWords = "Best match needs the exact words spoken in this sample.";
    // Length is tested first: 2.9 s without words gets the warning about length, although the
    // words are missing too. The warning about words needs all of these: a sample that is used,
    // the best model, no transcription under way, and a transcript of nothing but spaces and tabs.
    const struct {
        VoiceSample s;
        bool used;
        CloneModel model;
        bool busy;
        QString warning;
    } cases[] = {
        {sample(2.9, ""), true, CloneModel::best, false, tooShort},
        {sample(3.0, ""), true, CloneModel::best, false, exactWords},
        {sample(3.0, " \t "), true, CloneModel::best, false, exactWords},
        {sample(3.0, "\n"), true, CloneModel::best, false, ""},  // a line break is not blank here
        {sample(3.0, ""), true, CloneModel::best, true, ""},     // being transcribed
        {sample(3.0, ""), false, CloneModel::best, false, ""},   // not listened to
        {sample(3.0, ""), true, CloneModel::fast, false, ""},
        {sample(2.0, "words"), false, CloneModel::fast, false, tooShort},
    };
    // No warning is turned into an empty string, which is how the table writes it.
    for (const auto& c : cases)
        EXPECT_EQ(CloneView::sampleWarning(c.s, c.used, c.model, c.busy).value_or(QString()), c.warning)
            << c.s.duration << " '" << c.s.transcript.toStdString() << "'";
}

TEST_F(CloneViewImproveTest, ATranscriptComesFromTheWorkerThenTheRecogniserThenTheScript) {
    const QString script = "Hi, it's me. I just wanted to check in.";  // 9 words: 2.52 s needed
    // Each row takes away one more source. The worker is asked first, then the recogniser, and the
    // script the user read is the last resort. That script counts only if the recording is long
    // enough to have held it: 9 words at 0.28 s each need 2.52 s, so 6 s will do and 2.5 s will
    // not.
    const struct {
        const char* what;
        bool setUp;
        QString worker;  // empty: the worker ends during the transcription
        bool recogniser;
        double seconds;
        QString transcript;  // what the page was given
        QString expected;
    } cases[] = {
        {"worker", true, "from the worker", true, 6, script, "from the worker"},
        {"worker ends", true, "", true, 6, script, "from the recogniser"},
        {"not set up", false, "", true, 6, script, "from the recogniser"},
        {"script", false, "", false, 6, script, script},
        {"too short for the script", false, "", false, 2.5, script, ""},
        {"imported: no fallback", false, "", false, 6, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The page goes before the library and the cloner it works with. The support directory is
        // then emptied, so that no sample or installation is carried into the next case.
        page.reset();
        library.reset();
        cloner.reset();
        QDir(AppPaths::supportDirectory()).removeRecursively();
        if (c.setUp) {
            setUpCloning();
            // Set after setUpCloning() and before open(), so the cloner made for this case meets
            // this worker.
            VoiceCloner::setWorkerScriptOverride(transcribingWorker(c.worker));
        }
        // The scripted answer has spaces around it and the table expects none, so trimming is
        // tested as well.
        if (c.recogniser)
            speech.setCalls({{SpeechRecognitionResult{true, QStringLiteral("  from the recogniser ")}, std::nullopt}});
        else
            speech.setCalls({{std::nullopt, QStringLiteral("no speech")}});
        open();
        // The counter gives each recording a file name of its own.
        page->add(toneFile(c.seconds, QStringLiteral("new-%1.wav").arg(++fileCount)), voice(), c.transcript);
        ASSERT_EQ(voice().samples.size(), 1);
        ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
        EXPECT_EQ(voice().samples[0].transcript, c.expected);
        // A worker that ends is no error for the user as long as another source can be tried, and
        // finding no words at all is none either.
        EXPECT_FALSE(cloner->errorMessage());
    }
}

TEST_F(CloneViewImproveTest, ImportingSeveralFilesAddsEachAndReportsTheOnesThatFail) {
    open();
    const QString good = toneFile(4, "good.wav");
    const QString notAudio = files.filePath("letter.wav");
    clonetest::writeBytes(notAudio, "Dear sir, this is not audio.");
    const QString alsoGood = toneFile(2, "also.wav");
    // The bad files stand between and after the good ones, which shows that a failure does not
    // stop the rest of the import.
    panel->willChoose(QStringList{good, notAudio, alsoGood, files.filePath("gone.wav")});
    page->chooseFile(voice());
    // Waits for the two samples that can be read; settle() then lets the page show the error.
    ASSERT_TRUE(waitFor([&] { return voice().samples.size() == 2; }));
    settle();
    ASSERT_EQ(panel->requests().size(), 1);
    EXPECT_TRUE(panel->requests()[0].multiple);
    EXPECT_EQ(panel->requests()[0].type, FilePanel::ContentType::audio);
    // The samples keep the order in which the files were chosen, with the failed one leaving no
    // gap.
    EXPECT_NEAR(voice().samples[0].duration, 4, 1e-3);
    EXPECT_NEAR(voice().samples[1].duration, 2, 1e-3);
    ASSERT_TRUE(cloner->errorMessage());
    EXPECT_TRUE(cloner->errorMessage()->startsWith("Couldn't add that sample: ")) << cloner->errorMessage()->toStdString();
    ASSERT_TRUE(page->alert());
    EXPECT_EQ(page->alert()->informativeText(), *cloner->errorMessage()) << "the last failure is what shows";
    // The imports must have finished transcribing before the panel is opened again.
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));

    panel->willCancel();
    page->chooseFile(voice());
    settle();
    // Cancelling the panel leaves the samples as they were.
    EXPECT_EQ(voice().samples.size(), 2);
}

TEST_F(CloneViewImproveTest, TheRowMenuMovesTranscribesRevealsUsesAndDeletes) {
    setUpCloning();
    open();
    addSample(4, "first");
    addSample(5, "second");
    settle();
    ASSERT_EQ(page->sampleRows().size(), 2);
    // The first row is at the top already, so its entry is disabled.
    EXPECT_FALSE(row(0).moveToTop->isEnabled());
    EXPECT_TRUE(row(1).moveToTop->isEnabled());
    row(1).moveToTop->trigger();
    settle();
    // Moving changes the order in the library itself, so from here on row 0 is the 5 s sample.
    EXPECT_EQ(voice().samples[0].transcript, "second");

    row(0).showInFolder->trigger();
    ASSERT_EQ(revealer->revealed.size(), 1);
    EXPECT_EQ(revealer->revealed[0], library->sampleLocation(voice().id, voice().samples[0]));

    row(0).useAsClip->trigger();
    settle();
    // The clip is the sample's own file in the library, not a copy of it.
    EXPECT_EQ(engine->clipURL(), library->sampleLocation(voice().id, voice().samples[0]));
    EXPECT_TRUE(page->addClipButton()->isVisible()) << "a current clip can now be added";

    // Deleting the sample being previewed stops the preview; another one leaves it.
    row(0).play->click();
    // The path is noted now, since it can't be worked out from the library once the sample is
    // deleted.
    const QString playing = library->sampleLocation(voice().id, voice().samples[0]);
    ASSERT_EQ(page->player()->playing(), playing);
    EXPECT_TRUE(row(0).play->isPlaying());
    // This is the sample that is not playing, and its removal must leave the preview running.
    row(1).deleteSample->trigger();
    settle();
    EXPECT_EQ(page->player()->playing(), playing);
    row(0).deleteSample->trigger();
    settle();
    EXPECT_FALSE(page->player()->playing());
    EXPECT_TRUE(voice().samples.isEmpty());
    // Deleting a sample removes its file from the disk as well as its entry.
    EXPECT_FALSE(QFile::exists(playing));
}

TEST_F(CloneViewImproveTest, TypingATranscriptSavesEachEditAndKeepsTheField) {
    setUpCloning();
    open();
    addSample(4, "");
    settle();
    ASSERT_EQ(page->sampleRows().size(), 1);
    // The pointer is kept so that it can be compared after typing. Each key saves to the library,
    // and a row rebuilt in answer would have a new field without the focus.
    QPlainTextEdit* field = row(0).transcript;
    field->setFocus();
    QTest::keyClicks(field, "hello");
    settle();
    EXPECT_EQ(voice().samples[0].transcript, "hello");
    EXPECT_EQ(row(0).transcript, field) << "the row was not rebuilt while typing";
    // The caret stands after the fifth letter. Writing the saved text back into the field would
    // have sent it to the start.
    EXPECT_EQ(field->textCursor().position(), 5);
}

TEST_F(CloneViewImproveTest, ASampleFileDeletedBehindThePagesBackPreviewsNothingAndTranscribesNothing) {
    setUpCloning();
    open();
    addSample(4, "");
    settle();
    ASSERT_EQ(page->sampleRows().size(), 1);
    // Removes the file without telling the library, which still lists the sample, so the row
    // stays.
    QFile::remove(library->sampleLocation(voice().id, voice().samples[0]));
    row(0).play->click();
    EXPECT_FALSE(page->player()->playing());
    row(0).transcribeAgain->trigger();
    // Read straight after the trigger, with no settle() between, because the attempt may be over
    // soon.
    EXPECT_FALSE(row(0).transcribeAgain->isEnabled()) << "disabled while its spinner shows";
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }));
    // The failed attempt leaves the transcript empty and, as the next line checks, raises no
    // alert.
    EXPECT_EQ(voice().samples[0].transcript, "");
    EXPECT_FALSE(cloner->errorMessage());
}
