// The cloning service against the real worker process on its test backend (espeak-ng and
// sox), and against small fake workers that misbehave.

#include "ClonerHarness.h"

#include "cloning/VoiceCloner.h"
#include "platform/audio/AudioFile.h"
#include "signals/Signals.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>

using namespace clonertest;

namespace {

// A transcription that ended and gave no text.
const std::optional<std::optional<QString>> kNoText{std::in_place, std::nullopt};

// channels keeps the file's own count, so a test can tell a stereo file from a mono one although
// samples holds a single channel.
struct Clip {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;  // first channel
};

Clip readClip(const QString& path) {
    AudioFile file(path);
    Clip clip;
    clip.sampleRate = file.processingFormat().sampleRate();
    clip.channels = file.processingFormat().channelCount();
    PcmBuffer buffer(file.processingFormat(), 8192);
    // An empty read marks the end. The last block is usually short, so frameLength and not the
    // buffer's capacity says how much to append: with full reads, one second at 24 kHz arrives as
    // 8192, 8192 and 7616 frames.
    while (true) {
        file.read(buffer);
        if (buffer.frameLength() == 0) break;
        clip.samples.insert(clip.samples.end(), buffer.channel(0),
                            buffer.channel(0) + buffer.frameLength());
    }
    return clip;
}

// The samples are handed over as floats and stored as 16-bit integers, so what is read back can
// differ slightly from the input.
void writeClip(const QString& path, const std::vector<float>& samples, double rate) {
    AudioFileSettings settings;
    settings.sampleRate = rate;
    settings.channelCount = 1;
    settings.isFloat = false;
    settings.bitDepth = 16;
    AudioFile file(path, settings);
    PcmBuffer buffer(AudioFormat(rate, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    file.write(buffer);
    // Closed before returning, because callers pass the path straight on to another process.
    file.close();
}

// Median pitch over the voiced part of a clip.
double pitchOf(const Clip& clip) {
    std::vector<double> found;
    // Windows of 80 ms, or 1920 samples at 24 kHz. The lowest pitch searched, 70 Hz, has a period
    // of about 343 samples, so more than five periods fit into one window.
    const auto frame = static_cast<size_t>(clip.sampleRate * 0.08);
    for (size_t at = 0; at + frame < clip.samples.size(); at += frame) {
        const double hz = testsignal::autocorrelationPitch(clip.samples, at, frame, clip.sampleRate, 70, 500);
        // Windows without a pitch are left out, so pauses do not pull the median down. A clip with
        // no voiced window at all gives 0.
        if (hz > 0) found.push_back(hz);
    }
    if (found.empty()) return 0;
    std::sort(found.begin(), found.end());
    // For an even count this takes the upper of the two middle values, without averaging.
    return found[found.size() / 2];
}

class WorkerTest : public ::testing::Test {
protected:
    // The folder is emptied first because the interpreter and the marker of the test backend are
    // then placed inside it. Both have to be there before a cloner is made.
    void SetUp() override {
        removeSupportFolder();
        installInterpreter();
        useTestBackend();
    }
    void TearDown() override {
        // The service goes first, so that its worker is ended before the script override and the
        // support folder disappear.
        cloner.reset();
        VoiceCloner::setWorkerScriptOverride({});
        removeSupportFolder();
    }

    // A voiced reference sample of `seconds` at `hz`, as a 44.1 kHz WAV file.
    CloneTarget::Sample sample(const QString& name, double seconds, double hz) {
        // The name becomes the file name, so two samples of one test need different names or the
        // second overwrites the first.
        const QString path = QDir(dir.path()).filePath(name + ".wav");
        writeClip(path, testsignal::vowel(hz, 44100, static_cast<size_t>(seconds * 44100)), 44100);
        return {path, "Words of " + name};
    }

    CloneTarget target(QList<CloneTarget::Sample> samples) {
        // A new id on every call: two targets built from the same samples still count as different
        // voices. A test that wants one voice throughout keeps the target it made.
        return CloneTarget{QUuid::createUuid(), "Ann", std::move(samples)};
    }

    // Builds the service on the folder that SetUp prepared. A second call destroys the earlier
    // service, and references returned before then dangle.
    VoiceCloner& make() {
        cloner = std::make_unique<VoiceCloner>();
        EXPECT_EQ(cloner->state(), VoiceCloner::State::ready);
        return *cloner;
    }

    QTemporaryDir dir;
    std::unique_ptr<VoiceCloner> cloner;
};

TEST_F(WorkerTest, GenerateWritesATakeOf24kHzMonoSpeech) {
    struct Row {
        CloneModel model;
        std::vector<double> seconds;  // reference lengths
        int samplesUsed;
    };
    // The fast row takes 10 s whole and 5 s of the second sample. For the best model totals of 30
    // s and 20 s fit while 50 s does not: {30, 20} stops after one sample and {10, 10, 30} after
    // two.
    const Row rows[] = {
        {CloneModel::fast, {10, 10}, 2},  // the second cut to fit 15 s
        {CloneModel::best, {30, 20}, 1},  // whole samples only, once it has one
        {CloneModel::best, {10, 10, 30}, 2},
    };
    VoiceCloner& c = make();
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model.rawValue().toStdString() + " " + std::to_string(row.samplesUsed));
        QList<CloneTarget::Sample> samples;
        for (double s : row.seconds) samples << sample(QString("s%1").arg(samples.size()), s, 180);
        const QString text = QString("Take number %1 is spoken now.").arg(++round);
        // A generation reports through the service and not through its result, so the checks below
        // read errorMessage, state and takes.
        finish(c.generate(text, "Ann", samples, row.model, 42));
        EXPECT_EQ(c.errorMessage(), std::nullopt);
        EXPECT_EQ(c.state(), VoiceCloner::State::ready);
        // Takes accumulate over the rows with the newest in front. The assertion also keeps
        // first() from being called on an empty list.
        ASSERT_EQ(c.takes().size(), round);
        const VoiceCloner::Take take = c.takes().first();
        EXPECT_EQ(take.text, text);
        EXPECT_EQ(take.model, row.model);
        EXPECT_EQ(take.samplesUsed, row.samplesUsed);
        EXPECT_EQ(take.verified, std::optional<bool>(true));
        // The name carries a UTC stamp to the second, with dashes where a time has colons, and a
        // number when that name needs to be told apart from another.
        EXPECT_TRUE(QRegularExpression(R"(^clone-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-\d+)?\.wav$)")
                        .match(QFileInfo(take.url).fileName())
                        .hasMatch())
            << take.url.toStdString();
        EXPECT_EQ(QFileInfo(take.url).absolutePath(), VoiceCloner::outputDirectory());
        const Clip clip = readClip(take.url);
        EXPECT_EQ(clip.sampleRate, 24000);
        EXPECT_EQ(clip.channels, 1u);
        EXPECT_GT(take.duration, 1.0);
        // The tolerance is one sample, so the reported duration must be the length of the file
        // itself and not an estimate.
        EXPECT_NEAR(clip.samples.size() / 24000.0, take.duration, 1.0 / 24000);
        EXPECT_TRUE(c.status().startsWith("Done: ")) << c.status().toStdString();
    }
    // Takes made within one second keep files of their own.
    QSet<QString> files;
    for (const VoiceCloner::Take& take : c.takes()) {
        files.insert(take.url);
        EXPECT_TRUE(QFileInfo(take.url).isFile());
    }
    // A set drops duplicates, so equal sizes mean that no two takes share a file.
    EXPECT_EQ(files.size(), c.takes().size());
}

TEST_F(WorkerTest, AFolderForTakesThatCannotBeMadeFailsTheGeneration) {
    // A plain file on that path makes creating the folder fail whatever rights the user has, which
    // a folder without write permission would not do for root.
    writeFile(VoiceCloner::outputDirectory(), "a file where the folder should be");
    VoiceCloner& c = make();
    finish(c.generate("Hi", "Ann", {sample("ref", 2, 200)}, CloneModel::fast, 1));
    EXPECT_EQ(c.errorMessage(),
              std::optional<QString>("Couldn't create the folder " + VoiceCloner::outputDirectory() + "."));
    // The failure clears the status and returns to ready, so a further request is possible.
    EXPECT_EQ(c.status(), "");
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
    EXPECT_TRUE(c.takes().isEmpty());
}

TEST_F(WorkerTest, AWorkerEndingWhileAStreamRunsSaysSo) {
    const QString pidFile = dir.path() + "/worker.pid";
    // The test backend writes its process number to this file, which lets the test kill the worker
    // from outside.
    useTestBackend(QJsonObject{{"pid_file", pidFile}});
    VoiceCloner& c = make();
    QStringList ended;
    QObject::connect(&c, &VoiceCloner::streamEnded, [&](const QString& m) { ended << m; });
    c.onStreamAudio = [](const std::vector<float>&) {};
    ASSERT_FALSE(finish(c.startStream(target({sample("ref", 2, 200)}), "fastest"))->error);
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 5000));
    // An unreadable file gives 0, and kill with 0 would signal the whole process group of the
    // test, so the number is checked first.
    ASSERT_GT(readFile(pidFile).toInt(), 0);
    // SIGKILL leaves the worker no chance to explain itself, so the message has to fall back on
    // the last status line heard.
    ASSERT_EQ(::kill(readFile(pidFile).toInt(), SIGKILL), 0);
    // The wait further down looks for this file again. If it stayed, the test would read the
    // number of the dead worker instead of the new one.
    QFile::remove(pidFile);
    ASSERT_TRUE(spinUntil([&] { return !ended.isEmpty(); }, 10000));
    EXPECT_EQ(ended, QStringList{"The voice model stopped unexpectedly. Last message: Using the test backend."});
    // A stream that was stopped before its worker ended reports nothing.
    ended.clear();
    ASSERT_FALSE(finish(c.startStream(target({sample("ref", 2, 200)}), "fastest"))->error);
    // Stopping the stream leaves the worker running. Its death afterwards is still noticed, as
    // hasWorker shows, but no longer concerns a listener.
    c.stopStream();
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(pidFile); }, 5000));
    ASSERT_GT(readFile(pidFile).toInt(), 0);
    ASSERT_EQ(::kill(readFile(pidFile).toInt(), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return !c.hasWorker(); }, 10000));
    EXPECT_TRUE(ended.isEmpty());
}

