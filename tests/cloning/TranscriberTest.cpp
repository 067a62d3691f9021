/*
 * Runs Transcriber::transcribe against a simulated recogniser that plays back scripted calls, and
 * against PocketSphinx on real audio files. Both go through run, which waits for the coroutine
 * while the main event loop keeps turning, and returns the text, whether the caller resumed on the
 * main thread, and how often a timer ticked meanwhile. The simulated cases pin down which
 * permissions and which recogniser calls lead to a text. The PocketSphinx cases compare shares of
 * words found, because the exact wording of a recognition can't be relied on.
 */
#include "CloneTestFiles.h"
#include "cloning/ReadingScripts.h"
#include "cloning/Transcriber.h"
#include "platform/speech/PocketSphinxSpeech.h"
#include "platform/speech/SimulatedSpeech.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

using Status = SpeechAuthorizationStatus;
using Call = SimulatedSpeech::Call;

struct Outcome {
    std::optional<QString> text;
    bool resumedOnMainThread = false;
    int mainLoopTicks = 0;  // timer ticks the main thread ran while the call was waiting
};

// The path is taken by value so that the coroutine frame owns it across the co_await. The
// recogniser is only referenced and must outlive the task, which run ensures by waiting for the
// end.
QCoro::Task<Outcome> transcribeRecording(QString path, SpeechRecognition& speech) {
    Outcome outcome;
    QTimer ticker;
    // The lambda writes into outcome by reference. ticker is declared after outcome and so is
    // destroyed first, which means no tick can reach a dead counter.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++outcome.mainLoopTicks; });
    // A 1 ms timer fires only while the main thread's event loop runs, so a transcribe that
    // blocked this thread would leave the count at 0.
    ticker.start(1);
    outcome.text = co_await Transcriber::transcribe(path, speech);
    // Read after the co_await, because a coroutine goes on in whichever thread resumed it.
    outcome.resumedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    co_return outcome;
}

Outcome run(const QString& path, SpeechRecognition& speech) {
    // waitFor runs a nested event loop. That loop is what delivers the ticks counted above and
    // lets work finished on another thread come back to this one.
    auto task = transcribeRecording(path, speech);
    return QCoro::waitFor(task);
}

// These three build what the recogniser hands to its callback, a result and an error that are each
// optional. The flag in the result says whether it is final.
Call final(const QString& text) { return {SpeechRecognitionResult{true, text}, std::nullopt}; }
Call partial(const QString& text) { return {SpeechRecognitionResult{false, text}, std::nullopt}; }
Call failure(const QString& error) { return {std::nullopt, error}; }

// Share of the words of `expected` that occur among the recognised words.
double shareOfWordsFound(const QString& expected, const QString& recognised) {
    // Both texts go through the same normalisation, so whatever it evens out can't count as a
    // missed word.
    const QStringList want = ReadingScripts::normalized(expected).split(' ', Qt::SkipEmptyParts);
    const QStringList gotList = ReadingScripts::normalized(recognised).split(' ', Qt::SkipEmptyParts);
    // A set ignores order and repeats on the recognised side, while repeats in the expected text
    // each count: "the the cat" against "the" gives 2 of 3.
    const QSet<QString> got(gotList.begin(), gotList.end());
    // Without this an expected text with no words would divide 0 by 0 and give NaN.
    if (want.isEmpty()) return 0;
    int found = 0;
    for (const QString& w : want) found += got.contains(w) ? 1 : 0;
    return double(found) / double(want.size());
}

}  // namespace

