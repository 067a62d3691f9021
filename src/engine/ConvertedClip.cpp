/*
 * Deletes a converted clip only when its path passes the name and folder checks.
 */
#include "ConvertedClip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ConvertedClip {

bool isTemporary(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return false;
    const QFileInfo info(path);
    if (!info.fileName().startsWith(QLatin1String(kPrefix))) return false;
    if (info.isDir()) return false;
    // Both folders are resolved, so a symlinked temporary folder still matches; one that doesn't
    // exist resolves to nothing and is refused.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString temporary = QFileInfo(QDir::tempPath()).canonicalFilePath();
    return !folder.isEmpty() && folder == temporary;
}

void remove(const QString& path) {
    if (isTemporary(path)) QFile::remove(path);
}

}  // namespace ConvertedClip
