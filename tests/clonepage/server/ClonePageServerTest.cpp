// The cloned-voice page end to end on the private sound server with the worker's test
// backend: set-up with a stub uv, a sample recorded from speech played into the test
// microphone, a take generated and heard on the speakers, and the voice used live.
#include "engine/server/LiveAudio.h"

#include "TestHome.h"
#include "app/TransportCard.h"
#include "clonepage/CloneView.h"
#include "clonepage/PageSection.h"
#include "cloning/ClonerHarness.h"
#include "cloning/CloneLibrary.h"
#include "cloning/VoiceCloner.h"
#include "devices/AudioDeviceList.h"
#include "devices/server/SoundServer.h"
#include "engine/VoiceEngine.h"
#include "platform/audio/AudioFile.h"
#include "platform/core/AppPaths.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

using namespace liveaudio;

namespace {

// Names on the private sound server. kMicFeed is both the engine's stored input device and the
// place where the tests play speech in; kSpeakers is its output, and its monitor is what the tests
// record.
const QString kMicFeed = "mivo_test_mic_feed";
const QString kSpeakers = "mivo_test_speakers";

// Ignores its arguments and links the system's Python in as the environment's interpreter, so the
// set-up completes without downloading anything. mkdir -p and ln -sf let it run more than once in
// the same folder.
const QByteArray kStubUv = R"(#!/bin/sh
mkdir -p .venv/bin
ln -sf /usr/bin/python3 .venv/bin/python
echo "Installed 42 packages"
)";

// The identity and branch name are given on the command line, before the subcommand, so a commit
// works in a home with no git settings. A failed ASSERT leaves only this function; the calling
// SetUp carries on.
void run(const QString& folder, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start("git", QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                               "init.defaultBranch=main"} +
                       args);
    p.waitForFinished(30000);
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

}  // namespace

// Runs the page against a real sound server. SetUp prepares only settings, tools and a repository;
// each test builds the engine, cloner, library and page itself, because the cloner has to start
// out not installed.
class ClonePageServerTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        // A skip or fatal failure in the base class returns only from the base's SetUp, so it has
        // to be checked here before going on without a server.
        if (IsSkipped() || HasFatalFailure()) return;
        // Comes before the settings written below, which it would otherwise wipe.
        TestHome::resetDefaults();
        QDir(AppPaths::supportDirectory()).removeRecursively();
        MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
        UserDefaults::standard().setString("inputDeviceUID", kMicFeed);
        UserDefaults::standard().setString("outputDeviceUID", kSpeakers);
        pactl({"set-default-source", "mivo_test_mic"});
        pactl({"set-default-sink", kSpeakers});
        // Tools for the set-up: the real git and ffmpeg, a uv that only makes the interpreter,
        // and a local repository as the lab's origin.
        const QString tools = dir.filePath("bin");
        QDir().mkpath(tools);
        QFile::link("/usr/bin/git", tools + "/git");
        QFile::link("/usr/bin/ffmpeg", tools + "/ffmpeg");
        clonertest::writeFile(tools + "/uv", kStubUv, true);
        // Points the cloner's search for tools at this folder, so it uses the stub uv whatever the
        // machine has installed.
        VoiceCloner::setSearchPathOverride(tools);
        const QString repo = dir.filePath("lab-origin");
        QDir().mkpath(repo);
        run(repo, {"init", "--quiet"});
        // The repository needs a file to have something to commit, and without a commit there
        // would be no HEAD to read below.
        clonertest::writeFile(repo + "/pyproject.toml", "[project]\nname = \"lab\"\n");
        run(repo, {"add", "pyproject.toml"});
        run(repo, {"commit", "--quiet", "-m", "lab"});
        // The revision is a hash known only after the commit, so it is read back. run() doesn't
        // return output, hence a process of its own.
        QProcess head;
        head.setWorkingDirectory(repo);
        head.start("git", {"rev-parse", "HEAD"});
        head.waitForFinished(10000);
        UserDefaults::standard().setString("voiceLabRepository", repo);
        // git ends the hash with a line break, which mustn't become part of the stored revision.
        UserDefaults::standard().setString("voiceLabRevision", QString::fromUtf8(head.readAllStandardOutput()).trimmed());
    }
    void TearDown() override {
        page.reset();
        library.reset();
        // TearDown also runs after a skip or an early failure, when engine may still be null. Live
        // is turned off while the cloner still exists, and the engine goes before the cloner
        // because it holds a pointer to it.
        if (engine && engine->isLive()) engine->toggleLive();
        engine.reset();
        devices.reset();
        cloner.reset();
        // Lets remaining events finish while the search path and the scripted permission are still
        // in place.
        pump(100);
        VoiceCloner::setSearchPathOverride({});
        MicPermission::setShared(nullptr);
        // The stored repository path lies in a temporary folder that is about to be deleted, so it
        // mustn't reach the next test.
        TestHome::resetDefaults();
        SoundServer::TearDown();
    }

    QTemporaryDir dir;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<CloneLibrary> library;
    std::unique_ptr<CloneView> page;
};

