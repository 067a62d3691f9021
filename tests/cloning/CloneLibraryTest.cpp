/*
 * Checks how CloneLibrary keeps voices, sample files and the selection on disk, with real files in
 * a temporary folder. A test that needs a library builds one over folder_, changes it through its
 * public methods and then compares three things: the list in memory, the files, and the selection
 * stored in UserDefaults. What was saved is read back through a second CloneLibrary over the same
 * folder, or decoded straight from library.json. Failures are real ones: undecodable bytes,
 * withdrawn permissions, a folder in the file's place, a full disk. Where the end of a library
 * matters, it sits in a unique_ptr and is reset before the reload.
 */
#include "CloneTestFiles.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "cloning/CloneLibrary.h"
#include "platform/core/AppPaths.h"
#include "platform/core/LocalizedError.h"
#include "platform/core/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <unistd.h>

using clonetest::readBytes;
using clonetest::writeBytes;
using clonetest::writeTone;

namespace {

// SetUp names the library folder but does not create it, so a test can tell whether the library
// has written anything by whether folder_ exists.
class CloneLibraryTest : public ::testing::Test {
protected:
    // The defaults are reset first because a library looks up the stored selection when it is
    // constructed, and one left by an earlier test would change what the next one selects. Only
    // the sources folder is created here.
    void SetUp() override {
        TestHome::resetDefaults();
        ASSERT_TRUE(temp_.isValid());
        // A folder name with spaces, quotes and non-ASCII letters, as a home folder may have.
        folder_ = temp_.path() + QString::fromUtf8("/Cl\u00f6ned \"Voices\" 'x'");
        sources_ = temp_.path() + "/sources";
        QDir().mkpath(sources_);
    }
    // GoogleTest runs this after a failed ASSERT too, and before temp_ is destroyed, so a test
    // that stops halfway with a read-only folder still gets cleaned up.
    void TearDown() override {
        // Leave nothing read-only behind for the temporary folder's clean-up.
        QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString libraryFile() const { return folder_ + "/library.json"; }
    QString source(const QString& name) const { return sources_ + "/" + name; }
    // Gives bare file names without the folder. Only plain files count: a folder with a matching
    // name is not listed.
    QStringList asideFiles() const {
        return QDir(folder_).entryList({"library-unreadable-*.json"}, QDir::Files);
    }
    // Reads the setting itself and not the library's selectedID(), so tests can check that the two
    // agree.
    std::optional<QString> storedSelection() const { return UserDefaults::standard().string("selectedClonedVoice"); }
    // Every entry of the folder, hidden ones included (a temporary file left behind shows).
    QStringList entries() const {
        // QDir::System makes broken links show up as well. The name .filler is left out so that a
        // list taken before disk.fill() can be compared with one taken after it.
        QStringList list = QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        list.removeAll(".filler");
        return list;
    }

    QTemporaryDir temp_;
    QString folder_, sources_;
};

}  // namespace

TEST_F(CloneLibraryTest, TheLibraryLivesInTheSupportFolder) {
    EXPECT_EQ(CloneLibrary::directory(), AppPaths::supportDirectory() + "/ClonedVoices");
    EXPECT_TRUE(CloneLibrary::directory().startsWith(QDir::homePath())) << "tests run in their own home";
}

// The default voice exists only in memory at first. Its selection is stored in the user defaults
// at once, while the library folder does not appear until the first change, here a rename.
TEST_F(CloneLibraryTest, FirstStartHasOneSelectedMyVoiceAndWritesNothingUntilAChange) {
    CloneLibrary library(folder_);
    ASSERT_EQ(library.voices().size(), 1);
    const ClonedVoice voice = library.voices().first();
    EXPECT_EQ(voice.name, "My Voice");
    EXPECT_TRUE(voice.samples.isEmpty());
    EXPECT_EQ(library.selectedID(), voice.id);
    EXPECT_EQ(storedSelection(), ClonedVoice::uuidText(voice.id));
    EXPECT_FALSE(QFileInfo::exists(folder_));
    EXPECT_TRUE(library.fileProblem().isEmpty());

    library.rename(voice, "  Me  ");
    EXPECT_EQ(library.voices().first().name, "  Me  ") << "names are kept as typed";
    EXPECT_TRUE(QFileInfo::exists(libraryFile()));
    // The first library is still alive here, so equality shows that rename() saved straight away
    // and did not wait for the destructor.
    EXPECT_EQ(CloneLibrary(folder_).voices(), library.voices());
}

// A stored empty list is not the same as a missing file: it loads as no voices, and no "My Voice"
// is made. The stored selection then names nobody, so the setting is removed and not just ignored.
TEST_F(CloneLibraryTest, AnEmptyListStaysEmptyWithNothingSelected) {
    QDir().mkpath(folder_);
    writeBytes(libraryFile(), "[]");
    UserDefaults::standard().setString("selectedClonedVoice", ClonedVoice::uuidText(QUuid::createUuid()));
    CloneLibrary library(folder_);
    EXPECT_TRUE(library.voices().isEmpty());
    EXPECT_EQ(library.selectedID(), std::nullopt);
    EXPECT_FALSE(UserDefaults::standard().contains("selectedClonedVoice"));
}

// The inner block ends the first library before the second one loads, as a restart would. Quotes,
// a non-ASCII name, a line break and an empty transcript go through the JSON on the way.
TEST_F(CloneLibraryTest, VoicesSamplesAndTheSelectionSurviveARestart) {
    writeTone(source("a.wav"), 1.5);
    writeTone(source("b.wav"), 0.5, 16000);
    QList<ClonedVoice> before;
    std::optional<QUuid> selection;
    {
        CloneLibrary library(folder_);
        const ClonedVoice first = library.voices().first();
        const ClonedVoice second = library.createVoice(QString::fromUtf8("Zw\u00f6lf \"Stimmen\""));
        library.addSample(first, source("a.wav"), "first take");
        library.addSample(first, source("b.wav"), "");
        library.addSample(second, source("a.wav"), "line one\nline two");
        // createVoice() had moved the selection to the second voice, so this sets it back to the
        // first before the state is recorded.
        library.setSelectedID(first.id);
        before = library.voices();
        selection = library.selectedID();
    }
    CloneLibrary again(folder_);
    EXPECT_EQ(again.voices(), before);
    EXPECT_EQ(again.selectedID(), selection);
    ASSERT_EQ(again.voices()[0].samples.size(), 2);
    EXPECT_DOUBLE_EQ(again.voices()[0].samples[0].duration, 1.5);
    EXPECT_DOUBLE_EQ(again.voices()[0].samples[1].duration, 0.5);
}

// Three rounds: a well-formed id that no voice has, text that is no UUID, and no setting at all.
// Nothing is saved to the folder, so each round makes a new default voice with its own id. That is
// why the expected id is read from the library each time. The replacement is written back to the
// settings too.
TEST_F(CloneLibraryTest, AStoredSelectionThatIsGoneSelectsTheFirstVoice) {
    for (const QString& stored : {ClonedVoice::uuidText(QUuid::createUuid()), QString("not a uuid"), QString()}) {
        if (stored.isEmpty()) UserDefaults::standard().removeObject("selectedClonedVoice");
        else UserDefaults::standard().setString("selectedClonedVoice", stored);
        CloneLibrary library(folder_);
        EXPECT_EQ(library.selectedID(), library.voices().first().id) << stored.toStdString();
        EXPECT_EQ(storedSelection(), ClonedVoice::uuidText(library.voices().first().id));
    }
}

TEST_F(CloneLibraryTest, AnUndecodableFileIsMovedAsideWholeAndNothingElseIsLost) {
    QByteArray garbage(10 * 1024 * 1024, '\0');
    // bounded(32, 127) leaves out its upper end, so the bytes are printable ASCII, 32 to 126. The
    // '[' put in front makes the text begin like a JSON array, so it can't be rejected on its
    // first character alone.
    for (char& c : garbage) c = char(QRandomGenerator::global()->bounded(32, 127));
    garbage[0] = '[';
    // A complete entry, though its sample gives nothing but a file name. Half of it therefore
    // fails because it is cut off and not because a field is missing.
    const QByteArray good = R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"N","samples":[{"file":"keep.wav"}]}])";
    // Some entries are not JSON at all; others are valid JSON that breaks a rule of the format,
    // such as a missing name or a file name that climbs out of the voice's folder. One bad field
    // condemns the whole file. The binary case passes its length, 6, because it holds a zero byte:
    // without the length the array would end after two bytes.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"not JSON", "this is not json"},
        {"truncated", good.left(good.size() / 2)},
        {"a sample without file", R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"N","samples":[{"transcript":"x"}]}])"},
        {"a voice without name", R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","samples":[]}])"},
        {"a wrong type", R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"N","samples":[{"file":"a","duration":"long"}]}])"},
        {"a sample pointing out of its folder", R"([{"id":"6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192","name":"N","samples":[{"file":"../../.."}]}])"},
        {"10 MB of garbage", garbage},
        {"binary", QByteArray("\xff\xfe\x00[{\x01", 6)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from an empty folder, or the file moved aside in the round before
        // would make the count of one fail.
        QDir(folder_).removeRecursively();
        const QString voiceFolder = folder_ + "/6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192";
        QDir().mkpath(voiceFolder);
        writeBytes(voiceFolder + "/keep.wav", "RIFF-ish sample");
        writeBytes(libraryFile(), c.bytes);

        // The second may change while the constructor runs, so the number in the file name is
        // checked against a range. If loading starts at second 100 and ends at 101, either number
        // is right.
        const qint64 start = QDateTime::currentSecsSinceEpoch();
        CloneLibrary library(folder_);
        const qint64 end = QDateTime::currentSecsSinceEpoch();

        const QStringList aside = asideFiles();
        ASSERT_EQ(aside.size(), 1);
        const QRegularExpressionMatch m = QRegularExpression("^library-unreadable-(\\d+)\\.json$").match(aside.first());
        ASSERT_TRUE(m.hasMatch()) << aside.first().toStdString();
        EXPECT_GE(m.captured(1).toLongLong(), start);
        EXPECT_LE(m.captured(1).toLongLong(), end);
        EXPECT_EQ(readBytes(folder_ + "/" + aside.first()), c.bytes);
        // The old file was moved and not copied, and the new default voice has not been saved, so
        // the name library.json is free until the next change.
        EXPECT_FALSE(QFileInfo::exists(libraryFile()));

        ASSERT_EQ(library.voices().size(), 1);
        EXPECT_EQ(library.voices().first().name, "My Voice");
        EXPECT_EQ(library.selectedID(), library.voices().first().id);
        EXPECT_EQ(readBytes(voiceFolder + "/keep.wav"), "RIFF-ish sample");
        // The user is told, with the place where the old file is kept.
        ASSERT_TRUE(library.errorMessage());
        EXPECT_TRUE(library.errorMessage()->contains("couldn't be read")) << library.errorMessage()->toStdString();
        EXPECT_TRUE(library.errorMessage()->contains(QDir::toNativeSeparators(folder_ + "/" + aside.first())))
            << library.errorMessage()->toStdString();

        // The next save writes a fresh file and leaves the moved-aside one alone.
        library.createVoice("New");
        // Two voices are stored: the default one made after the move, and "New".
        EXPECT_EQ(ClonedVoice::decodeList(readBytes(libraryFile()), QDateTime::currentDateTimeUtc())->size(), 2);
        EXPECT_EQ(readBytes(folder_ + "/" + aside.first()), c.bytes);
    }
}

