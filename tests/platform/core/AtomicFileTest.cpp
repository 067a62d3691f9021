#include "platform/core/AtomicFile.h"

#include "FullDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writePlain(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Everything in the folder but the filler of a full disk, hidden files included.
QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll("filler");
    return names;
}

// Limits the size of any file this process writes, the way a full disk refuses more bytes,
// for machines where a small filesystem can't be mounted. Writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(AtomicFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
    QTemporaryDir dir;
    const QString path = dir.filePath("nested/folder/settings.json");
    EXPECT_EQ(writeFileAtomically(path, "first"), std::nullopt);
    EXPECT_EQ(contents(path), "first");
    struct stat made {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u) << "a new file is the owner's only";

    ::chmod(QFile::encodeName(path).constData(), 0644);
    EXPECT_EQ(writeFileAtomically(path, "second, longer"), std::nullopt);
    EXPECT_EQ(contents(path), "second, longer");
    struct stat replaced {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 0777, 0644u);
    EXPECT_EQ(writeFileAtomically(path, QByteArray()), std::nullopt);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(entries(QFileInfo(path).absolutePath()), QStringList{"settings.json"}) << "no temporary file is left";
}

// The old file is never opened for writing: a reader that has it open goes on reading the
// old bytes, whole, while and after the new file takes its name.
TEST(AtomicFile, NeverWritesIntoTheOldFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("library.json");
    writePlain(path, "the old contents");
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    EXPECT_EQ(writeFileAtomically(path, "new"), std::nullopt);
    EXPECT_EQ(reader.readAll(), "the old contents");
    EXPECT_EQ(contents(path), "new");
}

TEST(AtomicFile, AFullDiskKeepsTheOldFileAndSaysWhy) {
    FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
    const QString path = disk.path() + "/settings.json";
    const QByteArray old = "{\"values\": {\"kept\": true}}";
    writePlain(path, old);
    ASSERT_TRUE(disk.fill());

    struct Case {
        const char* name;
        QString path;
        QByteArray bytes;
        QByteArray before;  // empty: no file there
    } cases[] = {
        {"replacing a file", path, QByteArray(64 * 1024, 'n'), old},
        {"replacing a file with a little", path, "{}", old},
        {"a new file", disk.path() + "/new.json", QByteArray(8192, 'n'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = writeFileAtomically(c.path, c.bytes);
        ASSERT_TRUE(error.has_value()) << "a write onto a full disk reported success";
        EXPECT_EQ(*error, "No space left on device");
        EXPECT_EQ(contents(c.path), c.before);
        EXPECT_EQ(QFile::exists(c.path), !c.before.isEmpty());
        EXPECT_EQ(entries(disk.path()), QStringList{"settings.json"}) << "no temporary file is left";
    }
    disk.makeRoom();
    EXPECT_EQ(writeFileAtomically(path, "{}"), std::nullopt);
    EXPECT_EQ(contents(path), "{}");
}

// The same failure forced another way, so it is also covered where nothing can be mounted.
TEST(AtomicFile, AWriteCutShortKeepsTheOldFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.json");
    writePlain(path, "old");
    std::optional<QString> error;
    {
        FileSizeLimit limit(1000);
        error = writeFileAtomically(path, QByteArray(5000, 'n'));
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "File too large");
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(entries(dir.path()), QStringList{"settings.json"});
}

TEST(AtomicFile, AFolderThatCantBeMadeIsAnError) {
    QTemporaryDir dir;
    writePlain(dir.filePath("file"), "in the way");
    const auto error = writeFileAtomically(dir.filePath("file/settings.json"), "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(dir.filePath("file"))) << error->toStdString();
}

}  // namespace
