/*
 * Checks a settings store kept in a JSON file, mostly by writing through one UserDefaults object
 * and reading the same path through a second. The tests cover value kinds, removal, damaged files
 * and saves that fail. Each fixture test has a temporary folder of its own, so nothing carries
 * over between tests.
 */
#include "platform/core/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("settings.json"); }
};

TEST_F(UserDefaultsTest, ValuesKeepTheirKindAcrossAReload) {
    {
        UserDefaults d(path());
        d.setBool("flag", false);
        d.setString("text", "true");
        // This is 2^53 + 1; stored as a double it would come back as 9007199254740992.
        d.setInteger("big", 9007199254740993LL);  // not representable as a double
        d.setDouble("x", 0.1);
        // The length is given because the data starts with a zero byte, where a plain C string
        // would end.
        d.setData("bytes", QByteArray("\x00\xff\x10", 3));
    }
    UserDefaults d(path());
    EXPECT_EQ(d.object("flag").metaType().id(), QMetaType::Bool);
    EXPECT_EQ(d.boolValue("flag"), false);
    EXPECT_EQ(d.boolValue("text"), std::nullopt);  // a text is not a boolean
    EXPECT_EQ(d.string("text"), QString("true"));
    EXPECT_EQ(d.integer("big"), 9007199254740993LL);
    EXPECT_EQ(d.doubleValue("x"), 0.1);
    EXPECT_EQ(d.data("bytes"), QByteArray("\x00\xff\x10", 3));
    EXPECT_EQ(d.string("flag"), std::nullopt);
    EXPECT_FALSE(d.object("absent").isValid());
}

TEST_F(UserDefaultsTest, RemovalIsPersisted) {
    {
        UserDefaults d(path());
        d.setString("a", "1");
        d.setString("b", "2");
        d.removeObject("a");
    }
    UserDefaults d(path());
    EXPECT_FALSE(d.contains("a"));
    EXPECT_EQ(d.keys(), QStringList{"b"});
}

TEST_F(UserDefaultsTest, RefusesKindsItCannotStore) {
    UserDefaults d(path());
    EXPECT_FALSE(d.set("list", QVariant(QStringList{"a"})));
    EXPECT_FALSE(d.contains("list"));
}

// A damaged file reads as empty and is moved aside, never overwritten or lost.
TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndReadsEmpty) {
    // Damage means more than broken syntax: an array at the top level and a value that doesn't fit
    // its stated type count too.
    const QList<QByteArray> damaged = {
        "{not json", "[1,2,3]", "{\"values\": {\"k\": {\"type\": \"bool\", \"value\": \"x\"}}}",
        QByteArray("\x00\x01\x02", 3)};
    for (const QByteArray& bytes : damaged) {
        // Emptied each round, so exactly one file set aside is expected for each kind of damage.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();

        UserDefaults d(path());
        EXPECT_TRUE(d.keys().isEmpty()) << bytes.constData();
        const QStringList aside = QDir(dir.path()).entryList({"settings.json.corrupt-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << bytes.constData();
        QFile kept(dir.filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), bytes);

        d.setBool("fresh", true);
        // A second object sees the value while the first is still alive, so it was saved when set
        // and not on destruction.
        EXPECT_EQ(UserDefaults(path()).boolValue("fresh"), true);
    }
}

TEST_F(UserDefaultsTest, LenientBooleanRead) {
    UserDefaults d(path());
    d.setString("yes", "YES");
    d.setInteger("zero", 0);
    d.setDouble("half", 0.5);
    d.setString("other", "maybe");
    EXPECT_TRUE(d.boolForKey("yes"));
    EXPECT_FALSE(d.boolForKey("zero"));
    // Any number but zero counts as true; cutting 0.5 down to an integer first would give false.
    EXPECT_TRUE(d.boolForKey("half"));
    EXPECT_FALSE(d.boolForKey("other"));
    EXPECT_FALSE(d.boolForKey("absent"));
}

TEST(UserDefaultsDomains, StandardDomainLivesUnderTheTestHome) {
    const QString p = UserDefaults::standard().filePath();
    EXPECT_TRUE(p.startsWith(QDir::homePath())) << p.toStdString();
    EXPECT_TRUE(p.endsWith("/MivoAudio/settings.json")) << p.toStdString();
    EXPECT_NE(&UserDefaults::persistentDomain("MivoVoiceChanger"), &UserDefaults::standard());
    EXPECT_EQ(&UserDefaults::persistentDomain("MivoAudio"), &UserDefaults::standard());
}

}  // namespace

#include <sys/resource.h>
#include <unistd.h>

namespace {
// Uses up every file descriptor the process may open, so that opening any file fails while
// it lives, as with a file that exists but can't be opened.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Lowering the limit to at most 512 keeps the number of descriptors to use up small.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &low);
        // Duplicates standard error until the system refuses, which means that no descriptor is
        // left.
        for (int fd; (fd = dup(2)) >= 0;) held_.push_back(fd);
    }
    ~NoFreeDescriptors() {
        // The held descriptors are closed and the saved limit is put back, so later tests can open
        // files again.
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};
}  // namespace

TEST_F(UserDefaultsTest, AFileThatCantBeOpenedIsNeverSavedOver) {
    {
        UserDefaults d(path());
        d.setString("voice", "Old Lady");
        d.setBool("natural", true);
    }
    UserDefaults d(path());
    {
        // The store was created while descriptors were still free, but its first lookup comes when
        // none are left.
        NoFreeDescriptors full;
        EXPECT_FALSE(d.contains("voice"));  // unreadable for now
        EXPECT_FALSE(d.set("volume", QVariant(0.5))) << "a change that couldn't be saved is reported";
        // The change is kept in memory although saving it failed.
        EXPECT_EQ(d.doubleValue("volume"), 0.5);
    }
    // Once the file opens again its settings are back, with the change on top, and saved.
    EXPECT_EQ(d.string("voice"), QString("Old Lady"));
    EXPECT_EQ(d.boolValue("natural"), true);
    EXPECT_EQ(d.doubleValue("volume"), 0.5);
    // A fresh object reads just what is on disk, which shows that the old settings and the pending
    // change were saved together.
    UserDefaults reread(path());
    EXPECT_EQ(reread.keys(), (QStringList{"natural", "voice", "volume"}));
}

TEST_F(UserDefaultsTest, AFailedSaveIsReported) {
    // The settings folder can't be made: a file has its name.
    QFile blocker(dir.filePath("folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults d(dir.filePath("folder/settings.json"));
    EXPECT_FALSE(d.set("a", QVariant(1)));
    EXPECT_EQ(d.integer("a"), 1);  // kept for this session
    // Removing reports a failed save in the same way as setting does.
    EXPECT_FALSE(d.removeObject("a"));
    UserDefaults fine(path());
    EXPECT_TRUE(fine.set("a", QVariant(1)));
    EXPECT_TRUE(fine.removeObject("a"));
}