// When the undecodable file has to stay in place, the library goes on in memory only. It offers no
// default voice, reports the problem, accepts changes and never saves them over the file.
TEST_F(CloneLibraryTest, AFileThatCanNeitherBeReadNorMovedAsideIsNeverWrittenOver) {
    // Undecodable, and the move fails: the folder is read-only and every name the move
    // could take is taken (root ignores the permissions; the taken names stop it too).
    QDir().mkpath(folder_);
    const QByteArray bytes = "[{\"id\": broken";
    writeBytes(libraryFile(), bytes);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The name a move would take holds the current second, so a folder is put on each name from
    // one second back to 120 ahead. With now at 1000 that is 999 to 1120, or 122 folders. The
    // library must be constructed within that span for the move to fail by this means.
    for (qint64 s = now - 1; s <= now + 120; ++s) QDir().mkpath(folder_ + QString("/library-unreadable-%1.json").arg(s));
    // Without write permission on the folder no entry can be created, renamed or removed, but the
    // files in it can still be opened. library.json keeps its own write permission, so a save that
    // wrote straight into it would succeed and show up in the byte comparison below.
    ASSERT_TRUE(QFile::setPermissions(folder_, QFile::ReadOwner | QFile::ExeOwner));

    CloneLibrary library(folder_);
    EXPECT_TRUE(library.voices().isEmpty()) << "no default voice while the file is there";
    EXPECT_FALSE(library.fileProblem().isEmpty());
    EXPECT_EQ(library.errorMessage(), library.fileProblem()) << "the user hears of it";

    writeTone(source("a.wav"), 0.5);
    const ClonedVoice v = library.createVoice("Kept in memory");
    library.rename(v, "Renamed");
    EXPECT_EQ(library.voices().size(), 1);
    EXPECT_EQ(library.voices().first().name, "Renamed");
    EXPECT_EQ(readBytes(libraryFile()), bytes);
    EXPECT_TRUE(QFileInfo(libraryFile()).isFile());
}

