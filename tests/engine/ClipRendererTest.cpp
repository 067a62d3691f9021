/*
 * Checks what an export leaves on disk when it succeeds and when it fails, then drives the block
 * loop alone with a scripted engine. The fixture tests write a clip into a temporary folder, run
 * ClipRenderer::render through errorOf, and compare the returned message, the destination's
 * content and any hidden files left over. The failure tests plant an older file first, because the
 * rule they hold is that a failed export keeps it whole. The block tests hand ScriptedRender's
 * steps to ClipRenderer::renderBlocks and compare the recorded block sizes and times.
 */
#include "ClipFiles.h"
#include "FullDisk.h"
#include "engine/ClipRenderer.h"
#include "engine/GuardedAudio.h"
#include "signals/Signals.h"
#include "voices/Voice.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QProcess>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// googletest builds a new fixture object for each test, so every test starts with its own empty
// folder, and the folder goes away with the object.
class ClipRendererTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    // Hidden files of the folder (or of `sub`): an export leaves no temporary file behind.
    QStringList leftovers(const QString& sub = QString()) const {
        QStringList hidden;
        for (const QString& name : QDir(dir.filePath(sub)).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            if (name.startsWith('.')) hidden << name;
        return hidden;
    }
    // An empty result means that nothing was reported. Only LocalizedError is turned into text; an
    // exception of another type leaves this method and fails the test.
    QString errorOf(const QString& source, const QString& destination, const Voice& voice = Voice::natural()) {
        try {
            guardedAudio([&] { ClipRenderer::render(source, destination, voice); });
        } catch (const LocalizedError& e) {
            return e.localizedDescription();
        }
        return QString();
    }
    QTemporaryDir dir;
};

// The sample count is rate times seconds with the fraction cut off: 48000 Hz for 1.5 s gives 72000
// samples.
std::vector<float> speechLike(double rate, double seconds) {
    return testsignal::vowel(140, rate, std::size_t(rate * seconds), {700, 1220, 2600}, 0.5f, true);
}

TEST_F(ClipRendererTest, ExportIsAacAtTheClipsRateAndChannelsAndLastsTheClipPlusTheTail) {
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
        double seconds;
        int aacRate;  // AAC has no rate above 96 kHz
    };
    // The 192 kHz clip is the one whose expected rate differs from its own: it must come out at
    // 96000 Hz, while its duration stays the same.
    const Case cases[] = {
        {"stereo48k", 48000, 2, 1.5, 48000},
        {"mono44k", 44100, 1, 1.2, 44100},
        {"six48k", 48000, 6, 0.7, 48000},
        {"mono192k", 192000, 1, 0.5, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto voice = speechLike(c.rate, c.seconds);
        const QString clip = path(QString(c.name) + ".wav"), out = path(QString(c.name) + ".m4a");
        // Each channel holds a copy of the same voice, so the channel count is the only thing that
        // grows from case to case.
        clipfiles::write(clip, c.rate, std::vector<std::vector<float>>(c.channels, voice));
        ASSERT_EQ(errorOf(clip, out), QString());

        const auto probe = clipfiles::probe(out);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->codec, "aac");
        EXPECT_EQ(probe->sampleRate, c.aacRate);
        EXPECT_EQ(probe->channels, int(c.channels));
        // 0.8 s is the tail after the clip, so a clip of 1.5 s must give 2.3 s. The 30 ms of slack
        // is a little more than one AAC frame of 1024 samples at 44.1 kHz, about 23 ms.
        EXPECT_NEAR(probe->duration, c.seconds + 0.8, 0.030);

        // The length is now checked in frames at the AAC rate. For mono192k that is about 1.3 s
        // times 96000, or 124800 frames; dividing by the clip's own rate would give half the
        // duration.
        AudioFile reopened(out);
        EXPECT_EQ(reopened.processingFormat(), AudioFormat(c.aacRate, c.channels));
        EXPECT_NEAR(double(reopened.length()) / c.aacRate, c.seconds + 0.8, 0.030);
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(ClipRendererTest, NaturalVoiceExportSoundsLikeTheClipAndAShiftingVoiceDoesNot) {
    const double rate = 48000;
    const auto voice = speechLike(rate, 2.0);
    clipfiles::write(path("clip.wav"), rate, {voice, voice});
    ASSERT_EQ(errorOf(path("clip.wav"), path("natural.m4a"), Voice::natural()), QString());
    ASSERT_EQ(errorOf(path("clip.wav"), path("lady.m4a"), Voice::oldLady()), QString());

    // 1.5 s is 72000 samples, which stays below the 96000 of the clip. The limits below leave a
    // gap on purpose: above 0.9 counts as the same sound, under 0.6 as another one.
    const std::size_t length = std::size_t(rate * 1.5);
    const auto natural = clipfiles::read(path("natural.m4a"));
    EXPECT_GT(clipfiles::correlation(voice, natural[0], std::size_t(rate * 0.2), length), 0.9);
    EXPECT_GT(clipfiles::correlation(voice, natural[1], std::size_t(rate * 0.2), length), 0.9);
    const auto lady = clipfiles::read(path("lady.m4a"));
    EXPECT_LT(clipfiles::correlation(voice, lady[0], std::size_t(rate * 0.2), length), 0.6);
}

TEST_F(ClipRendererTest, ExportOverAnOlderFileReplacesIt) {
    const auto voice = speechLike(48000, 0.5);
    clipfiles::write(path("clip.wav"), 48000, {voice});
    // The older content is plain text, so a probe that finds 0.5 s plus the 0.8 s tail can only
    // come from the new export.
    QFile older(path("out.m4a"));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older export");
    older.close();
    ASSERT_EQ(errorOf(path("clip.wav"), path("out.m4a")), QString());
    const auto probe = clipfiles::probe(path("out.m4a"));
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, 1.3, 0.030);
}

