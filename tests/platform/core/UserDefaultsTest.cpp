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
        d.setInteger("big", 9007199254740993LL);  // not representable as a double
        d.setDouble("x", 0.1);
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
    const QList<QByteArray> damaged = {
        "{not json", "[1,2,3]", "{\"values\": {\"k\": {\"type\": \"bool\", \"value\": \"x\"}}}",
        QByteArray("\x00\x01\x02", 3)};
    for (const QByteArray& bytes : damaged) {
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
