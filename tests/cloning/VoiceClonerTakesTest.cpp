// Takes spoken by the real worker on its test backend: where their files go, the order of the
// list, and generations that fail or may not run.

#include "ClonerHarness.h"

#include "cloning/VoiceCloner.h"
#include "platform/audio/AudioFile.h"
#include "signals/Signals.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clonertest;

namespace {

// Gives a test a service that is ready, one reference sample of three seconds and an empty list of
// takes. The interpreter and the test backend are put in place before the service is built,
// because it settles its state on construction. The output folder is removed, so the files found
// there are those of the running test.
class TakesTest : public ::testing::Test {
protected:
    void SetUp() override {
        installInterpreter();
        useTestBackend();
        QDir(VoiceCloner::outputDirectory()).removeRecursively();
        const QString path = dir.filePath("ref.wav");
        AudioFileSettings settings;
        settings.sampleRate = 44100;
        settings.channelCount = 1;
        settings.isFloat = false;
        settings.bitDepth = 16;
        AudioFile file(path, settings);
        const std::vector<float> v = testsignal::vowel(190, 44100, 3 * 44100);
        PcmBuffer buffer(AudioFormat(44100, 1), std::uint32_t(v.size()));
        std::copy(v.begin(), v.end(), buffer.channel(0));
        // The buffer is created with room for the whole sample, 3 * 44100 = 132300 frames; the
        // frame length then says how many of them hold audio to be written.
        buffer.setFrameLength(std::uint32_t(v.size()));
        file.write(buffer);
        file.close();
        samples = {{path, "A steady vowel."}};
        cloner = std::make_unique<VoiceCloner>();
        ASSERT_EQ(cloner->state(), VoiceCloner::State::ready);
    }
    void TearDown() override { cloner.reset(); }

    // Builds the name the service gives a take made at that second, with the colons replaced: a
    // time of 03:04:05Z becomes 03-04-05Z. The time has to be in UTC, since that is what puts the
    // Z at the end.
    static QString stamp(const QDateTime& t) {
        return "clone-" + t.toString(Qt::ISODate).replace(':', '-') + ".wav";
    }

    QTemporaryDir dir;
    QList<CloneTarget::Sample> samples;
    std::unique_ptr<VoiceCloner> cloner;
};

TEST_F(TakesTest, TakesOfOneSecondKeepFilesOfTheirOwnAndTheNewestComesFirst) {
    // Files already named for this second and the next few stand for takes made just before.
    ASSERT_TRUE(QDir().mkpath(VoiceCloner::outputDirectory()));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList existing;
    // Four seconds are covered because the second in which the service picks its name is not known
    // here.
    for (int s = 0; s < 4; ++s) {
        const QString path = QDir(VoiceCloner::outputDirectory()).filePath(stamp(now.addSecs(s)));
        writeFile(path, "an earlier take");
        existing << path;
    }
    const QStringList texts{"The first take.", "The second take."};
    // One generation has to end before the next starts, since a second one is refused while the
    // first runs.
    for (const QString& text : texts) finish(cloner->generate(text, "Ann", samples, CloneModel::fast, 7));
    ASSERT_EQ(cloner->takes().size(), 2);
    const VoiceCloner::Take newest = cloner->takes()[0], older = cloner->takes()[1];
    EXPECT_EQ(newest.text, texts[1]);
    EXPECT_EQ(older.text, texts[0]);
    EXPECT_NE(newest.url, older.url);
    EXPECT_NE(newest.id, older.id);
    for (const VoiceCloner::Take& take : {newest, older}) {
        // A name that is already taken must lead to another name. Together with the content check
        // after the loop this shows that no earlier take is overwritten.
        EXPECT_FALSE(existing.contains(take.url)) << take.url.toStdString();
        EXPECT_TRUE(QFileInfo(take.url).fileName().startsWith("clone-")) << take.url.toStdString();
        AudioFile audio(take.url);
        EXPECT_EQ(audio.processingFormat().sampleRate(), 24000);
        EXPECT_NEAR(double(audio.length()) / 24000, take.duration, 1e-3) << "the reply's duration";
        EXPECT_EQ(take.samplesUsed, 1);
        EXPECT_EQ(take.verified, std::optional<bool>(true));
        EXPECT_EQ(take.voiceName, "Ann");
        EXPECT_EQ(take.model, CloneModel::fast);
    }
    for (const QString& path : existing) EXPECT_EQ(readFile(path), "an earlier take");
    EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
}

TEST_F(TakesTest, FailuresAndGenerationsThatMayNotRunLeaveTheServiceReady) {
    // Empty text: the worker's message, no take.
    cloner->setStatus("Done: 1.0 s of speech in 1.0 s.");
    finish(cloner->generate("", "Ann", samples, CloneModel::fast, 1));
    EXPECT_EQ(cloner->errorMessage(), std::optional<QString>("The request has no text."));
    EXPECT_EQ(cloner->status(), "");
    EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
    EXPECT_TRUE(cloner->takes().isEmpty());

    // While one generation runs another does nothing and reports nothing; a success then
    // clears the earlier message.
    int messages = 0;
    QObject::connect(cloner.get(), &VoiceCloner::errorMessageChanged, [&] { ++messages; });
    // The message of the failure above is cleared as soon as a new generation starts, not when it
    // succeeds. That change is the one message counted here.
    auto first = start(cloner->generate("One at a time.", "Ann", samples, CloneModel::fast, 1));
    EXPECT_EQ(cloner->state(), VoiceCloner::State::working);
    EXPECT_EQ(cloner->errorMessage(), std::nullopt);
    EXPECT_EQ(messages, 1);
    auto second = start(cloner->generate("Not now.", "Ann", samples, CloneModel::fast, 1));
    // The refused call ends without waiting for the running one, and the unchanged count below
    // shows that it leaves the error message alone.
    EXPECT_TRUE(second->done) << "returns at once";
    EXPECT_EQ(messages, 1);
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    ASSERT_EQ(cloner->takes().size(), 1);
    EXPECT_EQ(cloner->takes()[0].text, "One at a time.");
    EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
    EXPECT_TRUE(cloner->status().startsWith("Done: ")) << cloner->status().toStdString();
}

}  // namespace
