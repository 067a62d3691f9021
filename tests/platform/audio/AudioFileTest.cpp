/*
 * Writes audio files of several formats into a temporary folder, opens them again and compares
 * samples, lengths and error messages with what went in. Most tests go through two helpers:
 * writeFile feeds channels to a file in blocks, and readAll reads from the current position to the
 * end. The later tests put files through a PlayerNode in a RenderEngine, where a file is scheduled
 * before play() and its completion arrives on another thread. The last ones check that a file
 * being written takes its final place only at close, and that a failed write leaves the earlier
 * file as it was.
 */
#include "GraphTestSupport.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/PlayerNode.h"
#include "platform/core/LocalizedError.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace graphtest;

namespace {

// Writes `channels` to `path` with `settings` in blocks of 1000 frames.
void writeFile(const QString& path, const AudioFileSettings& settings, const std::vector<std::vector<float>>& channels) {
    // There is no close() here: the destructor has to finish the file when the function returns,
    // since callers open the path right afterwards.
    AudioFile file(path, settings);
    PcmBuffer buffer(AudioFormat(settings.sampleRate, settings.channelCount), 1000);
    for (std::size_t at = 0; at < channels[0].size(); at += 1000) {
        // The last block may be short: 30011 frames are written as 30 blocks of 1000 and one of
        // 11. The first channel sets the length, so there must be at least one, and the others
        // must be as long.
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(1000, channels[0].size() - at));
        for (std::uint32_t c = 0; c < settings.channelCount; ++c)
            std::copy(channels[c].begin() + std::ptrdiff_t(at), channels[c].begin() + std::ptrdiff_t(at + n), buffer.channel(c));
        buffer.setFrameLength(n);
        file.write(buffer);
    }
}

// Starts at the file's current position, so it also serves to read the rest after a seek. The
// block of 777 frames doesn't match the writer's 1000: 10000 frames come as 12 full blocks and one
// of 676.
std::vector<std::vector<float>> readAll(AudioFile& file) {
    const AudioFormat format = file.processingFormat();
    PcmBuffer buffer(format, 777);
    std::vector<std::vector<float>> out(format.channelCount());
    for (;;) {
        file.read(buffer);
        // The end of the file shows as a read of zero frames, not as an exception; a short block
        // before it is still kept.
        if (buffer.frameLength() == 0) break;
        for (std::uint32_t c = 0; c < format.channelCount(); ++c)
            out[c].insert(out[c].end(), buffer.channel(c), buffer.channel(c) + buffer.frameLength());
    }
    return out;
}

// Returns an empty string when the file opens, so a check for a phrase in the message fails then
// too. Exceptions of other types are not caught and fail the test.
QString describeOpenFailure(const QString& path) {
    try {
        AudioFile file(path);
    } catch (const PlatformError& error) {
        return error.localizedDescription();
    }
    return {};
}

}  // namespace

class AudioFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    // Each test gets a fixture of its own and so an empty folder, which is deleted with it. The
    // tests that count leftover files rely on that.
    QTemporaryDir dir;
};

TEST_F(AudioFileTest, CafAndWavRoundTripTheirSamples) {
    const auto left = sine(440, 44100, 10000, 0.5f);
    // Other pitch and level than the left channel, so that swapped or mixed channels can't pass.
    const auto right = sine(660, 44100, 10000, 0.25f);
    for (const char* name : {"take.caf", "take.wav"}) {
        writeFile(path(name), AudioFileSettings::forFormat(AudioFormat(44100, 2)), {left, right});
        AudioFile file(path(name));
        EXPECT_EQ(file.processingFormat(), AudioFormat(44100, 2)) << name;
        EXPECT_EQ(file.length(), 10000) << name;
        auto back = readAll(file);
        ASSERT_EQ(back[0].size(), 10000u) << name;
        for (std::size_t i = 0; i < 10000; i += 97) {
            // Exact equality is meant: both containers must keep the float samples without
            // rounding.
            ASSERT_EQ(back[0][i], left[i]) << name << " " << i;
            ASSERT_EQ(back[1][i], right[i]) << name << " " << i;
        }
    }
    QFile caf(path("take.caf"));
    ASSERT_TRUE(caf.open(QIODevice::ReadOnly));
    // A CAF file starts with these four bytes. Both files were written with equal settings, so the
    // container must have been chosen by the file name's extension.
    EXPECT_EQ(caf.read(4), QByteArray("caff"));
}

