/*
 * Builds an old and a new application folder plus two settings domains, calls
 * LegacyMigration::run(), and reads the results back from disk. A test seeds its state first,
 * because run() decides by what it finds: the done flag, the former settings, and which of the two
 * folders exist. Both domains and both folders are shared by the fixture's tests, so they are
 * wiped before and after each one. ReplacesOnlyWholePaths needs none of that and checks the path
 * replacement on plain strings.
 */
#include "LegacyMigration.h"

#include "TestHome.h"
#include "platform/core/AppPaths.h"
#include "platform/core/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// cleanPath drops a trailing slash. With one left on, QFileInfo::dir() in oldFolder() would give
// the folder itself instead of its parent.
QString newFolder() { return QDir::cleanPath(AppPaths::supportDirectory()); }
// A sibling of the new folder: both have the same parent directory.
QString oldFolder() { return QFileInfo(newFolder()).dir().filePath("MivoVoiceChanger"); }

// Creates missing parent folders, so callers can name deep paths directly. The ASSERT leaves only
// this helper when the file can't be opened; the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// The marker text keeps an absent file distinguishable from an empty one when contents are
// compared.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

UserDefaults& former() { return UserDefaults::persistentDomain("MivoVoiceChanger"); }

// Cleaning in SetUp as well as TearDown covers leftovers of a run that was killed. lab() takes the
// root as a parameter so that one relative path can be written under the old folder and looked up
// under the new one.
class LegacyMigrationTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        TestHome::resetDefaults();
        former().clearForTesting();
        QDir(newFolder()).removeRecursively();
        QDir(oldFolder()).removeRecursively();
    }
    // Files below the old folder's environment as the former application's lab left them.
    static QString lab(const QString& root) { return root + "/voice-lab/.venv/lib/python3.11/site-packages"; }
};

TEST_F(LegacyMigrationTest, TakesOverSettingsAndFolderOnceAndKeepsCurrentValues) {
    // The former domain gets booleans, a string, raw bytes and a double, so the copy is checked
    // for each of these value types. Only callMode also exists in the current settings, with the
    // opposite value.
    former().setBool("callMode", true);
    former().setBool("hearMyself", false);
    former().setString("inputDeviceUID", "alsa_input.usb-mic");
    former().setData("voices.v5", QByteArray("[]"));
    former().setDouble("someDouble", 2.5);
    UserDefaults::standard().setBool("callMode", false);

    const QString o = oldFolder(), n = newFolder();
    // Four lines: two continue with a slash and the last ends right after the folder name, so
    // these three are rewritten. The third only shares the prefix (the name goes on with "Old")
    // and has to survive unchanged.
    const QByteArray pth = (o + "/voice-lab/src\n" + o + "/voice-lab/.venv/lib\n" + o + "Old/keep\n" + o).toUtf8();
    writeFile(lab(o) + "/_lab.pth", pth);
    writeFile(lab(o) + "/lab-0.1.dist-info/direct_url.json",
              ("{\"url\":\"file://" + o + "/voice-lab\",\"other\":\"" + o + "\"}").toUtf8());
    // This name and the .bak below only resemble the names that are rewritten. Both files move
    // along with the folder, but their contents keep the old path.
    writeFile(lab(o) + "/UPPER.PTH", o.toUtf8());
    writeFile(lab(o) + "/x/direct_url.json.bak", o.toUtf8());
    writeFile(o + "/voice-lab/notes.pth", o.toUtf8());  // outside .venv/lib
    writeFile(o + "/ClonedVoices/library.json", "[]");

    LegacyMigration::run();

    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.boolValue("callMode"), false) << "a value of this program stays";
    EXPECT_EQ(d.boolValue("hearMyself"), false);
    EXPECT_EQ(d.string("inputDeviceUID"), "alsa_input.usb-mic");
    EXPECT_EQ(d.data("voices.v5"), QByteArray("[]"));
    EXPECT_EQ(d.doubleValue("someDouble"), 2.5);
    EXPECT_EQ(d.boolValue("migratedFromMivoVoiceChanger"), true);

    EXPECT_FALSE(QFileInfo::exists(o));
    EXPECT_EQ(readFile(n + "/ClonedVoices/library.json"), "[]");
    EXPECT_EQ(readFile(lab(n) + "/_lab.pth"),
              (n + "/voice-lab/src\n" + n + "/voice-lab/.venv/lib\n" + o + "Old/keep\n" + n).toUtf8());
    EXPECT_EQ(readFile(lab(n) + "/lab-0.1.dist-info/direct_url.json"),
              ("{\"url\":\"file://" + n + "/voice-lab\",\"other\":\"" + n + "\"}").toUtf8());
    EXPECT_EQ(readFile(lab(n) + "/UPPER.PTH"), o.toUtf8());
    EXPECT_EQ(readFile(lab(n) + "/x/direct_url.json.bak"), o.toUtf8());
    EXPECT_EQ(readFile(n + "/voice-lab/notes.pth"), o.toUtf8());

    // A second start changes nothing, even with new former values and an old folder back.
    former().setBool("clonePlayWhenReady", false);
    // Dropping a value that was taken over shows whether settings are copied again: a second copy
    // could bring it back from the former domain.
    d.removeObject("hearMyself");
    writeFile(o + "/again.txt", "x");
    LegacyMigration::run();
    EXPECT_FALSE(d.contains("clonePlayWhenReady"));
    EXPECT_FALSE(d.contains("hearMyself"));
    EXPECT_TRUE(QFileInfo::exists(o + "/again.txt"));
    EXPECT_FALSE(QFileInfo::exists(n + "/again.txt"));
}