// The text reaches the speech tool as text only: never as options or commands.
TEST_F(WorkerTest, TextThatLooksLikeOptionsOrCommandsIsJustSpoken) {
    VoiceCloner& c = make();
    const QString stray = dir.path() + "/stray";
    // The start would be read as an option, -w is the speech tool's option for its output file,
    // and the rest is shell syntax. All the attempts name the same file, so one check at the end
    // covers them.
    const QString text = "--help -w " + stray + " ; $(touch " + stray + ") `touch " + stray + "` \"quoted\"";
    finish(c.generate(text, "Ann", {sample("ref", 2, 150)}, CloneModel::fast, 1));
    ASSERT_EQ(c.takes().size(), 1) << c.errorMessage().value_or("").toStdString();
    EXPECT_EQ(c.takes()[0].text, text);
    // More than a second of audio at 24 kHz, so the text was spoken and not taken as a request for
    // help.
    EXPECT_GT(readClip(c.takes()[0].url).samples.size(), 24000u);
    EXPECT_FALSE(QFile::exists(stray));
}

TEST_F(WorkerTest, TheSpokenPitchFollowsTheReferences) {
    VoiceCloner& c = make();
    finish(c.generate("Hello there, this is a test.", "Low", {sample("low", 4, 95)}, CloneModel::fast, 1));
    // At once: two takes of the same second get files of their own.
    finish(c.generate("Hello there, this is a test.", "High", {sample("high", 4, 230)}, CloneModel::fast, 1));
    const auto takes = c.takes();
    ASSERT_EQ(takes.size(), 2);
    const auto& newest = takes[0];
    const auto& older = takes[1];
    // Pins which take is which before the pitches are compared, since they are picked by position.
    ASSERT_EQ(newest.voiceName, "High");
    ASSERT_EQ(older.voiceName, "Low");
    EXPECT_NE(newest.url, older.url);
    const double high = pitchOf(readClip(newest.url));
    const double low = pitchOf(readClip(older.url));
    std::printf("spoken pitch: %.0f Hz after a 95 Hz reference, %.0f Hz after a 230 Hz one\n", low, high);
    // The references differ by a factor of about 2.4. Only a clear step in the same direction is
    // asked for, because natural intonation moves the median.
    EXPECT_GT(high, low * 1.3);
}