// Failing to read differs from failing to decode: the content is unknown, so nothing is moved
// aside and nothing is saved. fileProblem() is set and the list stays empty.
TEST_F(CloneLibraryTest, ALibraryPathThatIsNoReadableFileIsLeftAlone) {
    // A folder in the file's place can't be read by anyone, root included.
    QDir().mkpath(libraryFile());
    writeBytes(libraryFile() + "/inside", "x");
    CloneLibrary library(folder_);
    EXPECT_TRUE(library.voices().isEmpty());
    EXPECT_FALSE(library.fileProblem().isEmpty());
    library.createVoice("A");
    EXPECT_TRUE(QFileInfo(libraryFile()).isDir());
    EXPECT_EQ(readBytes(libraryFile() + "/inside"), "x");
    EXPECT_TRUE(asideFiles().isEmpty());

    if (geteuid() == 0) return;  // root reads files whatever their permissions
    QDir(libraryFile()).removeRecursively();
    writeBytes(libraryFile(), "[]");
    // The file loses all its permissions while the folder stays writable. A save that put a new
    // file in its place would work, so finding "[]" afterwards shows that createVoice() did not
    // save.
    QFile::setPermissions(libraryFile(), QFileDevice::Permissions());
    CloneLibrary locked(folder_);
    EXPECT_FALSE(locked.fileProblem().isEmpty());
    locked.createVoice("B");
    // Read permission has to come back before the test itself can look at the bytes.
    QFile::setPermissions(libraryFile(), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(readBytes(libraryFile()), "[]");
}

// The stored copy gets a new name but keeps the extension of its source; a source without one is
// stored as .caf. The bytes are copied as they are, even then.
TEST_F(CloneLibraryTest, AddingASampleCopiesTheFileAndMeasuresIt) {
    writeTone(source("take.wav"), 1.25, 48000);
    writeTone(source("phone.m4a"), 2.0, 44100, true);
    writeTone(source("noext"), 0.8, 22050);
    writeTone(source(QString::fromUtf8("my \"best\" take \u00fc\u65e5 'x'.wav")), 0.5, 16000);
    // The .m4a gets a wide tolerance of 0.05 s, while the other durations must match to within
    // 1e-9 s.
    const struct {
        QString name;
        QString extension;
        double duration, tolerance;
    } cases[] = {
        {"take.wav", "wav", 1.25, 1e-9},
        {"phone.m4a", "m4a", 2.0, 0.05},
        {"noext", "caf", 0.8, 1e-9},
        {QString::fromUtf8("my \"best\" take \u00fc\u65e5 'x'.wav"), "wav", 0.5, 1e-9},
    };
    CloneLibrary library(folder_);
    const ClonedVoice voice = library.voices().first();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const VoiceSample s = library.addSample(voice, source(c.name), "spoken words");
        EXPECT_TRUE(QRegularExpression("^sample-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.")
                        .match(s.file).hasMatch())
            << s.file.toStdString();
        EXPECT_TRUE(s.file.endsWith("." + c.extension));
        // "sample-" fills positions 0 to 6, so the 36 characters of the UUID start at position 7.
        // The name and the id are separate UUIDs, and neither can be worked out from the other.
        EXPECT_NE(s.file.mid(7, 36), ClonedVoice::uuidText(s.id)) << "the file name's UUID is not the id";
        EXPECT_EQ(s.transcript, "spoken words");
        EXPECT_NEAR(s.duration, c.duration, c.tolerance);
        EXPECT_LE(qAbs(s.added.secsTo(QDateTime::currentDateTimeUtc())), 5);
        EXPECT_EQ(library.voices().first().samples.last(), s) << "appended last";
        const QString copied = library.sampleLocation(voice.id, s);
        EXPECT_EQ(copied, folder_ + "/" + ClonedVoice::uuidText(voice.id) + "/" + s.file);
        EXPECT_EQ(readBytes(copied), readBytes(source(c.name)));
    }
    EXPECT_EQ(library.voices().first().samples.size(), 4);
    // Comparing with a reloaded library covers the ids, durations and times added of all four
    // samples, as well as their order.
    EXPECT_EQ(CloneLibrary(folder_).voices(), library.voices());
}