// Each row scripts the speech service and states the text, the number of prompts and whether a
// request may be made at all. Rows that must not start recognition still carry a final "x", so a
// wrongly started one would show up as text.
TEST(TranscriberTest, FollowsTheRecognisersAnswersAndPermission) {
    const struct {
        const char* what;
        Status status;
        // In the rows that are authorised and trimmed, denied or restricted, this is the opposite
        // of status, so a prompt that shouldn't happen could change the outcome as well as the
        // count.
        Status promptAnswer;
        bool hasRecognizer, available, onDevice;
        QList<Call> calls;
        std::optional<QString> text;
        int prompts;
        bool asked;  // whether recognition was started
    } cases[] = {
        {"authorised, trimmed", Status::authorized, Status::denied, true, true, true,
         {final("  hello there \n")}, QString("hello there"), 0, true},
        {"denied: no prompt", Status::denied, Status::authorized, true, true, true, {final("x")}, std::nullopt, 0, false},
        {"restricted: no prompt", Status::restricted, Status::authorized, true, true, true, {final("x")}, std::nullopt, 0, false},
        {"undecided, then allowed", Status::notDetermined, Status::authorized, true, true, true,
         {final("allowed")}, QString("allowed"), 1, true},
        {"undecided, then refused", Status::notDetermined, Status::denied, true, true, true,
         {final("x")}, std::nullopt, 1, false},
        {"no recogniser for the locale", Status::authorized, Status::authorized, false, true, true,
         {final("x")}, std::nullopt, 0, false},
        {"recogniser not available", Status::authorized, Status::authorized, true, false, true,
         {final("x")}, std::nullopt, 0, false},
        {"no on-device recognition: nothing is sent away", Status::authorized, Status::authorized, true, true, false,
         {final("x")}, std::nullopt, 0, false},
        {"only white space", Status::authorized, Status::authorized, true, true, true,
         {final(" \t\n ")}, std::nullopt, 0, true},
        {"partial results are passed over", Status::authorized, Status::authorized, true, true, true,
         {partial("hel"), partial("hello"), final("hello world")}, QString("hello world"), 0, true},
        {"an error ends it", Status::authorized, Status::authorized, true, true, true,
         {partial("hel"), failure("no speech"), final("late")}, std::nullopt, 0, true},
        {"the first decisive call wins", Status::authorized, Status::authorized, true, true, true,
         {final("first"), failure("later"), final("second")}, QString("first"), 0, true},
        {"a result with an error counts when final", Status::authorized, Status::authorized, true, true, true,
         {Call{SpeechRecognitionResult{true, "both"}, QString("and an error")}}, QString("both"), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each row, so prompts and requests count from zero.
        SimulatedSpeech speech;
        speech.status = c.status;
        speech.promptAnswer = c.promptAnswer;
        speech.hasRecognizer = c.hasRecognizer;
        speech.available = c.available;
        speech.onDevice = c.onDevice;
        speech.setCalls(c.calls);

        const Outcome outcome = run("/somewhere/sample one.wav", speech);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_TRUE(outcome.resumedOnMainThread);
        EXPECT_EQ(speech.prompts(), c.prompts);
        const auto requests = speech.requests();
        EXPECT_EQ(requests.size(), c.asked ? 1 : 0);
        // EXPECT_EQ above doesn't stop the test, so the list is checked before its first element
        // is read.
        if (!requests.isEmpty()) {
            EXPECT_EQ(requests[0].url, "/somewhere/sample one.wav");
            // On-device recognition must be demanded in the request itself, besides being checked
            // beforehand as the "nothing is sent away" row requires.
            EXPECT_TRUE(requests[0].requiresOnDeviceRecognition);
            // Partial results aren't asked for, yet some rows deliver them, so the code must also
            // cope with a recogniser that sends them anyway.
            EXPECT_FALSE(requests[0].shouldReportPartialResults);
            EXPECT_TRUE(requests[0].addsPunctuation);
            EXPECT_EQ(speech.locales(), QStringList{"en-US"});
        }
    }
}

class PocketSphinxTranscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing model is
        // reported once here and not as a string of failed recognitions.
        ASSERT_TRUE(QFileInfo(PocketSphinxSpeech::installedModelFolder() + "/en-us/en-us.lm.bin").isFile())
            << "the US English model (pocketsphinx-en-us) is missing";
    }
    QString path(const QString& name) const { return dir_.path() + "/" + name; }

    PocketSphinxSpeech speech_;
    QTemporaryDir dir_;
};

TEST_F(PocketSphinxTranscriptionTest, OnlyUSEnglishHasARecogniser) {
    EXPECT_EQ(speech_.authorizationStatus(), Status::authorized);
    EXPECT_FALSE(speech_.makeRecognizer("de-DE"));
    auto recognizer = speech_.makeRecognizer("en-US");
    ASSERT_TRUE(recognizer);
    EXPECT_TRUE(recognizer->isAvailable());
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
    // This folder is never created. A missing model gives a recogniser that reports itself
    // unavailable, whereas an unsupported locale gives none, and transcribe must turn the former
    // into no text.
    PocketSphinxSpeech missing(dir_.path() + "/no-model");
    EXPECT_FALSE(missing.makeRecognizer("en-US")->isAvailable());
    EXPECT_EQ(run(path("x.wav"), missing).text, std::nullopt);
}