TEST_F(WorkerTest, TranscribePrepareAndConvertReplyAsTheProtocolSays) {
    VoiceCloner& c = make();
    const CloneTarget voice = target({sample("ref", 3, 220)});

    // The test backend recognises with PocketSphinx: spoken words give a text, silence an
    // empty one, which comes back as none, and so does a failure.
    const QString speech = dir.path() + "/speech.wav";
    QProcess espeak;
    espeak.start("espeak-ng", {"-w", speech, "The quick brown fox jumps over the lazy dog."});
    ASSERT_TRUE(espeak.waitForFinished(30000));
    auto text = finish(c.transcribe(speech));
    // The value is an optional inside an optional: the outer one says that the request ended, the
    // inner one whether it gave a text.
    ASSERT_TRUE(text->value && *text->value) << "no transcript";
    std::printf("transcript of espeak-ng speech: \"%s\"\n", qPrintable(**text->value));
    EXPECT_EQ(**text->value, (**text->value).trimmed());
    EXPECT_TRUE(c.hasWorker());
    const QString silence = dir.path() + "/silence.wav";
    // Two seconds of digital silence at 16 kHz.
    writeClip(silence, std::vector<float>(32000, 0.0f), 16000);
    EXPECT_EQ(finish(c.transcribe(silence))->value, kNoText);
    EXPECT_EQ(finish(c.transcribe(dir.path() + "/missing.wav"))->value, kNoText);

    EXPECT_FALSE(finish(c.prepare(voice))->error);

    const QString clipPath = dir.path() + "/clip.wav";
    writeClip(clipPath, testsignal::vowel(140, 48000, 96000), 48000);
    auto converted = finish(c.convert(clipPath, voice, false));
    ASSERT_FALSE(converted->error) << converted->error->toStdString();
    const QString out = *converted->value;
    EXPECT_TRUE(QFileInfo(out).fileName().startsWith("MivoAudio-converted-"));
    // The converted clip lies in the system's temporary folder and belongs to the caller, which is
    // why the test deletes it itself.
    EXPECT_EQ(QFileInfo(out).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    const Clip clip = readClip(out);
    EXPECT_EQ(clip.sampleRate, 24000);
    EXPECT_EQ(clip.channels, 1u);
    EXPECT_EQ(clip.samples.size(), 48000u) << "two seconds, as long as the clip";
    const double hz = pitchOf(clip);
    std::printf("converted pitch: %.1f Hz (clip 140 Hz, reference 220 Hz)\n", hz);
    // 100 cents around 220 Hz is about 208 to 233 Hz. The clip's own 140 Hz lies some 780 cents
    // below, so an unconverted clip cannot pass.
    EXPECT_NEAR(testsignal::cents(hz, 220), 0, 100);
    QFile::remove(out);

    auto failed = finish(c.convert(dir.path() + "/none.wav", voice, false));
    // The message gives the file name without its folder.
    EXPECT_EQ(failed->error, std::optional<QString>("Couldn't find the audio file none.wav."));
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
}

// 25 lines a second of 16 kHz audio come back at 24 kHz, 1.5 times the samples, behind by the
// profile's look-ahead.
TEST_F(WorkerTest, StreamReturnsTheAudioAtOneAndAHalfTimesTheSamplesBehindByTheLookAhead) {
    struct Row {
        const char* profile;
        double block, lookahead;
    };
    // Both figures are in seconds: the length of audio converted at a time, and how far the output
    // lags behind.
    const Row rows[] = {{"fastest", 0.12, 0.06}, {"balanced", 0.16, 0.12}, {"clearest", 0.24, 0.24}};
    VoiceCloner& c = make();
    const CloneTarget voice = target({sample("ref", 2, 200)});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        std::vector<float> received;
        // Set anew for every row, because stopStream clears the handler. That also keeps it from
        // outliving the vector it refers to.
        c.onStreamAudio = [&](const std::vector<float>& s) { received.insert(received.end(), s.begin(), s.end()); };
        auto started = finish(c.startStream(voice, row.profile));
        ASSERT_FALSE(started->error) << started->error->toStdString();

        // Half a second of silence, then a tone: 50 lines of 0.04 s.
        const size_t chunk = 640, chunks = 50, onset = 8000;
        // 32000 samples, two seconds at 16 kHz, with the tone beginning at sample 8000.
        std::vector<float> input(chunk * chunks, 0.0f);
        const auto tone = testsignal::sine(440, 16000, input.size() - onset, 0.5f);
        std::copy(tone.begin(), tone.end(), input.begin() + onset);
        size_t sent = 0;
        QTimer timer;
        // 640 samples at 16 kHz last 40 ms, so the chunks go out at the pace of a live microphone.
        timer.setInterval(40);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // sent goes on counting after the last chunk, so this test keeps the span inside the
            // input.
            if (sent < chunks) c.stream(std::span<const float>(input.data() + sent * chunk, chunk));
            ++sent;
        });
        timer.start();
        // Rounded, since a product such as 0.12 * 16000 may fall just short of the whole number
        // and a cast would then lose a sample.
        const auto block = static_cast<size_t>(std::lround(row.block * 16000));
        // Only whole blocks come back; the rest of the input stays waiting. For "fastest" 32000
        // samples hold 16 blocks of 1920, that is 30720 samples in and 46080 out.
        const size_t expected = (input.size() / block) * block * 3 / 2;
        spinUntil([&] { return sent >= chunks && received.size() >= expected; }, 20000);
        // A condition that never holds turns the wait into a pause with the event loop running, so
        // surplus audio would arrive and spoil the exact count.
        spinUntil([] { return false; }, 300);  // nothing more may come
        timer.stop();
        c.stopStream();
        EXPECT_EQ(received.size(), expected);

        // Finds the start of the tone with a threshold at a tenth of its amplitude, so faint noise
        // in the silence is not taken for it.
        size_t first = 0;
        while (first < received.size() && std::fabs(received[first]) < 0.05f) ++first;
        // Sample 8000 of the input corresponds to 12000 of the output, and 24 output samples are
        // one millisecond. A tone found at 13440 is therefore 60 ms late, the look-ahead of
        // "fastest".
        const double delayMs = (double(first) - 1.5 * onset) / 24.0;
        std::printf("%s: %zu samples in, %zu out, tone %.1f ms late (look-ahead %.0f ms)\n",
                    row.profile, input.size(), received.size(), delayMs, row.lookahead * 1000);
        EXPECT_NEAR(delayMs, row.lookahead * 1000, 10);
        // The tone itself comes back at its pitch.
        const double hz = testsignal::crossingFrequency(received, first + 240, received.size(), 24000);
        EXPECT_NEAR(hz, 440, 2);
    }
}