// The flag is set by hand before the first run, so neither the settings nor the folder may be
// taken over, and no new folder may appear.
TEST_F(LegacyMigrationTest, DoneFlagMeansNothingIsReadOrTouched) {
    UserDefaults::standard().setBool("migratedFromMivoVoiceChanger", true);
    former().setBool("callMode", true);
    writeFile(oldFolder() + "/voice-lab/x", "x");
    LegacyMigration::run();
    EXPECT_FALSE(UserDefaults::standard().contains("callMode"));
    EXPECT_TRUE(QFileInfo::exists(oldFolder() + "/voice-lab/x"));
    EXPECT_FALSE(QFileInfo::exists(newFolder()));
}

TEST_F(LegacyMigrationTest, WithNothingFormerOnlyTheFlagIsSet) {
    LegacyMigration::run();
    // Comparing the whole key list also catches any stray key written besides the flag.
    EXPECT_EQ(UserDefaults::standard().keys(), QStringList{"migratedFromMivoVoiceChanger"});
    EXPECT_FALSE(QFileInfo::exists(newFolder()));
    EXPECT_FALSE(former().exists());
}

// With a new folder already in place nothing is merged or moved. The old .pth keeps its path,
// which is still right because the old folder stays where it is.
TEST_F(LegacyMigrationTest, BothFoldersPresentLeavesBothAlone) {
    const QString o = oldFolder(), n = newFolder();
    writeFile(lab(o) + "/a.pth", o.toUtf8());
    writeFile(n + "/ClonedVoices/library.json", "[]");
    LegacyMigration::run();
    EXPECT_EQ(readFile(lab(o) + "/a.pth"), o.toUtf8());
    EXPECT_FALSE(QFileInfo::exists(lab(n) + "/a.pth"));
    EXPECT_EQ(UserDefaults::standard().boolValue("migratedFromMivoVoiceChanger"), true);
    // The flag was set by the first run, so this one does not retry the move.
    LegacyMigration::run();
    EXPECT_TRUE(QFileInfo::exists(o)) << "the old folder stays for good";
}

TEST_F(LegacyMigrationTest, FolderWithoutEnvironmentIsMoved) {
    // There is no .venv below this folder, so the move has to work without any files to rewrite.
    writeFile(oldFolder() + "/ClonedVoices/library.json", "[1]");
    LegacyMigration::run();
    EXPECT_EQ(readFile(newFolder() + "/ClonedVoices/library.json"), "[1]");
    EXPECT_FALSE(QFileInfo::exists(oldFolder()));
}

// A start that moved the folder and ended before the flag was written: the next start
// repairs the files that still name the old folder.
TEST_F(LegacyMigrationTest, StartEndedAfterTheMoveRepairsAtTheNextStart) {
    const QString o = oldFolder(), n = newFolder();
    // Recreates the interrupted state: the file already lies under the new folder, still names the
    // old one, and no flag is set.
    writeFile(lab(n) + "/a.pth", (o + "/voice-lab/src\n").toUtf8());
    former().setBool("callMode", true);
    LegacyMigration::run();
    EXPECT_EQ(readFile(lab(n) + "/a.pth"), (n + "/voice-lab/src\n").toUtf8());
    EXPECT_EQ(UserDefaults::standard().boolValue("callMode"), true);
    EXPECT_EQ(UserDefaults::standard().boolValue("migratedFromMivoVoiceChanger"), true);
}