TEST_F(ClonePageServerTest, SetUpRecordASampleAndSpeakATakeHeardOnTheSpeakers) {
    engine = std::make_unique<VoiceEngine>();
    devices = std::make_unique<AudioDeviceList>();
    cloner = std::make_unique<VoiceCloner>();
    library = std::make_unique<CloneLibrary>();
    engine->setCloner(cloner.get());
    // No clock or recogniser is passed, unlike in the page fixture, so the page runs on its own
    // defaults and the waits in this test take real time.
    page = std::make_unique<CloneView>(AppEnvironment{nullptr, engine.get(), devices.get(), cloner.get(), library.get()});
    page->resize(760, 560);
    page->show();
    pump(50);

    // 1. Set up.
    ASSERT_EQ(cloner->state(), VoiceCloner::State::notInstalled);
    page->setupButton()->click();
    // Waits for installing to end in any state and checks for ready afterwards, so a failed set-up
    // is reported at once with the cloner's message instead of as a timeout.
    ASSERT_TRUE(waitFor([&] { return cloner->state() != VoiceCloner::State::installing; }, 60000));
    ASSERT_EQ(cloner->state(), VoiceCloner::State::ready) << cloner->errorMessage().value_or("").toStdString();
    // Chosen after the set-up has run in full, and before anything is generated.
    clonertest::useTestBackend();
    pump(50);
    EXPECT_TRUE(page->improveCard()->isVisible());

    // 2. A sample: speech played into the test microphone while the page records.
    const std::vector<float> sentence =
        speech("We were away a year ago, and now we are home again, where we belong. It was a lovely summer.");
    // Checked here because missing speech tools would otherwise show up much later, as a sample
    // that is too short.
    ASSERT_GT(sentence.size(), std::size_t(4 * kRate)) << "espeak-ng and sox make the sentence";
    // These words differ from the spoken sentence, which is why the transcript is later checked
    // only for not being empty.
    page->setScript("Well, that didn't go exactly to plan, did it?");
    page->recordButton()->click();
    ASSERT_TRUE(waitFor([&] { return engine->isRecording(); }));
    // Leaves the recording running for a moment first, so that the start of the speech isn't cut
    // off.
    pump(300);
    ASSERT_TRUE(play(sentence, kMicFeed, {}, 1500));
    page->recordButton()->click();
    ASSERT_TRUE(waitFor([&] { return !library->selected()->samples.isEmpty(); }, 10000))
        << cloner->errorMessage().value_or("no message").toStdString();
    const VoiceSample sample = library->selected()->samples.first();
    // The bounds are loose because the recording runs in real time: for 6 s of speech, between 4.8
    // and 12 s is accepted. The lower one catches lost audio, the upper one a recording that
    // didn't stop when asked.
    EXPECT_GT(sample.duration, 0.8 * double(sentence.size()) / kRate) << "the reading is in the sample";
    EXPECT_LT(sample.duration, double(sentence.size()) / kRate + 6);
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }, 60000));
    EXPECT_FALSE(library->selected()->samples.first().transcript.trimmed().isEmpty());
    ASSERT_EQ(page->sampleRows().size(), 1);
    EXPECT_EQ(page->sampleRows()[0].length->text(), QString::asprintf("%.1f s", sample.duration));

    // 3. A take, heard on the speakers as soon as it exists.
    page->permissionBox()->click();
    ASSERT_TRUE(page->generateButton()->isEnabled()) << page->blockerLabel()->text().toStdString();
    // The recorder has to be running before the click, since the take plays as soon as it is ready
    // and its beginning would be missed. A monitor source carries what its sink is playing.
    Recorder speakers(kSpeakers + ".monitor");
    while (!speakers.started()) pump(5);
    page->generateButton()->click();
    ASSERT_TRUE(waitFor([&] { return cloner->state() == VoiceCloner::State::ready; }, 60000));
    ASSERT_EQ(cloner->takes().size(), 1) << cloner->errorMessage().value_or("no message").toStdString();
    EXPECT_EQ(page->player()->playing(), cloner->takes().first().url);
    ASSERT_TRUE(waitFor([&] { return !page->player()->playing(); }, 30000)) << "the preview ends by itself";
    // Sound still on its way through the server has time to reach the recorder.
    pump(300);
    const std::vector<float> heard = speakers.stop();
    // Only the loudness is judged: the limit tells sound from silence and says nothing about what
    // was said.
    EXPECT_GT(rmsOf(heard), 0.005) << "the take was audible on the speakers";

}