TEST_F(WorkerTest, AStreamStoppedWhileItStartsSendsNothingBack) {
    // The delay opens a window of one second in which the stop can arrive before the start is
    // answered.
    useTestBackend(QJsonObject{{"delays", QJsonObject{{"stream_start", 1.0}}}});
    VoiceCloner& c = make();
    int blocks = 0;
    c.onStreamAudio = [&](const std::vector<float>&) { ++blocks; };
    QElapsedTimer clock;
    clock.start();
    auto started = start(c.startStream(target({sample("ref", 2, 200)}), "fastest"));
    // This line shows that the request has reached the worker and the delay is running. Stopping
    // earlier could hit a different stage of the start.
    ASSERT_TRUE(spinUntil([&] { return c.status() == "Test backend: waiting 1.0 s before stream_start"; }, 20000));
    c.stopStream();
    ASSERT_TRUE(spinUntil([&] { return started->done; }, 20000));
    EXPECT_GE(clock.elapsed(), 900) << "the start is slow";
    // Being stopped is no failure: the start ends without an error.
    EXPECT_FALSE(started->error);
    const std::vector<float> second(16000, 0.25f);
    // A full second of audio would be enough for several blocks if the stream were still open.
    c.stream(second);
    spinUntil([] { return false; }, 500);
    EXPECT_EQ(blocks, 0);
}

TEST_F(WorkerTest, KillingTheWorkerFailsEveryWaiterAndTheNextRequestStartsANewOne) {
    const QString pidFile = dir.path() + "/worker.pid";
    useTestBackend(QJsonObject{{"delays", QJsonObject{{"generate", 60}}}, {"pid_file", pidFile}});
    VoiceCloner& c = make();
    const CloneTarget voice = target({sample("ref", 2, 200)});
    const QString clipPath = dir.path() + "/clip.wav";
    writeClip(clipPath, testsignal::vowel(140, 16000, 16000), 16000);

    // The generation runs first and holds the worker's job lane; the others wait behind it.
    auto generated = start(c.generate("Never finished.", "Ann", voice.samples, CloneModel::fast, 1));
    // Waits until the generation really occupies the worker, so the requests below are certain to
    // queue behind it.
    ASSERT_TRUE(spinUntil([&] { return c.status() == "Test backend: waiting 60.0 s before generate"; }, 20000));
    auto converted = start(c.convert(clipPath, voice, false));
    auto transcribed = start(c.transcribe(clipPath));
    auto streaming = start(c.startStream(voice, "balanced"));
    // A pause that lets the other requests reach the worker before it is killed.
    spinUntil([] { return false; }, 300);
    EXPECT_FALSE(generated->done);
    EXPECT_FALSE(converted->done);
    const pid_t pid = readFile(pidFile).toInt();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    ASSERT_TRUE(spinUntil([&] {
        return generated->done && converted->done && transcribed->done && streaming->done;
    }, 20000));
    const QString message =
        "The voice model stopped unexpectedly. Last message: Test backend: waiting 60.0 s before generate";
    // One text reaches the waiters by different ways: the generation through errorMessage, the
    // conversion and the stream through their results. A transcription has no error to give and
    // ends with no text.
    EXPECT_EQ(c.errorMessage(), std::optional<QString>(message));
    EXPECT_EQ(c.status(), "");
    EXPECT_EQ(converted->error, std::optional<QString>(message));
    EXPECT_EQ(streaming->error, std::optional<QString>(message));
    EXPECT_EQ(transcribed->value, kNoText);
    // Losing the worker does not undo the installation, so the service stays ready and the next
    // request may start another.
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
    EXPECT_FALSE(c.hasWorker());

    // Replaces the settings with plain ones before the next request, as the new worker would
    // otherwise wait a minute again.
    useTestBackend();
    auto again = finish(c.convert(clipPath, voice, false));
    ASSERT_FALSE(again->error) << again->error->toStdString();
    EXPECT_TRUE(QFileInfo(*again->value).isFile());
    QFile::remove(*again->value);
}

TEST_F(WorkerTest, AWorkerThatCrashesOnARequestNamesItsLastWords) {
    // The request that starts the worker is also the one that kills it, so a single result has to
    // carry the failure.
    useTestBackend(QJsonObject{{"crash_on", "stream_start"}});
    VoiceCloner& c = make();
    auto started = finish(c.startStream(target({sample("ref", 2, 200)}), "fastest"));
    EXPECT_EQ(started->error, std::optional<QString>("The voice model stopped unexpectedly. Last "
                                                     "message: Test backend: crashing on stream_start"));
}

