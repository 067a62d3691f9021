/*
 * Checks which paths ConvertedClip::remove deletes, using real files in the temporary folder, in a
 * folder below it and in one under the home folder. Both the name and the folder decide: a
 * converted name elsewhere and another name in the temporary folder must both survive.
 */
#include "engine/ConvertedClip.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

namespace {

// Returns the path so that the case table can create its files while it is being built.
QString touch(const QString& path) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
    return path;
}

TEST(ConvertedClip, OnlyConvertedFilesDirectlyInTheTemporaryFolderAreDeleted) {
    const QString tmp = QDir::tempPath();
    // A fresh id keeps the names clear of files already in the shared temporary folder.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir elsewhere(QDir::homePath() + "/elsewhere-XXXXXX");
    QTemporaryDir below(tmp + "/below-XXXXXX");
    ASSERT_TRUE(elsewhere.isValid() && below.isValid());

    struct Case {
        const char* name;
        QString path;
        bool deleted;
    };
    const Case cases[] = {
        {"converted, in the temporary folder", touch(tmp + "/MivoAudio-converted-" + id + ".wav"), true},
        {"the same through a detour", touch(tmp + "/MivoAudio-converted-b" + id + ".wav"), true},
        {"a recording in the temporary folder", touch(tmp + "/MivoAudio-" + id + ".caf"), false},
        {"converted name outside the temporary folder", touch(elsewhere.filePath("MivoAudio-converted-" + id + ".wav")), false},
        {"converted name below the temporary folder", touch(below.filePath("MivoAudio-converted-" + id + ".wav")), false},
        {"the user's clip", touch(elsewhere.filePath("clip.wav")), false},
    };
    // the detour: a path that leaves the temporary folder and comes back to it
    const QString detour = below.path() + "/../MivoAudio-converted-b" + id + ".wav";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The detour case is recognised by its name, so renaming it would silently pass the direct
        // path instead.
        ConvertedClip::remove(QString(c.name).startsWith("the same") ? detour : c.path);
        EXPECT_EQ(QFile::exists(c.path), !c.deleted);
        // Clears away the files that were rightly kept.
        QFile::remove(c.path);
    }
    EXPECT_FALSE(ConvertedClip::isTemporary("MivoAudio-converted-x.wav")) << "a relative path";
    EXPECT_FALSE(ConvertedClip::isTemporary(QString()));
}

}  // namespace