// An add that fails must throw a LocalizedError and leave the list, the voice's folder and
// library.json as they were. The three sources fail in different ways: text in a .wav, an empty
// file and no file.
TEST_F(CloneLibraryTest, AddingSomethingThatIsNotAudioFailsAndCopiesNothing) {
    writeBytes(source("notes.wav"), "Dear diary, today I recorded nothing.\n");
    writeBytes(source("empty.wav"), "");
    writeTone(source("fine.wav"), 0.5);
    CloneLibrary library(folder_);
    const ClonedVoice voice = library.voices().first();
    const QString voiceFolder = library.voiceFolder(voice.id);
    for (const QString& name : {QString("notes.wav"), QString("empty.wav"), QString("missing.wav")}) {
        SCOPED_TRACE(name.toStdString());
        try {
            library.addSample(voice, source(name), "");
            ADD_FAILURE() << "no error";
        } catch (const LocalizedError& e) {
            EXPECT_FALSE(e.localizedDescription().isEmpty());
        }
        EXPECT_TRUE(library.voices().first().samples.isEmpty());
        // entryList() is empty for a folder that does not exist as well, so this holds whether or
        // not the failed add created the voice's folder.
        EXPECT_TRUE(QDir(voiceFolder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(libraryFile())) << "a failed add saves nothing";

    // A voice that is no longer in the library gets nothing, not even its folder back.
    const ClonedVoice gone = library.createVoice("Gone");
    // The test goes on with its old copy of the voice, as a caller might after a deletion. The
    // audio file is a good one this time, so the missing voice is the only reason to fail, and the
    // message has to name it.
    library.deleteVoice(gone);
    try {
        library.addSample(gone, source("fine.wav"), "");
        ADD_FAILURE() << "no error";
    } catch (const LocalizedError& e) {
        EXPECT_TRUE(e.localizedDescription().contains("Gone")) << e.what();
    }
    EXPECT_FALSE(QFileInfo::exists(library.voiceFolder(gone.id)));
}

// The selection moves only when the selected voice itself is deleted: to a voice that is left, or
// to none, which also removes the setting.
TEST_F(CloneLibraryTest, DeletingAVoiceRemovesItsFolderAndPassesTheSelectionOn) {
    writeTone(source("a.wav"), 0.5);
    CloneLibrary library(folder_);
    const ClonedVoice first = library.voices().first();
    const ClonedVoice second = library.createVoice("Second");
    const ClonedVoice third = library.createVoice("Third");
    // The sample makes sure that the second voice has a folder on disk for the deletion to remove.
    library.addSample(second, source("a.wav"), "");
    EXPECT_EQ(library.selectedID(), third.id) << "a new voice is selected";

    library.deleteVoice(first);
    EXPECT_EQ(library.selectedID(), third.id) << "deleting another voice keeps the selection";

    library.setSelectedID(second.id);
    library.deleteVoice(second);
    EXPECT_FALSE(QFileInfo::exists(library.voiceFolder(second.id)));
    EXPECT_EQ(library.selectedID(), third.id);
    EXPECT_EQ(storedSelection(), ClonedVoice::uuidText(third.id));

    library.deleteVoice(third);
    EXPECT_TRUE(library.voices().isEmpty());
    EXPECT_EQ(library.selectedID(), std::nullopt);
    EXPECT_FALSE(UserDefaults::standard().contains("selectedClonedVoice"));

    CloneLibrary again(folder_);
    EXPECT_TRUE(again.voices().isEmpty()) << "an emptied library stays empty";
}

// Follows one list through each edit: a,b,c becomes c,a,b, then c,a,B!, then c,B!. The voice copy
// was taken before the samples were added and still works, so the library finds the voice by its
// id.
TEST_F(CloneLibraryTest, SamplesAreReorderedRetitledAndRemovedInPlace) {
    writeTone(source("a.wav"), 0.5);
    CloneLibrary library(folder_);
    const ClonedVoice voice = library.voices().first();
    const VoiceSample a = library.addSample(voice, source("a.wav"), "a");
    const VoiceSample b = library.addSample(voice, source("a.wav"), "b");
    const VoiceSample c = library.addSample(voice, source("a.wav"), "c");
    // Asks the library again on each call, so it shows the present order and not the one at the
    // time the lambda was made.
    const auto order = [&] {
        QStringList t;
        for (const VoiceSample& s : library.voices().first().samples) t << s.transcript;
        return t.join(',');
    };

    library.moveToTop(c, voice);
    EXPECT_EQ(order(), "c,a,b");

    library.setTranscript("B!", b.id, voice.id);
    EXPECT_EQ(order(), "c,a,B!");
    // moveToTop() compares the whole sample and not just its id. This copy still says "b" where
    // the library has "B!", so it matches nothing; matching by id would have given B!,c,a.
    library.moveToTop(b, voice);  // a stale copy: its transcript changed since
    EXPECT_EQ(order(), "c,a,B!");
    // Both ids have to be found. A known voice with an unknown sample, or the reverse, changes
    // nothing and raises no error.
    library.setTranscript("nobody", QUuid::createUuid(), voice.id);
    library.setTranscript("nobody", b.id, QUuid::createUuid());
    EXPECT_EQ(order(), "c,a,B!");

    library.remove(a, voice);
    EXPECT_EQ(order(), "c,B!");
    EXPECT_FALSE(QFileInfo::exists(library.sampleLocation(voice.id, a)));
    EXPECT_TRUE(QFileInfo::exists(library.sampleLocation(voice.id, c)));

    // A target carries the voice's id and its samples in list order, each with its full path in
    // place of the bare file name. Two targets made from an unchanged voice compare equal.
    const CloneTarget target = library.target(library.voices().first());
    EXPECT_EQ(target.id, voice.id);
    ASSERT_EQ(target.samples.size(), 2);
    EXPECT_EQ(target.samples[0].url, library.sampleLocation(voice.id, c));
    EXPECT_EQ(target.samples[1].transcript, "B!");
    EXPECT_EQ(target, library.target(library.voices().first()));

    EXPECT_EQ(CloneLibrary(folder_).voices(), library.voices());
}

// A stranger's edit is ignored without a signal and without a save. The library holds just its
// unsaved default voice here, so a needless save would show as a new library.json.
TEST_F(CloneLibraryTest, OperationsOnAVoiceThatIsNotThereChangeAndSaveNothing) {
    CloneLibrary library(folder_);
    const ClonedVoice stranger{QUuid::createUuid(), "Stranger", {}};
    QSignalSpy changes(&library, &CloneLibrary::voicesChanged);
    library.rename(stranger, "x");
    library.setTranscript("x", QUuid::createUuid(), stranger.id);
    library.moveToTop(VoiceSample{}, stranger);
    library.remove(VoiceSample{QUuid::createUuid(), "a.wav", "", 0, {}}, stranger);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

// Setting the same id twice gives two signals, so listeners must cope with a change that changes
// nothing. Selecting nothing is allowed while voices exist, and it removes the setting.
TEST_F(CloneLibraryTest, EveryAssignmentOfTheSelectionIsPublishedAndStored) {
    CloneLibrary library(folder_);
    QSignalSpy spy(&library, &CloneLibrary::selectedIDChanged);
    const QUuid id = library.voices().first().id;
    library.setSelectedID(id);
    library.setSelectedID(id);
    EXPECT_EQ(spy.count(), 2);
    library.setSelectedID(std::nullopt);
    EXPECT_FALSE(library.selected());
    EXPECT_FALSE(UserDefaults::standard().contains("selectedClonedVoice"));
    library.setSelectedID(id);
    EXPECT_EQ(library.selected()->name, "My Voice");
}

// A change that can't be saved is kept in memory and reported through errorMessage(), and the old
// library.json stays whole. Files of deleted entries are kept until a save succeeds, because the
// stored list still names them.
TEST_F(CloneLibraryTest, OnAFullDiskTheStoredLibraryStaysWholeAndEveryChangeSaysSo) {
    SmallDisk disk(folder_, 64 * SmallDisk::kPage);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    writeTone(source("a.wav"), 0.01);
    auto library = std::make_unique<CloneLibrary>(folder_);
    const ClonedVoice first = library->voices().first();
    const ClonedVoice second = library->createVoice("Second");
    const VoiceSample a = library->addSample(first, source("a.wav"), "a");
    const VoiceSample b = library->addSample(first, source("a.wav"), "b");
    library->addSample(second, source("a.wav"), "s");
    ASSERT_FALSE(library->errorMessage());
    const QByteArray stored = readBytes(libraryFile());
    const QStringList before = entries();
    disk.fill();
    ASSERT_LT(disk.freeBytes(), SmallDisk::kPage);

    const auto samples = [&] { return library->voices().first().samples; };
    // The cases run in order on one library, and each builds on the one before. Voices go from 2
    // to 3 with "Third" and back to 2 once "Second" is deleted; the first voice's samples go from
    // a,b to b,a, and then only b is left. Reordering the cases would break their checks.
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool()> kept;
    } cases[] = {
        {"create", [&] { library->createVoice("Third"); }, [&] { return library->voices().last().name == "Third"; }},
        {"rename", [&] { library->rename(first, "Renamed"); }, [&] { return library->voices().first().name == "Renamed"; }},
        {"move to top", [&] { library->moveToTop(b, first); }, [&] { return samples().first().id == b.id; }},
        {"transcript", [&] { library->setTranscript("B!", b.id, first.id); },
         [&] { return samples().first().transcript == "B!"; }},
        {"remove a sample", [&] { library->remove(a, first); }, [&] { return samples().size() == 1; }},
        {"delete a voice", [&] { library->deleteVoice(second); }, [&] { return library->voices().size() == 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each change, so an error left from the previous case can't stand in for
        // one this case failed to report.
        library->setErrorMessage(std::nullopt);
        c.change();
        EXPECT_EQ(readBytes(libraryFile()), stored);
        EXPECT_EQ(entries(), before) << "no temporary file is left behind";
        EXPECT_TRUE(c.kept()) << "the change stays in memory";
        EXPECT_TRUE(library->errorMessage().value_or("").contains("No space left on device"))
            << library->errorMessage().value_or("(none)").toStdString();
    }
    // The stored list still names them, so their files stay for now.
    EXPECT_TRUE(QFileInfo::exists(library->sampleLocation(first.id, a)));
    EXPECT_TRUE(QFileInfo::exists(library->voiceFolder(second.id)));

    // With room again, the next change saves them all, and then the files go.
    disk.empty();
    library->setErrorMessage(std::nullopt);
    // One rename is enough to write the whole list with all the earlier unsaved changes. Only
    // after that save do the removed sample's file and the deleted voice's folder go.
    library->rename(first, "Saved");
    EXPECT_FALSE(library->errorMessage());
    EXPECT_FALSE(QFileInfo::exists(library->sampleLocation(first.id, a)));
    EXPECT_FALSE(QFileInfo::exists(library->voiceFolder(second.id)));
    const QList<ClonedVoice> now = library->voices();
    library.reset();
    EXPECT_EQ(CloneLibrary(folder_).voices(), now);
}

// Unlike the other edits, an add that can't be saved is undone: addSample() throws, the sample is
// not kept in memory and its copied file is removed. The cases fail at different points, either
// while copying or when the list is saved after the copy.
TEST_F(CloneLibraryTest, AddingASampleThatCannotBeSavedFailsAndLeavesNoCopy) {
    writeTone(source("a.wav"), 0.01);
    const struct {
        const char* what;
        bool needsDisk;
        std::function<void(SmallDisk*)> breakIt, mendIt;
        const char* reason;
    } cases[] = {
        {"the disk is full but for the copy", true, [](SmallDisk* d) { d->fill(1); }, [](SmallDisk* d) { d->empty(); },
         "No space left on device"},
        {"the disk is full", true, [](SmallDisk* d) { d->fill(0); }, [](SmallDisk* d) { d->empty(); },
         "No space left on device"},
        {"a folder took the library's name", false,
         [&](SmallDisk*) {
             QFile::remove(libraryFile());
             QDir().mkpath(libraryFile());
         },
         [&](SmallDisk*) { QDir(libraryFile()).removeRecursively(); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder_).removeRecursively();
        // Declared before the library, so the library is destroyed first, while the disk under
        // folder_ still exists.
        std::optional<SmallDisk> disk;
        if (c.needsDisk) {
            disk.emplace(folder_, 64 * SmallDisk::kPage);
            if (!disk->mounted()) continue;  // mounting a small disk needs root
        }
        SmallDisk* const diskOrNone = disk ? &*disk : nullptr;
        CloneLibrary library(folder_);
        const ClonedVoice voice = library.voices().first();
        library.rename(voice, "Stored");
        // The voice's folder is made before the disk fills up, so the add needs no room for the
        // folder itself.
        QDir().mkpath(library.voiceFolder(voice.id));
        const QByteArray stored = readBytes(libraryFile());
        c.breakIt(diskOrNone);

        try {
            library.addSample(voice, source("a.wav"), "words");
            ADD_FAILURE() << "no error";
        } catch (const LocalizedError& e) {
            EXPECT_TRUE(e.localizedDescription().contains(c.reason)) << e.what();
        }
        EXPECT_TRUE(library.voices().first().samples.isEmpty());
        EXPECT_TRUE(QDir(library.voiceFolder(voice.id)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            << "the copy no entry names is gone";
        // In the case without a disk a folder has taken library.json's place, so there are no
        // stored bytes to compare.
        if (c.needsDisk) {
            EXPECT_EQ(readBytes(libraryFile()), stored);
        }

        // Once the cause is gone, adding works and is stored.
        c.mendIt(diskOrNone);
        const VoiceSample added = library.addSample(voice, source("a.wav"), "again");
        const QList<ClonedVoice> again = CloneLibrary(folder_).voices();
        ASSERT_EQ(again.size(), 1);
        EXPECT_EQ(again.first().samples, QList<VoiceSample>{added});
        // Exactly one file, the one from the second attempt, so the failed attempt has left
        // nothing under another name.
        EXPECT_EQ(QDir(library.voiceFolder(voice.id)).entryList(QDir::Files), QStringList{added.file});
    }
}

TEST_F(CloneLibraryTest, TheStoredLibraryIsReplacedWholeNeverWrittenInPlace) {
    CloneLibrary library(folder_);
    const ClonedVoice voice = library.voices().first();
    library.rename(voice, "Before");
    const QByteArray before = readBytes(libraryFile());
    // A second name for the same file, as a backup tool's hard link: writing into the file
    // would change it too.
    ASSERT_EQ(::link(QFile::encodeName(libraryFile()).constData(), QFile::encodeName(folder_ + "/backup.json").constData()), 0);
    // Replacing the file gives the name library.json to a new file, while backup.json goes on
    // naming the old one. Writing in place would make both read "After".
    library.rename(voice, "After");
    EXPECT_EQ(readBytes(folder_ + "/backup.json"), before);
    const auto stored = ClonedVoice::decodeList(readBytes(libraryFile()), QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first().name, "After");
    EXPECT_EQ(entries(), (QStringList{"backup.json", "library.json"}));
}

TEST_F(CloneLibraryTest, DeletingNeverFollowsALinkOutOfTheLibraryFolder) {
    const QString outside = temp_.path() + "/outside";
    const auto makeOutside = [&] {
        QDir(outside).removeRecursively();
        QDir().mkpath(outside + "/deeper");
        writeBytes(outside + "/keep.wav", "keep");
        writeBytes(outside + "/deeper/also.txt", "also");
    };
    const auto outsideIntact = [&] {
        return readBytes(outside + "/keep.wav") == "keep" && readBytes(outside + "/deeper/also.txt") == "also";
    };
    // exists() follows links and is false for a link whose target is missing, so isSymLink() is
    // needed to notice a link that was left behind.
    const auto gone = [](const QString& path) { return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink(); };
    writeTone(source("a.wav"), 0.01);

    {
        SCOPED_TRACE("a voice folder that is a link to another folder: the link goes, the folder stays");
        makeOutside();
        CloneLibrary library(folder_);
        const ClonedVoice voice = library.voices().first();
        // Saving creates folder_, without which the link below could not be made.
        library.rename(voice, "Linked");
        ASSERT_TRUE(QFile::link(outside, library.voiceFolder(voice.id)));
        library.deleteVoice(voice);
        EXPECT_TRUE(gone(library.voiceFolder(voice.id)));
        EXPECT_TRUE(outsideIntact());
    }
    {
        SCOPED_TRACE("a real voice folder goes with all it holds; links in it go as links");
        makeOutside();
        CloneLibrary library(folder_);
        const ClonedVoice voice = library.createVoice("Real");
        library.addSample(voice, source("a.wav"), "");
        const QString folder = library.voiceFolder(voice.id);
        // The links lie at two depths, one to a folder inside sub and one to a file at the top, so
        // the recursive removal meets both kinds on its way.
        QDir().mkpath(folder + "/sub/subsub");
        writeBytes(folder + "/sub/subsub/x.txt", "x");
        ASSERT_TRUE(QFile::link(outside, folder + "/sub/toFolder"));
        ASSERT_TRUE(QFile::link(outside + "/keep.wav", folder + "/toFile.wav"));
        library.deleteVoice(voice);
        EXPECT_TRUE(gone(folder));
        EXPECT_TRUE(outsideIntact());
    }
    {
        SCOPED_TRACE("removing samples: nothing is deleted through a linked folder; a linked file goes as a link");
        makeOutside();
        QDir(folder_).removeRecursively();
        // The ids are fixed in advance so that the folders and links are already in place when the
        // library first loads the list naming them.
        const QString linked = "1B2C3D4E-0000-4000-8000-000000000001", real = "1B2C3D4E-0000-4000-8000-000000000002";
        QDir().mkpath(folder_ + "/" + real);
        ASSERT_TRUE(QFile::link(outside, folder_ + "/" + linked));
        ASSERT_TRUE(QFile::link(outside + "/deeper/also.txt", folder_ + "/" + real + "/link.wav"));
        writeBytes(libraryFile(), QString(R"([{"id":"%1","name":"L","samples":[{"file":"keep.wav"}]},)"
                                          R"({"id":"%2","name":"R","samples":[{"file":"link.wav"}]}])")
                                      .arg(linked, real)
                                      .toUtf8());
        CloneLibrary library(folder_);
        ASSERT_EQ(library.voices().size(), 2);
        for (const ClonedVoice& v : library.voices()) library.remove(v.samples.first(), v);
        EXPECT_TRUE(library.voices()[0].samples.isEmpty());
        EXPECT_TRUE(library.voices()[1].samples.isEmpty());
        // The two voices end differently. In the real folder the sample's link is deleted and its
        // target stays. In the linked folder only the list entry goes, since deleting keep.wav
        // there would delete the outside file.
        EXPECT_TRUE(gone(folder_ + "/" + real + "/link.wav"));
        EXPECT_TRUE(QFileInfo(folder_ + "/" + linked).isSymLink());
        EXPECT_TRUE(outsideIntact());
    }
}

// On loading, the first holder of an id keeps it and later ones get new ids. A voice given a new
// id also needs its own folder, so its files move there. A file named by several samples is
// deleted only with the last of them.
TEST_F(CloneLibraryTest, RepeatedIdsGetNewOnesAndDeletingOneEntryTakesNothingOfAnother) {
    const QString x = "6F1C2A9E-0B7D-4C3E-9A51-2D4E6F708192", y = "7A000000-0000-4000-8000-0000000000AA",
                  s1 = "5B000000-0000-4000-8000-000000000001", s2 = "5B000000-0000-4000-8000-000000000002";
    QDir().mkpath(folder_ + "/" + x);
    QDir().mkpath(folder_ + "/" + y);
    // Each file holds its own name as its content, so reading a sample through sampleLocation()
    // shows whether it still leads to the right file.
    for (const QString& name : {QString("a.wav"), QString("b.wav")}) writeBytes(folder_ + "/" + x + "/" + name, name.toUtf8());
    for (const QString& name : {QString("c.wav"), QString("d.wav")}) writeBytes(folder_ + "/" + y + "/" + name, name.toUtf8());
    // Two voices with one id, two samples with one id, two samples naming one file.
    writeBytes(libraryFile(), QString(R"([{"id":"%1","name":"A","samples":[{"id":"%3","file":"a.wav"}]},)"
                                      R"({"id":"%1","name":"B","samples":[{"id":"%4","file":"b.wav"}]},)"
                                      R"({"id":"%2","name":"C","samples":[{"id":"%3","file":"c.wav"},)"
                                      R"({"id":"%3","file":"d.wav"},{"id":"%4","file":"c.wav"}]}])")
                                  .arg(x, y, s1, s2)
                                  .toUtf8());

    auto library = std::make_unique<CloneLibrary>(folder_);
    const QList<ClonedVoice> loaded = library->voices();
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(ClonedVoice::uuidText(loaded[0].id), x) << "the first keeps its id";
    QSet<QUuid> voiceIDs, sampleIDs;
    for (const ClonedVoice& v : loaded) {
        voiceIDs << v.id;
        for (const VoiceSample& s : v.samples) {
            sampleIDs << s.id;
            EXPECT_EQ(readBytes(library->sampleLocation(v.id, s)), s.file.toUtf8()) << v.name.toStdString();
        }
    }
    // Three voices, and 1 + 1 + 3 samples. The file had only two different voice ids and two
    // different sample ids, so sets of 3 and 5 mean that no repeat is left.
    EXPECT_EQ(voiceIDs.size(), 3);
    EXPECT_EQ(sampleIDs.size(), 5);
    EXPECT_EQ(QDir(folder_ + "/" + x).entryList(QDir::Files), QStringList{"a.wav"}) << "b.wav moved with its voice";
    EXPECT_EQ(CloneLibrary(folder_).voices(), loaded) << "the new ids are stored";

    const ClonedVoice b = loaded[1], c = loaded[2];
    // Voice A kept the shared id and with it the old folder. Had b.wav stayed there, deleting A
    // would have taken B's sample along.
    library->deleteVoice(loaded[0]);
    ASSERT_EQ(library->voices().size(), 2);
    EXPECT_EQ(library->voices().first(), b);
    EXPECT_EQ(readBytes(library->sampleLocation(b.id, b.samples.first())), "b.wav");

    library->remove(c.samples[0], c);
    EXPECT_EQ(library->voices()[1].samples, (QList<VoiceSample>{c.samples[1], c.samples[2]}));
    EXPECT_EQ(readBytes(library->sampleLocation(c.id, c.samples[1])), "d.wav");
    EXPECT_EQ(readBytes(library->sampleLocation(c.id, c.samples[2])), "c.wav") << "another sample still names it";
    // c is the copy from before the first removal and still lists all three samples. That does no
    // harm, because the library looks at its own list to see who else names the file.
    library->remove(c.samples[2], c);
    EXPECT_FALSE(QFileInfo::exists(library->sampleLocation(c.id, c.samples[2]))) << "now nobody names it";

    const QList<ClonedVoice> now = library->voices();
    library.reset();
    EXPECT_EQ(CloneLibrary(folder_).voices(), now);
}

// Destroying the library retries a save that failed earlier. It also finishes the file deletion
// that was waiting for that save.
TEST_F(CloneLibraryTest, AChangeThatCouldNotBeSavedIsTriedOnceMoreAtQuit) {
    writeTone(source("a.wav"), 0.01);
    auto library = std::make_unique<CloneLibrary>(folder_);
    const ClonedVoice voice = library->voices().first();
    const VoiceSample sample = library->addSample(voice, source("a.wav"), "");
    QFile::remove(libraryFile());
    QDir().mkpath(libraryFile());  // in the way of every save
    library->rename(voice, "Renamed");
    library->remove(sample, voice);
    EXPECT_TRUE(library->errorMessage());
    // The sample is gone from the list in memory, but its file stays as long as the removal has
    // not been saved.
    EXPECT_TRUE(QFileInfo::exists(library->sampleLocation(voice.id, sample)));

    QDir(libraryFile()).removeRecursively();  // the user makes room before quitting
    library.reset();
    const QList<ClonedVoice> stored = CloneLibrary(folder_).voices();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().name, "Renamed");
    EXPECT_TRUE(stored.first().samples.isEmpty());
    // The path is put together by hand because the library that could give it has been destroyed.
    EXPECT_FALSE(QFileInfo::exists(folder_ + "/" + ClonedVoice::uuidText(voice.id) + "/" + sample.file));
}