// Without the marker the worker runs the speech models; here their packages are missing,
// which it says, instead of falling back to the test backend.
TEST_F(WorkerTest, WithoutTheMarkerTheModelsRunAndMissingPackagesAreNamed) {
    QFile::remove(QDir(VoiceCloner::labDirectory()).filePath("mivo-test-backend.json"));
    VoiceCloner& c = make();
    finish(c.generate("Hello.", "Ann", {sample("ref", 2, 200)}, CloneModel::fast, 1));
    ASSERT_TRUE(c.errorMessage());
    // The package itself is left open, since the first one not found depends on the machine.
    EXPECT_TRUE(c.errorMessage()->startsWith("The voice lab is missing the Python package "))
        << c.errorMessage()->toStdString();
    EXPECT_TRUE(c.errorMessage()->endsWith(". Set up voice cloning again."));
    EXPECT_TRUE(c.takes().isEmpty());
    // A failed generation must not leave a partly written take behind either.
    EXPECT_TRUE(QDir(VoiceCloner::outputDirectory()).entryList(QDir::Files).isEmpty());
}

TEST_F(WorkerTest, GuardsOfTheRequests) {
    // The interpreter has to go before the service is built, because the state is settled at
    // construction. make() cannot be used here, as it expects ready.
    QFile::remove(VoiceCloner::interpreterPath());
    VoiceCloner& c = *(cloner = std::make_unique<VoiceCloner>());
    ASSERT_EQ(c.state(), VoiceCloner::State::notInstalled);
    const CloneTarget voice = target({sample("ref", 1, 200)});
    // Counts signals from here on. Requests refused at this point must change neither the state
    // nor the message shown to the user.
    int stateChanges = 0, messages = 0;
    QObject::connect(&c, &VoiceCloner::stateChanged, [&] { ++stateChanges; });
    QObject::connect(&c, &VoiceCloner::errorMessageChanged, [&] { ++messages; });
    // Generating and preparing end quietly without an installation, while converting and streaming
    // return a text that tells the user what to do.
    finish(c.generate("x", "Ann", voice.samples, CloneModel::fast, 1));
    EXPECT_EQ(finish(c.transcribe(voice.samples[0].url))->value,
              kNoText);
    finish(c.prepare(voice));
    EXPECT_EQ(finish(c.convert(voice.samples[0].url, voice, false))->error,
              std::optional<QString>("Set up voice cloning on a cloned voice's page first."));
    EXPECT_EQ(finish(c.startStream(voice, "fastest"))->error,
              std::optional<QString>("Voice cloning isn't set up yet. Open the cloned voice's page "
                                     "and press Set Up Voice Cloning."));
    c.stream(std::vector<float>(640, 0.1f));
    c.onStreamAudio = [](const std::vector<float>&) {};
    c.stopStream();
    // stopStream drops the handler even when no stream was ever started.
    EXPECT_FALSE(c.onStreamAudio);
    EXPECT_EQ(stateChanges, 0);
    EXPECT_EQ(messages, 0);
    EXPECT_FALSE(c.hasWorker());
}

// ---- fake workers that misbehave

class FakeWorkerTest : public WorkerTest {
protected:
    // Takes effect for the next worker that starts, so it is called before the first request. The
    // TearDown of the base class removes the override.
    void use(const QByteArray& script) {
        const QString path = dir.path() + "/fake_worker.py";
        writeFile(path, script);
        VoiceCloner::setWorkerScriptOverride(path);
    }
};

// Writes the requested output file and answers every request with it.
const QByteArray kEchoLoop = R"(
for line in sys.stdin:
    r = json.loads(line)
    if "id" not in r: continue
    out = r.get("output", "")
    if out:
        open(out, "wb").write(b"RIFF")
    print(json.dumps({"id": r["id"], "ok": True, "output": out, "text": " spoken words \n"}), flush=True)
)";