TEST_F(ClipRendererTest, AFailedExportLeavesTheOlderFileAndNothingElse) {
    const auto voice = speechLike(48000, 0.5);
    clipfiles::write(path("clip.wav"), 48000, {voice});
    QFile text(path("notes.wav"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are not samples, just a few words of text in a file\n");
    text.close();
    // A valid sound file whose channel count is the reason for the failure; the expected message
    // names the count.
    clipfiles::write(path("twelve.wav"), 48000, std::vector<std::vector<float>>(12, voice));
    QDir(dir.path()).mkpath("taken.m4a/inside");  // a folder where the export should go

    struct Case {
        const char* name;
        QString source;
        QString destination;
        const char* message;  // part of the description
    };
    const Case cases[] = {
        {"missing source", path("gone.wav"), path("out.m4a"), "doesn't exist"},
        {"text file", path("notes.wav"), path("out.m4a"), "notes.wav"},
        {"twelve channels", path("twelve.wav"), path("out.m4a"), "12 channels"},
        {"folder at the destination", path("clip.wav"), path("taken.m4a"), "taken.m4a"},
        {"no such folder", path("clip.wav"), path("nowhere/out.m4a"), "out.m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The older file is written anew for each case, so a case that damaged it can't make the
        // next one fail or pass. It is checked even where the destination is another path.
        QFile::remove(path("out.m4a"));
        QFile older(path("out.m4a"));
        ASSERT_TRUE(older.open(QIODevice::WriteOnly));
        older.write("an older export");
        older.close();

        const QString error = errorOf(c.source, c.destination);
        // An export that succeeds gives an empty string, which contains none of the expected
        // messages, so an unexpected success fails here too.
        EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
        QFile kept(path("out.m4a"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("an older export"));
        EXPECT_TRUE(QFileInfo(path("taken.m4a/inside")).isDir());
        EXPECT_EQ(leftovers(), QStringList());
    }
}

// Destinations that can't be written, for root too: a folder that is a regular file, and a
// disk that fills up (a file-size limit) while the export is written. A folder without write
// permission stops everyone but root.
TEST_F(ClipRendererTest, ADestinationThatCantBeWrittenKeepsItsOlderExport) {
    const auto voice = speechLike(48000, 2.0);
    clipfiles::write(path("clip.wav"), 48000, {voice});
    QFile plain(path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("a regular file");
    plain.close();

    // The defaults stand for no size limit and normal permissions, so a case names only what makes
    // its destination unwritable.
    struct Case {
        const char* name;
        QString folder;
        rlim_t fileSizeLimit = RLIM_INFINITY;
        bool permissions = false;
    };
    std::vector<Case> cases = {
        {"below a regular file", "plain"},
        {"the disk fills up", "full", 4096},
    };
    // Root may write into a folder whatever its permission bits say, so this case would succeed
    // for root and is added for other users only.
    if (geteuid() != 0) cases.push_back({"a folder without write permission", "locked", RLIM_INFINITY, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString destination = path(c.folder + "/out.m4a");
        // "plain" is a regular file, so nothing can exist below it. For the other folders the
        // older export is written here, before permissions or limits are tightened.
        if (!QFileInfo(path(c.folder)).isFile()) {
            QDir(dir.path()).mkdir(c.folder);
            QFile older(destination);
            ASSERT_TRUE(older.open(QIODevice::WriteOnly));
            older.write("an older export");
            older.close();
        }
        // Read and execute still allow the folder to be listed and its files opened, but no file
        // can be created, renamed or removed in it.
        if (c.permissions) QFile::setPermissions(path(c.folder), QFile::ReadOwner | QFile::ExeOwner);
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // The signal is ignored before the limit is lowered, because its default action ends the
        // whole test process.
        auto* const oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        rlimit limited = before;
        // Only the soft limit changes. The hard limit stays as it was, so the process can raise
        // the soft one again without privileges.
        limited.rlim_cur = c.fileSizeLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const QString error = errorOf(path("clip.wav"), destination);
        // The limit and the handler belong to the whole process, so both are put back before any
        // check can leave the test early.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        // Write permission comes back so that the temporary folder can be deleted with its
        // content.
        if (c.permissions) QFile::setPermissions(path(c.folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        EXPECT_TRUE(error.contains("out.m4a")) << error.toStdString();
        // The message must name the file the user chose, not a temporary name used while writing.
        EXPECT_FALSE(error.contains(".part")) << error.toStdString();
        if (QFileInfo(path(c.folder)).isFile()) {
            QFile kept(path(c.folder));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), QByteArray("a regular file"));
        } else {
            QFile kept(destination);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), QByteArray("an older export"));
            EXPECT_EQ(leftovers(c.folder), QStringList());
        }
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(ClipRendererTest, ASourceCutShortFailsTheExport) {
    // The file's header promises two seconds; less than one can be decoded.
    clipfiles::write(path("clip.wav"), 48000, {speechLike(48000, 2.0)});
    QProcess sox;
    sox.start("sox", {path("clip.wav"), path("clip.flac")});
    ASSERT_TRUE(sox.waitForFinished(20000) && sox.exitCode() == 0);
    QFile flac(path("clip.flac"));
    // Cutting the end to 40 percent of the bytes keeps the start of the file, where FLAC stores
    // the total sample count. The next check relies on it: 2 s at 48000 Hz is 96000.
    ASSERT_TRUE(flac.resize(flac.size() * 4 / 10));
    ASSERT_EQ(AudioFile(path("clip.flac")).length(), 96000) << "the header still says two seconds";
    QFile older(path("out.m4a"));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.write("an older export");
    older.close();

    const QString error = errorOf(path("clip.flac"), path("out.m4a"));
    EXPECT_EQ(error, QString("The file \u201Cclip.flac\u201D couldn't be read to its end."));
    QFile kept(path("out.m4a"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("an older export"));
    EXPECT_EQ(leftovers(), QStringList());
}

// An export that runs out of room fails with the system's reason, and the older export and
// the folder are as they were.
TEST_F(ClipRendererTest, AnExportOntoAFullDiskKeepsItsOlderExport) {
    FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
    // The clip lies in the fixture's folder, not on the small disk, so only the export competes
    // for space there.
    clipfiles::write(path("clip.wav"), 48000, {speechLike(48000, 20.0)});
    const QString destination = disk.path() + "/out.m4a";
    {
        // The scope closes the file, which flushes its text to the disk while there is still room;
        // this must come before fill().
        QFile older(destination);
        ASSERT_TRUE(older.open(QIODevice::WriteOnly));
        older.write("an older export");
    }
    ASSERT_TRUE(disk.fill());
    // 16 KiB is 131072 bits. Spread over 20.8 s of clip and tail that would be about 6300 bits per
    // second, far too little for the export.
    disk.makeRoom(16 * 1024);  // room for the file's start, not for the whole of it

    const QString error = errorOf(path("clip.wav"), destination);
    EXPECT_TRUE(error.contains("No space left on device")) << error.toStdString();
    QFile kept(destination);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("an older export"));
    // Hidden files are listed as well, so a temporary file left behind would appear as a third
    // name.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"filler", "out.m4a"}));
}

// A scripted engine for the block loop: each render answers the next status of the script
// (success when the script is used up) and moves the sample time on success.
struct ScriptedRender {
    // `next` counts the scripted answers already given, `time` the frames rendered so far, and the
    // two vectors record what the loop did, in order.
    std::vector<ManualRenderingStatus> script;
    std::size_t next = 0;
    std::int64_t time = 0;
    std::vector<std::uint32_t> appended;
    std::vector<double> modulatedAt;

    // The steps capture `this`, so the ScriptedRender must stay alive and in place while
    // renderBlocks uses them.
    ClipRenderer::Steps steps() {
        ClipRenderer::Steps s;
        s.sampleTime = [this] { return time; };
        s.modulate = [this](double t) { modulatedAt.push_back(t); };
        s.render = [this](std::uint32_t n) {
            // Any status but success leaves the time and the record alone, so the loop meets the
            // same position again on its next try.
            const auto status = next < script.size() ? script[next++] : ManualRenderingStatus::success;
            if (status == ManualRenderingStatus::success) {
                time += n;
                appended.push_back(n);
            }
            return status;
        };
        s.append = [] {};
        return s;
    }
};

TEST(ClipRendererBlocks, RendersTheWholeLengthInBlocksOfAtMost256ModulatedAtTheirPosition) {
    ScriptedRender r;
    // 1000 frames are three blocks of 256 and a rest of 232. At a rate of 100 Hz a block lasts
    // 2.56 s, which gives the times 0, 2.56, 5.12 and 7.68.
    ClipRenderer::renderBlocks(r.steps(), 1000, 100);
    EXPECT_EQ(r.appended, (std::vector<std::uint32_t>{256, 256, 256, 232}));
    EXPECT_EQ(r.modulatedAt, (std::vector<double>{0, 2.56, 5.12, 7.68}));
}

TEST(ClipRendererBlocks, RetriesAPositionThatCantRenderYetAndGivesUpAfterABoundedNumberOfTries) {
    using S = ManualRenderingStatus;
    ScriptedRender some;
    // Two different refusals come before the first block and one before the second. The sizes must
    // still add up to 600, as 256, 256 and 88: a retry neither skips nor repeats frames.
    some.script = {S::insufficientDataFromInputNode, S::cannotDoInCurrentContext, S::success,
                   S::insufficientDataFromInputNode};
    ClipRenderer::renderBlocks(some.steps(), 600, 48000);
    EXPECT_EQ(some.appended, (std::vector<std::uint32_t>{256, 256, 88}));

    for (const S stuck : {S::insufficientDataFromInputNode, S::cannotDoInCurrentContext}) {
        ScriptedRender r;
        // The script must be longer than the allowed tries, because a used-up script answers
        // success and the loop would then finish.
        r.script = std::vector<S>(10000, stuck);
        try {
            ClipRenderer::renderBlocks(r.steps(), 600, 48000);
            ADD_FAILURE() << "rendering never gave up";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "MivoAudio");
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.localizedDescription(), "The audio renderer reported an error.");
        }
        // One first try plus kMaxRetries repeats, all at position zero, so nothing was appended.
        EXPECT_EQ(r.next, std::size_t(ClipRenderer::kMaxRetries + 1));
        EXPECT_TRUE(r.appended.empty());
    }

    ScriptedRender failing;
    // An error isn't retried: a second try would find the script used up, succeed and never throw.
    // The one block before it stays recorded.
    failing.script = {S::success, S::error};
    EXPECT_THROW(ClipRenderer::renderBlocks(failing.steps(), 600, 48000), PlatformError);
    EXPECT_EQ(failing.appended.size(), 1u);
}

}  // namespace