TEST_F(AudioFileTest, M4aExportOpensAgainWithTheRightRateChannelsAndDuration) {
    AudioFileSettings settings;
    settings.formatID = AudioFileSettings::FormatID::aac;
    settings.sampleRate = 48000;
    settings.channelCount = 2;
    settings.encoderQuality = 96;
    // Not a multiple of the 1024 frames in an AAC packet, so the last packet is only partly
    // filled: 97234 frames are 94 packets and 978 frames.
    const std::size_t frames = 48000 * 2 + 1234;
    const auto tone = sine(440, 48000, frames, 0.5f);
    writeFile(path("export.m4a"), settings, {tone, tone});

    AudioFile file(path("export.m4a"));
    EXPECT_EQ(file.processingFormat(), AudioFormat(48000, 2));
    // One packet of slack, for padding at the end of the stream.
    EXPECT_NEAR(double(file.length()), double(frames), 1024);
    auto back = readAll(file);
    EXPECT_NEAR(double(back[0].size()), double(frames), 1024);
    // AAC is lossy, so the level is compared instead of the samples, and only from 100 ms on, past
    // the encoder's start.
    EXPECT_NEAR(dB(rms(back[0], 4800, 90000) / rms(tone, 4800, 90000)), 0, 0.5);

    QProcess probe;
    // A second opinion from a program that shares no code with AudioFile's own checks. The test
    // needs ffprobe installed: when it can't start, waitForFinished returns false.
    probe.start("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name,sample_rate,channels:format=duration,format_name", "-of",
                            "default=noprint_wrappers=1", path("export.m4a")});
    ASSERT_TRUE(probe.waitForFinished(20000));
    const QString report = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_TRUE(report.contains("codec_name=aac")) << report.toStdString();
    EXPECT_TRUE(report.contains("sample_rate=48000")) << report.toStdString();
    EXPECT_TRUE(report.contains("channels=2")) << report.toStdString();
    EXPECT_TRUE(report.contains("mp4")) << report.toStdString();
    const auto at = report.indexOf("duration=");
    ASSERT_GE(at, 0);
    // "duration=" is 9 characters long, and section() cuts at the end of that line. The expected
    // value is 97234 / 48000, about 2.026 seconds.
    const double duration = report.mid(at + 9).section('\n', 0, 0).toDouble();
    EXPECT_NEAR(duration, double(frames) / 48000, 0.03) << report.toStdString();
}