TEST_F(FakeWorkerTest, GarbageAndAFloodBeforeReadyDoNotHurt) {
    // Before the ready line come one long line of random bytes whose newlines were replaced, 40000
    // short junk lines and one line of 40 MB. The reader must skip all of it and still recognise
    // the ready line.
    use(QByteArray(R"(import sys, json, os
sys.stdout.buffer.write(os.urandom(200000).replace(b"\n", b" ") + b"\n")
for i in range(20000):
    print('{"status": "noise %d"}' % i)
    print('not json at all {{{')
sys.stdout.write("x" * (40 * 1024 * 1024))
sys.stdout.write("\n")
print('{"ready": true}', flush=True)
)") + kEchoLoop);
    VoiceCloner& c = make();
    auto text = finish(c.transcribe(dir.path() + "/a.wav"));
    // The fake answers " spoken words \n", so this also shows that the text is trimmed.
    EXPECT_EQ(text->value, std::optional<std::optional<QString>>(QString("spoken words")));
    finish(c.generate("Hi", "Ann", {}, CloneModel::fast, 3));
    EXPECT_EQ(c.errorMessage(), std::nullopt);
    EXPECT_EQ(c.takes().size(), 1);
}

TEST_F(FakeWorkerTest, AHugeStatusOrErrorLineIsCutToAFewHundredCharacters) {
    // 20 MB each: on its standard error before it is ready, as a status line and as the
    // error of its answer.
    use(R"(import sys, json
sys.stderr.write("e" * (20 << 20) + "\n"); sys.stderr.flush()
print('{"ready": true}', flush=True)
for line in sys.stdin:
    r = json.loads(line)
    if "id" not in r: continue
    print(json.dumps({"status": "s" * (20 << 20)}), flush=True)
    print(json.dumps({"id": r["id"], "ok": False, "error": "x" * (20 << 20)}), flush=True)
)");
    VoiceCloner& c = make();
    QList<QString> statuses;
    // Collects the whole sequence, because a later status replaces an earlier one and both long
    // lines must be found.
    QObject::connect(&c, &VoiceCloner::statusChanged, [&] { statuses << c.status(); });
    finish(c.generate("Hi", "Ann", {}, CloneModel::fast, 3));
    // The ellipsis marks the cut. 300 characters and this one make the limit of 301 checked below.
    const QString cut = QString(QChar(0x2026));
    for (const QChar letter : {QChar('e'), QChar('s')}) {
        SCOPED_TRACE(std::string(1, char(letter.unicode())));
        const auto it = std::find_if(statuses.begin(), statuses.end(),
                                     [&](const QString& s) { return s.startsWith(letter); });
        ASSERT_NE(it, statuses.end()) << "the status line is shown";
        EXPECT_LE(it->size(), 301);
        EXPECT_GE(it->size(), 200) << "a few hundred characters are kept";
        EXPECT_TRUE(it->endsWith(cut));
    }
    ASSERT_TRUE(c.errorMessage());
    EXPECT_TRUE(c.errorMessage()->startsWith("xxxx"));
    EXPECT_LE(c.errorMessage()->size(), 301);
    EXPECT_TRUE(c.errorMessage()->endsWith(cut));
}

TEST_F(FakeWorkerTest, AWorkerThatNeverSaysReadyHoldsOnlyItsCaller) {
    use(R"(import sys, time
sys.stderr.write("warming up\n"); sys.stderr.flush()
time.sleep(1.5)
)");
    VoiceCloner& c = make();
    auto generated = start(c.generate("Hi", "Ann", {}, CloneModel::fast, 3));
    bool timerRan = false;
    // The timer can only fire if the waiting request leaves the event loop free. A blocking wait
    // for the worker would hold it up and freeze the window.
    QTimer::singleShot(100, [&] { timerRan = true; });
    ASSERT_TRUE(spinUntil([&] { return timerRan; }, 5000)) << "the event loop runs on";
    EXPECT_FALSE(generated->done);
    EXPECT_EQ(c.state(), VoiceCloner::State::working);
    ASSERT_TRUE(spinUntil([&] { return generated->done; }, 20000));
    // The worker ends after 1.5 s without having said ready, and its end is what releases the
    // caller.
    EXPECT_EQ(c.errorMessage(),
              std::optional<QString>("The voice model stopped unexpectedly. Last message: warming up"));
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
}

TEST_F(FakeWorkerTest, AWorkerThatExitsAtOnceFailsTheStart) {
    use("import sys\nsys.stderr.write('ImportError: no module named torch\\n')\nsys.exit(1)\n");
    VoiceCloner& c = make();
    // The worker dies before it is ready, so the request waiting for it has to fail, with the last
    // line from standard error as the reason.
    auto started = finish(c.startStream(target({}), "fastest"));
    EXPECT_EQ(started->error, std::optional<QString>("The voice model stopped unexpectedly. Last "
                                                     "message: ImportError: no module named torch"));
}

TEST_F(FakeWorkerTest, WithoutAScriptNothingStarts) {
    VoiceCloner::setWorkerScriptOverride(dir.path() + "/no_such_worker.py");
    VoiceCloner& c = make();
    EXPECT_EQ(finish(c.convert("/tmp/x.wav", target({}), false))->error,
              std::optional<QString>("The clone worker script is missing from the app."));
    finish(c.generate("Hi", "Ann", {}, CloneModel::fast, 3));
    EXPECT_EQ(c.errorMessage(), std::optional<QString>("The clone worker script is missing from the app."));
    EXPECT_EQ(c.status(), "");
    // A script that cannot be found fails the request and leaves the state alone, which depends on
    // the interpreter.
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
}

TEST_F(FakeWorkerTest, ALabFolderDeletedWhileRunningGivesALaunchErrorLater) {
    use(QByteArray("import sys, json\nprint('{\"ready\": true}', flush=True)\n") + kEchoLoop);
    VoiceCloner& c = make();
    // This first request starts the worker, so it is already running when the folder goes.
    EXPECT_TRUE(finish(c.transcribe("/tmp/a.wav"))->value.has_value());
    ASSERT_TRUE(QDir(VoiceCloner::labDirectory()).removeRecursively());
    // The running worker goes on serving.
    EXPECT_EQ(finish(c.transcribe("/tmp/a.wav"))->value, std::optional<std::optional<QString>>(QString("spoken words")));
    c.stopStream();
    cloner.reset();  // ends the worker
    // A new service looks at the disk again, finds no interpreter and turns the request down.
    VoiceCloner fresh;
    EXPECT_EQ(fresh.state(), VoiceCloner::State::notInstalled);
    auto converted = finish(fresh.convert("/tmp/a.wav", target({}), false));
    EXPECT_TRUE(converted->error);
}

TEST_F(FakeWorkerTest, TheServiceStaysReadyAndReportsTheLaunchFailure) {
    use(QByteArray("import sys, json\nprint('{\"ready\": true}', flush=True)\n") + kEchoLoop);
    VoiceCloner& c = make();
    // The interpreter goes away while the service is ready: the next start fails to launch.
    QFile::remove(VoiceCloner::interpreterPath());
    auto converted = finish(c.convert("/tmp/a.wav", target({}), false));
    ASSERT_TRUE(converted->error);
    std::printf("launch failure: %s\n", qPrintable(*converted->error));
    // The status set before the launch is still there, which shows that the attempt was made and
    // failed at that step.
    EXPECT_EQ(c.status(), "Starting the voice model…");
    EXPECT_EQ(c.state(), VoiceCloner::State::ready);
    EXPECT_FALSE(c.hasWorker());
}

TEST_F(FakeWorkerTest, AConvertedClipMustBeTheFileAskedFor) {
    // This worker answers with the clip it was given instead of the file it was asked for.
    use(R"(import sys, json
print('{"ready": true}', flush=True)
for line in sys.stdin:
    r = json.loads(line)
    print(json.dumps({"id": r["id"], "ok": True, "output": r["source"]}), flush=True)
)");
    VoiceCloner& c = make();
    const QString clip = dir.path() + "/clip.wav";
    writeClip(clip, std::vector<float>(1600, 0.1f), 16000);
    auto converted = finish(c.convert(clip, target({}), false));
    // The caller treats the returned path as a new file of its own and may delete it, so accepting
    // the source path would put the user's recording at risk.
    EXPECT_EQ(converted->error, std::optional<QString>("The voice model answered with another file "
                                                       "than the converted clip."));
    EXPECT_TRUE(QFileInfo(clip).isFile());
}

// Samples go out as 16-bit integers: 1 and above give 32767, -1 and below -32767, NaN 32767,
// the rest cut toward zero.
TEST_F(FakeWorkerTest, StreamSamplesAreSentAsSixteenBitIntegers) {
    use(R"(import sys, json, base64, struct
print('{"ready": true}', flush=True)
for line in sys.stdin:
    r = json.loads(line)
    if r.get("op") == "stream_start":
        print(json.dumps({"id": r["id"], "ok": True, "output": ""}), flush=True)
    elif r.get("op") == "stream":
        raw = base64.b64decode(r["pcm"], validate=True)
        values = struct.unpack("<%dh" % (len(raw) // 2), raw)
        sys.stderr.write("pcm " + " ".join(map(str, values)) + "\n"); sys.stderr.flush()
)");
    VoiceCloner& c = make();
    auto started = finish(c.startStream(target({}), "fastest"));
    ASSERT_FALSE(started->error) << started->error->toStdString();
    // The scale is 32767: 0.5 gives 16383.5 and is cut to 16383, 0.99999 gives about 32766.7 and
    // is cut to 32766, and -0.00001 gives about -0.3, which becomes 0.
    const std::vector<float> samples = {1.0f, 2.0f, -1.0f, -2.0f, 0.5f, -0.5f, std::nanf(""),
                                        0.0f, 0.99999f, -0.00001f, INFINITY, -INFINITY};
    c.stream(samples);
    // The fake decodes the audio and prints the integers to standard error, which the service
    // shows as its status.
    ASSERT_TRUE(spinUntil([&] { return c.status().startsWith("pcm "); }, 10000));
    EXPECT_EQ(c.status(), "pcm 32767 32767 -32767 -32767 16383 -16383 32767 0 32766 0 32767 -32767");
    // A message without samples would have replaced the status with a line that has no numbers.
    c.stream({});
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(c.status().startsWith("pcm 32767")) << "an empty list sends nothing";
}

TEST_F(FakeWorkerTest, QuittingTerminatesTheWorkerAndKillsItAfterTwoSeconds) {
    const QString pidFile = dir.path() + "/pid";
    // The fake ignores SIGTERM and sleeps on after its input closes, so neither ends it in time.
    // It writes its number after setting the signal aside, so once the file has content the signal
    // is known to be ignored.
    use(QStringLiteral(R"(import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(%1, "w").write(str(os.getpid()))
print('{"ready": true}', flush=True)
for line in sys.stdin:
    pass
time.sleep(60)
)").arg("'" + pidFile + "'").toUtf8());
    VoiceCloner& c = make();
    // Starts the worker with a request that is never answered and so is still waiting when the
    // program quits.
    auto waiting = start(c.transcribe("/tmp/a.wav"));
    ASSERT_TRUE(spinUntil([&] { return !readFile(pidFile).isEmpty() && c.hasWorker(); }, 10000));
    const pid_t pid = readFile(pidFile).toInt();
    ASSERT_GT(pid, 0);
    QElapsedTimer clock;
    clock.start();
    // quit has no effect before exec runs, so it is queued as the first event of the loop.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    qApp->exec();  // ends at once; the quit notice reaches the service
    const qint64 ms = clock.elapsed();
    EXPECT_FALSE(c.hasWorker());
    // Signal 0 only asks whether the process exists. A dead child that was not yet collected would
    // still count, so the service must have waited for it too.
    EXPECT_NE(::kill(pid, 0), 0) << "the worker is gone: " << readFile(QString("/proc/%1/status").arg(pid)).left(200).toStdString();
    // The lower bound leaves 100 ms of slack below two seconds. The upper one is far below the
    // fake's sleep of 60 s, so the worker cannot have ended by itself.
    EXPECT_GE(ms, 1900) << "it ignored the request to end, so it was killed after two seconds";
    EXPECT_LT(ms, 10000);
    spinUntil([&] { return waiting->done; }, 5000);
    EXPECT_TRUE(waiting->done);
}

// The service going away ends every request still waiting: the one held by a worker that
// never says it is ready, those sent to it, and one whose answer came but whose caller has
// not run yet. None is left suspended (the sanitizer's leak check sees any that is).
TEST_F(FakeWorkerTest, DestroyingTheServiceEndsEveryWaitingRequest) {
    use(R"(import sys, json
for line in sys.stdin:
    r = json.loads(line)
    sys.stderr.write("got %s %s\n" % (r.get("op", "generate"), r.get("id"))); sys.stderr.flush()
)");
    VoiceCloner& c = make();
    QStringList heard;
    QObject::connect(&c, &VoiceCloner::statusChanged, [&] { heard << c.status(); });
    std::optional<QString> generateError;
    // Keeps the last real message; a signal that merely clears the error is passed over.
    QObject::connect(&c, &VoiceCloner::errorMessageChanged, [&] {
        if (c.errorMessage()) generateError = c.errorMessage();
    });
    const CloneTarget t = target({sample("ref", 2, 200)});
    auto generated = start(c.generate("Hi", "Ann", t.samples, CloneModel::fast, 1));
    auto transcribed = start(c.transcribe("/tmp/a.wav"));
    auto converted = start(c.convert("/tmp/a.wav", t, false));
    auto streaming = start(c.startStream(t, "fastest"));
    auto prepared = start(c.prepare(t));
    // Five requests are started but four lines suffice, because one is held back until a ready
    // line that this worker never sends.
    ASSERT_TRUE(spinUntil([&] { return heard.filter(QRegularExpression("^got ")).size() == 4; }, 10000)) << heard.join(" | ").toStdString();
    const QString transcribeLine = heard.filter(QRegularExpression("^got transcribe ")).value(0);
    ASSERT_FALSE(transcribeLine.isEmpty());
    // The transcription's answer arrives; its caller would run on the next turn of the loop.
    c.handleReply(QString(R"({"id": %1, "ok": true, "output": "", "text": " words "})").arg(transcribeLine.section(' ', 2)));
    // The answer is recorded, but the caller resumes only when the event loop turns, which leaves
    // the in-between state this test needs.
    EXPECT_FALSE(transcribed->done);
    EXPECT_EQ(c.state(), VoiceCloner::State::working);

    // The checks below follow without turning the event loop, so the destructor itself has to
    // bring every request to its end.
    cloner.reset();
    const QString closed = "Voice cloning was closed before the voice model answered.";
    EXPECT_TRUE(generated->done);
    EXPECT_EQ(generateError, closed);
    ASSERT_TRUE(transcribed->done);
    // An answer that had already arrived is delivered and not replaced by the closing message.
    EXPECT_EQ(transcribed->value, std::optional<std::optional<QString>>(QString("words")));
    ASSERT_TRUE(converted->done);
    EXPECT_EQ(converted->error, closed);
    ASSERT_TRUE(streaming->done);
    EXPECT_EQ(streaming->error, closed);
    EXPECT_TRUE(prepared->done);
}

// A worker that closes its input makes writes fail; the program goes on, and the request
// fails when that worker ends.
TEST_F(FakeWorkerTest, AWorkerThatClosesItsInputNeverEndsTheProgram) {
    // After closing descriptor 0 the worker lives on for 1.5 s, so there is time to write to a
    // pipe that nobody reads.
    use(R"(import os, sys, time
print('{"ready": true}', flush=True)
os.close(0)
sys.stderr.write("input closed\n"); sys.stderr.flush()
time.sleep(1.5)
)");
    VoiceCloner& c = make();
    auto started = start(c.startStream(target({}), "fastest"));
    ASSERT_TRUE(spinUntil([&] { return c.status() == "input closed"; }, 10000));
    // Writing to a closed pipe raises SIGPIPE, which by default ends the process. Handling events
    // after each chunk lets the writes really happen and fail.
    for (int i = 0; i < 200; ++i) {
        c.stream(std::vector<float>(640, 0.2f));
        QCoreApplication::processEvents();
    }
    // Sent to the same worker, so it fails with the same message as the stream when that worker
    // ends.
    auto converted = finish(c.convert("/tmp/a.wav", target({}), false));
    ASSERT_TRUE(spinUntil([&] { return started->done; }, 10000));
    const std::optional<QString> message("The voice model stopped unexpectedly. Last message: input closed");
    EXPECT_EQ(started->error, message);
    EXPECT_EQ(converted->error, message);
    EXPECT_FALSE(c.hasWorker());
}

TEST_F(FakeWorkerTest, RequestNumbersGoOnCountingAcrossWorkers) {
    // Names each request's number, answers it, and ends after three requests.
    use(R"(import sys, json
print('{"ready": true}', flush=True)
for n, line in enumerate(sys.stdin):
    r = json.loads(line)
    sys.stderr.write("request %d\n" % r["id"]); sys.stderr.flush()
    print(json.dumps({"id": r["id"], "ok": True, "output": "", "text": "x"}), flush=True)
    if n == 2:
        sys.exit(0)
)");
    VoiceCloner& c = make();
    QStringList seen;
    QObject::connect(&c, &VoiceCloner::statusChanged, [&] {
        if (c.status().startsWith("request ")) seen << c.status();
    });
    for (int i = 0; i < 3; ++i) finish(c.transcribe("/tmp/a.wav"));
    // The service must have noticed the end first, or the fourth request might still go to the
    // worker that is leaving.
    ASSERT_TRUE(spinUntil([&] { return !c.hasWorker(); }, 10000));
    finish(c.transcribe("/tmp/a.wav"));
    // The fourth request goes to a second worker and is still number 4. Starting again at 1 would
    // allow an answer to be matched with the wrong request.
    EXPECT_EQ(seen, (QStringList{"request 1", "request 2", "request 3", "request 4"}));
}

// Audio for a worker that stops reading is dropped once about half a second waits, so the
// program's memory stays bounded and the window never waits for the worker.
TEST_F(FakeWorkerTest, StreamAudioIsDroppedWhileTheWorkerIsNotReading) {
    // The fake answers the start and then reads nothing for four seconds. It counts the stream
    // lines that got through and prints the total when the stop arrives.
    use(R"(import sys, json, time
print('{"ready": true}', flush=True)
count = 0
for line in sys.stdin:
    r = json.loads(line)
    if r.get("op") == "stream_start":
        print(json.dumps({"id": r["id"], "ok": True, "output": ""}), flush=True)
        time.sleep(4)
    elif r.get("op") == "stream":
        count += 1
    elif r.get("op") == "stream_stop":
        sys.stderr.write("streams %d\n" % count); sys.stderr.flush()
)");
    VoiceCloner& c = make();
    ASSERT_FALSE(finish(c.startStream(target({}), "fastest"))->error);
    // A chunk lasts 40 ms, so half a second of waiting audio is about twelve chunks.
    const std::vector<float> chunk(640, 0.3f);
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // Well inside the worker's four seconds of not reading, also on a slow machine.
    for (; sent < 2000 && clock.elapsed() < 1500; ++sent) {
        c.stream(chunk);
        // Lets the service pass its data on to the pipe, so that what is dropped is due to the
        // worker and not to an event loop standing still.
        QCoreApplication::processEvents();
    }
    const qint64 sendingMs = clock.elapsed();
    // The stop must get through although audio was dropped, since the fake reports its count only
    // then.
    c.stopStream();
    ASSERT_TRUE(spinUntil([&] { return c.status().startsWith("streams "); }, 20000));
    // Eight characters is the length of "streams " with its space.
    const int arrived = c.status().mid(8).toInt();
    std::printf("stream lines: %d sent in %lld ms, %d reached the worker\n", sent, sendingMs, arrived);
    // At the pace of real audio 1.5 s would hold fewer than 40 chunks. Passing 500 shows that a
    // call returns without waiting for the worker.
    EXPECT_GT(sent, 500);
    EXPECT_GT(arrived, 0);
    // A chunk is 1280 bytes, or 1708 characters in base64, so a pipe of 64 KiB takes fewer than 40
    // lines. With the audio allowed to wait on top, the total stays well below 200.
    EXPECT_LT(arrived, 200);
}

}  // namespace