TEST_F(PocketSphinxTranscriptionTest, SpeechMadeWithEspeakIsRecognisedAsEnglishWords) {
    // Synthetic speech is far from the voices the model knows, so the test judges the share
    // of all words found over a few sentences, not any one word.
    const QStringList& all = ReadingScripts::sentences();
    // The sentences are picked by index, so the list needs at least 59 entries, and reordering it
    // changes what is spoken here.
    const struct {
        QString sentence;
        bool alsoAsM4a;
    } spoken[] = {{all[34], true}, {all[58], false}, {all[46], false}, {all[8], false}};
    double found = 0, words = 0;
    int n = 0;
    for (const auto& s : spoken) {
        const QString wavName = QString("speech%1.wav").arg(++n);
        QProcess espeak;
        espeak.start("espeak-ng", {"-v", "en-us", "-s", "150", "-w", path(wavName), s.sentence});
        ASSERT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0) << "espeak-ng could not speak";
        QStringList files = {wavName};
        if (s.alsoAsM4a) {
            // The same speech as stereo AAC in an .m4a: decoded with FFmpeg and mixed down.
            AudioFile wav(path(wavName));
            // The buffer holds the whole file, so a single read is enough.
            PcmBuffer mono(wav.processingFormat(), std::uint32_t(wav.length()));
            wav.read(mono);
            // Two channels at the WAV's own sample rate, so the mono frames can be copied one to
            // one below without resampling.
            AudioFileSettings aac = AudioFileSettings::forFormat(AudioFormat(wav.processingFormat().sampleRate(), 2));
            aac.formatID = AudioFileSettings::FormatID::aac;
            // m4a goes out of scope at the end of this block, before run opens the same path for
            // reading.
            AudioFile m4a(path(wavName + ".m4a"), aac);
            PcmBuffer stereo(m4a.processingFormat(), mono.frameLength());
            for (std::uint32_t i = 0; i < mono.frameLength(); ++i)
                stereo.channel(0)[i] = stereo.channel(1)[i] = mono.channel(0)[i];
            stereo.setFrameLength(mono.frameLength());
            m4a.write(stereo);
            files << wavName + ".m4a";
        }
        for (const QString& file : files) {
            const Outcome outcome = run(path(file), speech_);
            ASSERT_TRUE(outcome.text) << file.toStdString();
            EXPECT_TRUE(outcome.resumedOnMainThread);
            EXPECT_GT(outcome.mainLoopTicks, 0) << "the main thread kept running during recognition";
            EXPECT_EQ(*outcome.text, outcome.text->toLower()) << "lower case, no punctuation";
            const double share = shareOfWordsFound(s.sentence, *outcome.text);
            // The share is turned back into a number of words so that long sentences weigh more:
            // 0.5 of 8 words adds 4 to found and 8 to words. The first sentence counts twice, once
            // as WAV and once as M4A.
            const double count = ReadingScripts::normalized(s.sentence).split(' ').size();
            found += share * count;
            words += count;
            std::printf("[ espeak-ng %s ] words found: %.0f %% (\"%s\" for \"%s\")\n", qPrintable(file),
                        share * 100, qPrintable(*outcome.text), qPrintable(s.sentence));
        }
    }
    std::printf("[ espeak-ng ] words found over all: %.0f %%\n", 100 * found / words);
    EXPECT_GE(found / words, 0.25);
}

TEST_F(PocketSphinxTranscriptionTest, RecordedSpeechIsRecognised) {
    const QString folder = "/usr/share/pocketsphinx/test/data/librivox";
    const struct {
        const char* file;
        const char* said;
    } recordings[] = {
        {"sense_and_sensibility_01_austen_64kb-0880.wav", "he was not an ill disposed young man"},
        {"sense_and_sensibility_01_austen_64kb-0930.wav", "he might even have been made amiable himself"},
    };
    // The recordings come from an optional package, so their absence skips the test, unlike the
    // model, whose absence fails it.
    if (!QFileInfo(folder).isDir()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    for (const auto& r : recordings) {
        const Outcome outcome = run(folder + "/" + r.file, speech_);
        ASSERT_TRUE(outcome.text) << r.file;
        const double share = shareOfWordsFound(r.said, *outcome.text);
        std::printf("[ recording %s ] words found: %.0f %% (\"%s\")\n", r.file, share * 100, qPrintable(*outcome.text));
        // Here each recording is judged alone. Both texts have 8 words, so at least 4 must be
        // found.
        EXPECT_GE(share, 0.5);
    }
}

TEST_F(PocketSphinxTranscriptionTest, FilesWithNoSpeechGiveNothingWithoutBlocking) {
    clonetest::writeBytes(path("empty.wav"), "");
    // Plain text of 24,000 bytes under a .wav name: there is plenty to read but no audio format to
    // find.
    clonetest::writeBytes(path("letter.wav"), QByteArray("Dear diary,\n").repeated(2000));
    clonetest::writeTone(path("silence.wav"), 20.0, 44100, false, 0.0f);
    // missing.wav is never written, which covers a path that doesn't exist.
    for (const char* name : {"empty.wav", "letter.wav", "silence.wav", "missing.wav"}) {
        const Outcome outcome = run(path(name), speech_);
        EXPECT_EQ(outcome.text, std::nullopt) << name;
        EXPECT_TRUE(outcome.resumedOnMainThread) << name;
    }
    // Ticks are checked only for the long recording, since a file that can't be opened may fail
    // before the timer has fired once.
    const Outcome silent = run(path("silence.wav"), speech_);
    EXPECT_GT(silent.mainLoopTicks, 0) << "20 s of audio were decoded off the main thread";
}