TEST_F(AudioFileTest, BadInputGivesAClearErrorNeverACrash) {
    QFile text(path("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are my notes, not sound.\n");
    text.close();
    QFile empty(path("empty.wav"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile noise(path("noise.m4a"));
    ASSERT_TRUE(noise.open(QIODevice::WriteOnly));
    // Computed bytes instead of random ones, so that each run tests the same content. The .m4a
    // name must not be enough to have them accepted as audio.
    for (int i = 0; i < 4000; ++i) noise.write(QByteArray(1, char((i * 7919) % 251)));
    noise.close();

    EXPECT_TRUE(describeOpenFailure(path("notes.txt")).contains("isn't an audio file"));
    EXPECT_TRUE(describeOpenFailure(path("empty.wav")).contains("is empty"));
    EXPECT_TRUE(describeOpenFailure(path("noise.m4a")).contains("isn't an audio file"));
    EXPECT_TRUE(describeOpenFailure(path("missing.caf")).contains("doesn't exist"));
    EXPECT_TRUE(describeOpenFailure(dir.path()).contains("folder"));
}

// Cuts a finished file in half. Either outcome is accepted: the file opens and gives fewer frames
// than were written, or it is refused with a PlatformError that has a message.
TEST_F(AudioFileTest, TruncatedFilesReadWhatTheyHold) {
    const auto tone = sine(440, 48000, 48000, 0.5f);
    writeFile(path("full.wav"), AudioFileSettings::forFormat(AudioFormat(48000, 1)), {tone});
    writeFile(path("full.m4a"), [] {
        AudioFileSettings s;
        s.formatID = AudioFileSettings::FormatID::aac;
        s.channelCount = 1;
        return s;
    }(), {tone});
    for (const char* name : {"full.wav", "full.m4a"}) {
        QFile full(path(name));
        ASSERT_TRUE(full.open(QIODevice::ReadOnly));
        const QByteArray bytes = full.readAll();
        const QString cut = path(QString("cut-") + name);
        QFile part(cut);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(bytes.left(bytes.size() / 2));
        part.close();
        try {
            AudioFile file(cut);
            auto back = readAll(file);
            EXPECT_LT(back[0].size(), 48000u) << name;
        } catch (const PlatformError& error) {
            EXPECT_FALSE(error.localizedDescription().isEmpty()) << name;
        }
    }
}

TEST_F(AudioFileTest, AacAtARateItDoesntHaveIsWrittenAtTheNearestRate) {
    AudioFileSettings aac;
    aac.formatID = AudioFileSettings::FormatID::aac;
    aac.sampleRate = 192000;
    aac.channelCount = 1;
    // The buffers still come at 192000 Hz, so the file must convert them itself: one second in
    // stays one second out, 96000 frames at the highest rate AAC has. The slack of 2048 frames is
    // two packets.
    writeFile(path("high.m4a"), aac, {sine(1000, 192000, 192000, 0.5f)});
    AudioFile file(path("high.m4a"));
    EXPECT_EQ(file.processingFormat(), AudioFormat(96000, 1));
    EXPECT_NEAR(double(file.length()), 96000, 2048);
}

TEST_F(AudioFileTest, UnwritableSettingsAreRefused) {
    AudioFileSettings aac;
    aac.formatID = AudioFileSettings::FormatID::aac;
    aac.channelCount = 9;
    // Refused by the constructor, before a buffer is written. The next check shows that missing
    // folders are not created either.
    EXPECT_THROW(AudioFile(path("odd.m4a"), aac), PlatformError);
    EXPECT_THROW(AudioFile(path("no/such/folder/x.caf"), AudioFileSettings::forFormat(AudioFormat(48000, 2))),
                 PlatformError);
    AudioFile file(path("mono.caf"), AudioFileSettings::forFormat(AudioFormat(48000, 1)));
    PcmBuffer stereo(AudioFormat(48000, 2), 16);
    stereo.setFrameLength(16);
    // Opening the mono file succeeds; it is the buffer with another channel count that write()
    // must turn down.
    EXPECT_THROW(file.write(stereo), PlatformError);
}

TEST_F(AudioFileTest, OfflineRenderingOfAFilePlusATailGivesExactlyTheExpectedFrames) {
    // Not a multiple of the 256 frame render block: the clip ends 59 frames into its 118th block,
    // so the change from sound to tail falls inside a block.
    const std::size_t frames = 30011;
    const auto tone = sine(300, 44100, frames, 0.4f);
    writeFile(path("clip.wav"), AudioFileSettings::forFormat(AudioFormat(44100, 1)), {tone});
    AudioFile source(path("clip.wav"));
    const AudioFormat format = source.processingFormat();

    RenderEngine engine;
    auto player = std::make_shared<PlayerNode>();
    auto mixer = std::make_shared<MixerNode>();
    engine.attach(player);
    engine.attach(mixer);
    // Player, mixer and output all use the file's own format. Nothing has to be resampled, which
    // is what allows the samples to be compared one by one below.
    engine.connect(*player, *mixer, format);
    engine.connect(*mixer, engine.mainMixerNode(), format);
    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, 256);
    player->scheduleFile(source);
    engine.start();
    player->play();

    // 30011 frames of clip and 35280 of tail make 65291.
    const std::int64_t total = source.length() + std::int64_t(format.sampleRate() * 0.8);
    AudioFile out(path("rendered.caf"), AudioFileSettings::forFormat(engine.manualRenderingFormat()));
    PcmBuffer buffer(engine.manualRenderingFormat(), 256);
    std::vector<float> rendered;
    while (engine.manualRenderingSampleTime() < total) {
        // Asks for no more than is left: after 255 full blocks the last one has 11 frames. A full
        // block there would make the file longer than the total.
        const auto n = std::uint32_t(std::min<std::int64_t>(256, total - engine.manualRenderingSampleTime()));
        ASSERT_EQ(engine.renderOffline(n, buffer), ManualRenderingStatus::success);
        out.write(buffer);
        rendered.insert(rendered.end(), buffer.channel(0), buffer.channel(0) + n);
    }
    engine.stop();
    // The file takes its place under its name at close, so it must be closed before the next line
    // opens it.
    out.close();
    EXPECT_EQ(AudioFile(path("rendered.caf")).length(), total);
    ASSERT_EQ(std::int64_t(rendered.size()), total);
    for (std::size_t i = 0; i < frames; i += 101) ASSERT_FLOAT_EQ(rendered[i], tone[i]) << i;
    // The tail must be exact zeros, with no residue of the clip.
    for (std::size_t i = frames; i < rendered.size(); ++i) ASSERT_EQ(rendered[i], 0.0f) << i;
}

TEST_F(AudioFileTest, PlayerCompletionRunsOffTheCallingThreadOnceTheFileHasPlayed) {
    writeFile(path("short.wav"), AudioFileSettings::forFormat(AudioFormat(44100, 1)), {sine(500, 44100, 8820, 0.3f)});
    AudioFile file(path("short.wav"));
    RenderEngine engine;  // plays to the null output in real time
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(*player, engine.mainMixerNode(), file.processingFormat());
    std::atomic<bool> done{false};
    std::atomic<bool> sameThread{false};
    const auto caller = std::this_thread::get_id();
    // sameThread is set before done, so when the waiting loop sees done, the other value is final.
    player->scheduleFile(file, [&] {
        sameThread = std::this_thread::get_id() == caller;
        done = true;
    });
    engine.prepare();
    engine.start();
    player->play();
    const auto start = std::chrono::steady_clock::now();
    // The limit of five seconds turns a completion that never comes into a failed expectation
    // instead of a hang.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done);
    EXPECT_FALSE(sameThread);
    // 8820 frames at 44100 Hz last 0.2 seconds; the lower limit allows for a completion that comes
    // slightly early.
    EXPECT_GE(took, std::chrono::milliseconds(150));  // 0.2 s of audio in real time
    EXPECT_EQ(player->framesPlayed(), 8820);  // in the player's own format; the main mixer resamples
    engine.stop();
}

#include "support/AllocationCounter.h"

TEST_F(AudioFileTest, PlayerRenderPathAllocatesNothingAndTakesNoLock) {
    // 44.1 kHz mono into a 48 kHz stereo device: the main mixer resamples on the render thread
    writeFile(path("clip.caf"), AudioFileSettings::forFormat(AudioFormat(44100, 1)), {sine(200, 44100, 44100 * 4, 0.3f)});
    AudioFile file(path("clip.caf"));
    const AudioFormat device(48000, 2);
    RenderEngine engine;
    engine.enableManualRenderingMode(ManualRenderingMode::realtime, device, 1024);
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(*player, engine.mainMixerNode(), file.processingFormat());
    player->scheduleFile(file);
    engine.start();
    player->play();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the reader fill ahead
    PcmBuffer out(device, 1024);
    // Ten calls outside the count, so that work done only on the first calls isn't held against
    // the steady state. Together with the 40 counted ones they take 25600 frames, about 0.53 of
    // the clip's 4 seconds, so the player doesn't run dry.
    for (int i = 0; i < 10; ++i) {
        AudioBufferList list = out.listForFrames(512);
        ASSERT_EQ(engine.manualRenderingBlock()(512, &list, nullptr), ManualRenderingStatus::success);
    }
    std::uint64_t allocations = 0, locks = 0;
    {
        // The loop under the count has no assertions, as those might allocate or lock themselves.
        AllocationCounter::Scope scope;
        for (int i = 0; i < 40; ++i) {
            AudioBufferList list = out.listForFrames(512);
            engine.manualRenderingBlock()(512, &list, nullptr);
        }
        // Read while the scope is still open and checked after it, which keeps the test
        // framework's own work out of the numbers.
        allocations = scope.allocations();
        locks = scope.locks();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    // Shows that the counted calls really rendered the clip; a silent path could pass the two
    // checks above without doing the work.
    EXPECT_GT(rms(std::vector<float>(out.channel(0), out.channel(0) + 512)), 0.1);
    engine.stop();
}

TEST_F(AudioFileTest, SchedulingAFileThatCanNoLongerBeReadFailsAtOnce) {
    writeFile(path("gone.wav"), AudioFileSettings::forFormat(AudioFormat(48000, 1)), {sine(200, 48000, 4800, 0.3f)});
    AudioFile file(path("gone.wav"));
    // On Linux an open handle outlives the removal of its name, so `file` itself may still be
    // readable. The player has to reach the file by its path, and must report the failure from
    // scheduleFile, not later from its reader thread.
    QFile::remove(path("gone.wav"));
    PlayerNode player;
    EXPECT_THROW(player.scheduleFile(file), PlatformError);
}

TEST_F(AudioFileTest, APlayerCompletionMayStopOrRescheduleThePlayer) {
    // Clip playback stops the player or queues the next file from the completion, which runs
    // on the player's own reader thread.
    writeFile(path("blip.wav"), AudioFileSettings::forFormat(AudioFormat(48000, 1)), {sine(500, 48000, 2400, 0.3f)});
    AudioFile file(path("blip.wav"));
    struct Case {
        const char* name;
        int reschedules;  // how many times the completion schedules the file again
    };
    for (const Case& c : {Case{"stop only", 0}, Case{"play it three more times", 3}}) {
        RenderEngine engine;
        const AudioFormat format(48000, 1);
        engine.enableManualRenderingMode(ManualRenderingMode::offline, format, 256);
        auto player = std::make_shared<PlayerNode>();
        engine.attach(player);
        engine.connect(*player, engine.mainMixerNode(), format);
        std::atomic<int> completions{0};
        // Held in a named std::function and captured by reference, so that the completion can
        // schedule itself again. It must outlive the last completion.
        std::function<void()> completion = [&] {
            const int n = ++completions;
            // Called on the reader thread itself, so a stop() that waited for that thread to end
            // would never return.
            player->stop();
            // With 3 reschedules, completions 1 to 3 queue the file again and the fourth only
            // stops, which makes 4 in all.
            if (n <= c.reschedules) {
                player->scheduleFile(file, completion);
                player->play();
            }
        };
        player->scheduleFile(file, completion);
        engine.start();
        player->play();
        PcmBuffer buffer(format, 256);
        std::int64_t sounding = 0;
        const auto start = std::chrono::steady_clock::now();
        // Waits for the player to stop as well as for the count, because the count goes up at the
        // start of the completion, before stop() has run. Rendering goes on meanwhile, since
        // offline the player only advances when blocks are pulled.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10) &&
               (completions < c.reschedules + 1 || player->isPlaying())) {
            ASSERT_EQ(engine.renderOffline(256, buffer), ManualRenderingStatus::success) << c.name;
            // Adds one per frame that is clearly not silent. Silent blocks between two plays are
            // expected, as the completion runs beside the rendering, so sounding frames are
            // counted, not positions.
            for (std::uint32_t f = 0; f < 256; ++f) sounding += std::fabs(buffer.channel(0)[f]) > 0.01f;
        }
        // some more rendering: nothing plays once the last completion stopped the player
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(engine.renderOffline(256, buffer), ManualRenderingStatus::success) << c.name;
            for (std::uint32_t f = 0; f < 256; ++f) EXPECT_EQ(buffer.channel(0)[f], 0.0f) << c.name;
        }
        EXPECT_EQ(completions.load(), c.reschedules + 1) << c.name;
        EXPECT_FALSE(player->isPlaying()) << c.name;
        // each play of the 50 ms blip sounds for most of its frames
        EXPECT_GT(sounding, std::int64_t(c.reschedules + 1) * 2000) << c.name;
        // 2400 frames is the whole blip, so more would mean that part of it was played twice. For
        // four plays the sum must lie above 8000 and at most at 9600.
        EXPECT_LE(sounding, std::int64_t(c.reschedules + 1) * 2400) << c.name;
        engine.stop();
    }
}

#include <csignal>
#include <sys/resource.h>

namespace {
// Caps the size of files this process may write, as a nearly full disk would.
class FileSizeLimit {
public:
    // The limit and the signal setting belong to the whole process, so while the object lives they
    // also bind other threads and files.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard one stays, which lets a process without
        // privileges raise the limit again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back up before the signal handler is restored. The other way round, a
        // write in between could raise SIGXFSZ with its default action, which ends the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};
}  // namespace

TEST_F(AudioFileTest, AFailedWriteLeavesTheFileThatWasThereAndNoLeftovers) {
    const AudioFormat format(48000, 2);
    const auto old = sine(300, 48000, 4800, 0.5f);
    const auto longer = sine(700, 48000, 48000 * 4, 0.5f);  // four seconds: far above the limit
    struct Case {
        const char* name;
        AudioFileSettings settings;
    };
    AudioFileSettings aac = AudioFileSettings::forFormat(format);
    aac.formatID = AudioFileSettings::FormatID::aac;
    for (const Case& c : {Case{"take.wav", AudioFileSettings::forFormat(format)},
                          Case{"take.caf", AudioFileSettings::forFormat(format)}, Case{"take.m4a", aac}}) {
        writeFile(path(c.name), c.settings, {old, old});
        const std::int64_t oldLength = AudioFile(path(c.name)).length();
        // The lambda closes its QFile before the rewrite starts. The bytes are kept because the
        // old file must survive unchanged, not merely stay readable.
        const QByteArray before = [&] {
            QFile f(path(c.name));
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        ASSERT_GT(before.size(), 1000) << c.name;
        bool failed = false;
        {
            // Half the old file's size, but at least 8192 bytes: 40000 bytes give a limit of
            // 20000, while 10000 give 8192. The limit outlives `file`, so the clean-up during
            // unwinding also runs under it.
            FileSizeLimit limit(std::max<rlim_t>(rlim_t(before.size()) / 2, 8192));
            try {
                AudioFile file(path(c.name), c.settings);
                PcmBuffer buffer(format, 4800);
                // 192000 frames divide into 40 blocks of 4800 exactly, so the copy never reaches
                // past the end.
                for (std::size_t at = 0; at < longer.size(); at += 4800) {
                    for (std::uint32_t ch = 0; ch < 2; ++ch)
                        std::copy(longer.begin() + std::ptrdiff_t(at), longer.begin() + std::ptrdiff_t(at + 4800),
                                  buffer.channel(ch));
                    buffer.setFrameLength(4800);
                    file.write(buffer);
                    // while the new file is written, the old one is still whole
                    if (at == 0) {
                        EXPECT_EQ(AudioFile(path(c.name)).length(), oldLength) << c.name;
                    }
                }
                // Kept inside the try block, since data still held back may fail to reach the disk
                // only here.
                file.close();
            } catch (const PlatformError& error) {
                failed = true;
                EXPECT_FALSE(error.localizedDescription().isEmpty());
            }
        }
        EXPECT_TRUE(failed) << c.name << ": a write past the size limit was reported as success";
        QFile after(path(c.name));
        ASSERT_TRUE(after.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_EQ(after.readAll(), before) << c.name;
        // Hidden files are counted too, so a temporary file with a leading dot would show. The
        // single file expected is the old one, which is why each case removes its own at the end.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << c.name << ": leftovers";
        QFile::remove(path(c.name));
    }
}

TEST_F(AudioFileTest, AFinishedFileReplacesTheOldOneOnlyAtClose) {
    const AudioFormat format(48000, 1);
    writeFile(path("take.wav"), AudioFileSettings::forFormat(format), {sine(300, 48000, 4800, 0.5f)});
    {
        AudioFile file(path("take.wav"), AudioFileSettings::forFormat(format));
        PcmBuffer buffer(format, 1000);
        buffer.setFrameLength(1000);
        file.write(buffer);
        // The 1000 new frames are written but not closed, so the name must still lead to the old
        // 4800. After close it must give 1000, a replacement and not an addition.
        EXPECT_EQ(AudioFile(path("take.wav")).length(), 4800);
        file.close();
    }
    EXPECT_EQ(AudioFile(path("take.wav")).length(), 1000);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(AudioFileTest, AnM4aReadToItsEndReadsAgainAfterASeek) {
    AudioFileSettings aac = AudioFileSettings::forFormat(AudioFormat(48000, 1));
    aac.formatID = AudioFileSettings::FormatID::aac;
    writeFile(path("take.m4a"), aac, {sine(440, 48000, 24000, 0.5f)});
    AudioFile file(path("take.m4a"));
    // Reads to the very end on purpose, so that the seeks below start from a decoder that has
    // already finished its stream.
    const auto first = readAll(file);
    ASSERT_GT(first[0].size(), 20000u);
    for (std::int64_t to : {std::int64_t(0), std::int64_t(12000)}) {
        file.setFramePosition(to);
        const auto again = readAll(file);
        // A seek must land on the exact frame: from 12000, exactly 12000 frames fewer than the
        // first time remain.
        EXPECT_EQ(again[0].size(), first[0].size() - std::size_t(to)) << to;
        ASSERT_GT(again[0].size(), 1000u) << to;
        // After the seek to 12000 this compares with frame 13000 of the first pass. AAC packets
        // overlap their neighbours, so the check is made 1000 frames in and with a small
        // tolerance.
        EXPECT_NEAR(again[0][1000], first[0][std::size_t(to) + 1000], 1e-4f) << to;
    }
}
