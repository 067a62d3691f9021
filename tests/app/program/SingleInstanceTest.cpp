#include "ProgramHome.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const char* kRaised = "Another start asked for the window";

// Whether a running copy holds the lock file.
bool lockHeld(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Two starts with one home: the second brings the first to the front and ends at once, the
// first runs on. A copy killed outright leaves its lock and socket files behind, and the next
// start runs all the same (and is the one later starts reach).
TEST(SingleInstance, ASecondStartRaisesTheRunningCopyAndAKilledOneBlocksNothing) {
    QTemporaryDir home, runtime;
    const QString socket = runtime.path() + "/mivoaudio.socket";

    ProgramRun first(home.path(), runtime.path());
    ASSERT_TRUE(first.waitFor([&] { return QFileInfo::exists(socket); })) << first.output().toStdString();
    {
        ProgramRun second(home.path(), runtime.path());
        ASSERT_TRUE(second.process().waitForFinished(20000)) << "the second copy kept running";
        EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.process().exitCode(), 0);
        EXPECT_TRUE(first.waitFor([&] { return first.output().contains(kRaised); }, 10000)) << first.output().toStdString();
        EXPECT_FALSE(second.output().contains("settings")) << second.output().toStdString();
    }
    EXPECT_EQ(first.process().state(), QProcess::Running);

    first.process().kill();  // as a crash would end it: nothing is cleaned up
    ASSERT_TRUE(first.process().waitForFinished(5000));
    ASSERT_TRUE(QFileInfo::exists(socket));
    ASSERT_TRUE(QFileInfo::exists(runtime.path() + "/mivoaudio.lock"));
    EXPECT_FALSE(lockHeld(runtime.path() + "/mivoaudio.lock"));

    ProgramRun third(home.path(), runtime.path());
    ASSERT_TRUE(third.waitFor([&] { return lockHeld(runtime.path() + "/mivoaudio.lock"); }));
    ProgramRun fourth(home.path(), runtime.path());
    ASSERT_TRUE(fourth.process().waitForFinished(20000)) << "two copies run at once";
    EXPECT_EQ(fourth.process().exitCode(), 0);
    EXPECT_TRUE(third.waitFor([&] { return third.output().contains(kRaised); }, 10000)) << third.output().toStdString();
    EXPECT_EQ(third.process().state(), QProcess::Running) << third.output().toStdString();
    EXPECT_TRUE(third.quit()) << third.output().toStdString();
}

}  // namespace