// Live conversion needs the engine's cloned-voice live path, which still reports that cloning is
// not set up; enable this test with it.
TEST_F(ClonePageServerTest, DISABLED_TheVoiceWorksLiveThroughTheFilterCard) {
    engine = std::make_unique<VoiceEngine>();
    devices = std::make_unique<AudioDeviceList>();
    cloner = std::make_unique<VoiceCloner>();
    library = std::make_unique<CloneLibrary>();
    engine->setCloner(cloner.get());
    page = std::make_unique<CloneView>(AppEnvironment{nullptr, engine.get(), devices.get(), cloner.get(), library.get()});
    page->show();
    page->setupButton()->click();
    ASSERT_TRUE(waitFor([&] { return cloner->state() != VoiceCloner::State::installing; }, 60000));
    ASSERT_EQ(cloner->state(), VoiceCloner::State::ready);
    clonertest::useTestBackend();
    const std::vector<float> sentence =
        speech("We were away a year ago, and now we are home again, where we belong. It was a lovely summer.");
    QTemporaryDir files;
    const QString wav = files.filePath("reading.wav");
    {
        // The enclosing braces end the AudioFile's life, so the file is closed before the page is
        // asked to read it.
        AudioFile file(wav, AudioFileSettings::forFormat(AudioFormat(kRate, 1)));
        PcmBuffer buffer(file.processingFormat(), std::uint32_t(sentence.size()));
        std::copy(sentence.begin(), sentence.end(), buffer.channel(0));
        // The size given to the constructor only reserves room; the frame length says how many
        // frames hold sound.
        buffer.setFrameLength(std::uint32_t(sentence.size()));
        file.write(buffer);
    }
    page->add(wav, *library->selected(), QString());
    ASSERT_TRUE(waitFor([&] { return page->transcribing().isEmpty(); }, 60000));
    // 4. The voice as a live filter through the transport card.
    ASSERT_TRUE(page->transportCard()) << "the sample holds at least 5 s";
    // The engine needs its target voice before Live is switched on.
    engine->setClone(library->target(*library->selected()));
    Recorder out(kSpeakers + ".monitor");
    while (!out.started()) pump(5);
    page->transportCard()->liveButton()->click();
    ASSERT_TRUE(page->transportCard()->liveButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return engine->isLive(); }, 10000))
        << engine->errorMessage().value_or("no message").toStdString() << " / "
        << cloner->errorMessage().value_or("no message").toStdString();
    // isLive() can be true while the stream is still starting, and speech played before it has
    // finished could be lost.
    ASSERT_TRUE(waitFor([&] { return !engine->isStreamStarting(); }, 30000));
    ASSERT_FALSE(engine->errorMessage()) << engine->errorMessage()->toStdString();
    pump(500);
    ASSERT_TRUE(play(sentence, kMicFeed, {&out}, 1500));
    const std::vector<float> converted = out.stop();
    EXPECT_GT(rmsOf(converted), 0.005) << "the converted voice came out live";
    // Live is switched off through the same button, and the wait makes sure it has ended before
    // the objects are taken down.
    page->transportCard()->liveButton()->click();
    ASSERT_TRUE(waitFor([&] { return !engine->isLive(); }, 10000));
}