TEST_F(LegacyMigrationTest, CorruptFormerSettingsStillMoveTheFolderAndSetTheFlag) {
    // Written straight to the domain's file, since the settings API could not produce unparsable
    // content.
    writeFile(former().filePath(), "{ not json");
    writeFile(oldFolder() + "/x", "x");
    LegacyMigration::run();
    EXPECT_TRUE(QFileInfo::exists(newFolder() + "/x"));
    EXPECT_EQ(UserDefaults::standard().boolValue("migratedFromMivoVoiceChanger"), true);
}

// A match counts only when the folder name ends there: at a slash, quote, comma, colon, semicolon,
// space, newline or the end of the text. A letter, hyphen or dot continues the name. In
// "/h/Old.bak /h/Old" the first hit is passed over and the search goes on to replace the second.
TEST(LegacyMigrationPaths, ReplacesOnlyWholePaths) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"/h/Old", "/h/New"},
        {"/h/Old/a\n/h/Old/b", "/h/New/a\n/h/New/b"},
        {"/h/OldX/a", "/h/OldX/a"},
        {"/h/Old-2", "/h/Old-2"},
        {"\"/h/Old\",'/h/Old':/h/Old;", "\"/h/New\",'/h/New':/h/New;"},
        {"file:///h/Old/lab", "file:///h/New/lab"},
        {"/h/Old.bak /h/Old", "/h/Old.bak /h/New"},
        {"nothing here", "nothing here"},
    };
    for (const auto& c : cases) {
        QString text = QString::fromUtf8(c.text);
        // The text is edited in place, and the result must be true exactly when it was altered, so
        // "/h/OldX/a" has to give false.
        const bool changed = LegacyMigration::replaceWholePath(text, "/h/Old", "/h/New");
        EXPECT_EQ(text.toStdString(), c.expected) << c.text;
        EXPECT_EQ(changed, QString::fromUtf8(c.text) != text) << c.text;
    }
}

}  // namespace

#include "FullDisk.h"

namespace {

// The environment's files are rewritten whole or not at all: on a full disk each keeps what
// it held (the next start tries again), and the settings are taken over all the same.
TEST_F(LegacyMigrationTest, AFullDiskLeavesTheEnvironmentsFilesAsTheyWere) {
    const QString o = oldFolder(), n = newFolder();
    {
        // The disk comes before the files so that they are written onto it. Its inner block
        // destroys it before TearDown removes the folders.
        FullDisk disk(n + "/voice-lab/.venv/lib");
        if (!disk.mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
        const QByteArray pth = (o + "/voice-lab/src\n").toUtf8();
        const QByteArray url = ("{\"url\": \"file://" + o + "/voice-lab/pkg\"}").toUtf8();
        writeFile(n + "/voice-lab/.venv/lib/python3.11/site-packages/a.pth", pth);
        writeFile(n + "/voice-lab/.venv/lib/python3.11/site-packages/pkg.dist-info/direct_url.json", url);
        // Filled only after both files are stored, so they fit but a rewritten copy does not.
        ASSERT_TRUE(disk.fill());
        former().setBool("callMode", true);
        LegacyMigration::run();
        EXPECT_EQ(readFile(n + "/voice-lab/.venv/lib/python3.11/site-packages/a.pth"), pth);
        EXPECT_EQ(readFile(n + "/voice-lab/.venv/lib/python3.11/site-packages/pkg.dist-info/direct_url.json"), url);
        // Hidden files are listed too, so a leftover with a leading dot would show. The
        // pkg.dist-info entry is a directory and is not listed.
        EXPECT_EQ(QDir(n + "/voice-lab/.venv/lib/python3.11/site-packages").entryList(QDir::Files | QDir::Hidden),
                  QStringList{"a.pth"}) << "no temporary file is left";
        EXPECT_EQ(UserDefaults::standard().boolValue("callMode"), true);
    }
}

}  // namespace
