#include "ProgramHome.h"

#include "FullDisk.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The settings of a user who has made voices of their own.
const QByteArray kSettings = R"({"values": {
    "voices.v5": {"type": "data", "value": "W3siYm9keSI6MCwiZW1vamkiOiLwn5mCIiwiZm9ybWFudCI6MCwiZ2FpbiI6MCwiZ3JhaW4iOjAsImhpZ2hDdXQiOjIwMDAwLCJpZCI6IjZGMjNDRTIyLTQ0MTctNDYwOC04NjMyLUY3Mzc0RDIzRkYzMCIsImxvd0N1dCI6MjAsIm5hbWUiOiJNaW5lIiwicGl0Y2giOjEyMDAsInByZXNlbmNlIjowLCJyZXZlcmIiOjAsInRhcmdldFBpdGNoIjowLCJ0cmVtb2xvRGVwdGgiOjAsInRyZW1vbG9SYXRlIjo1LCJ2aWJyYXRvRGVwdGgiOjAsInZpYnJhdG9SYXRlIjo1fV0="},
    "callMode": {"type": "bool", "value": true}
}})";

// A home on a full disk: the program starts, can't store anything and quits, and the
// settings file is just as it was, so the next start finds every voice.
TEST(ProgramFiles, AFullDiskLeavesTheSettingsAsTheyWere) {
    FullDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "a small filesystem can't be mounted here (not root)";
    QTemporaryDir runtime;
    const QString home = disk.path() + "/home";
    const QString settings = home + "/.config/MivoAudio/settings.json";
    QDir().mkpath(QFileInfo(settings).absolutePath());
    {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kSettings);
    }
    ASSERT_TRUE(disk.fill());

    {
        ProgramRun program(home, runtime.path());
        ASSERT_TRUE(program.process().waitForStarted(5000));
        // The first thing it stores (the former application's settings taken over) fails.
        ASSERT_TRUE(program.waitFor([&] { return program.output().contains("The settings couldn't be saved"); }))
            << program.output().toStdString();
        EXPECT_TRUE(program.quit()) << program.output().toStdString();
    }
    EXPECT_EQ(readFile(settings), kSettings);
    EXPECT_EQ(QDir(QFileInfo(settings).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"settings.json"});

    // With room again the next start reads it whole and stores its flag beside the voices.
    disk.makeRoom();
    {
        ProgramRun program(home, runtime.path());
        ASSERT_TRUE(program.process().waitForStarted(5000));
        ASSERT_TRUE(program.waitFor([&] { return readFile(settings).contains("migratedFromMivoVoiceChanger"); }))
            << program.output().toStdString();
        EXPECT_TRUE(program.quit()) << program.output().toStdString();
    }
    const QByteArray after = readFile(settings);
    EXPECT_TRUE(after.contains("W3siYm9ke")) << after.constData();
    EXPECT_TRUE(after.contains("callMode"));
    EXPECT_EQ(QDir(QFileInfo(settings).absolutePath()).entryList({"settings.json.corrupt-*"}), QStringList{});
}

}  // namespace
