/*
 * Finds a resource by probing folders in order and returning the first entry that exists. The list
 * is rebuilt for each lookup unless an override is set. The override lives in a function-local
 * static behind its own mutex, which is released before the disk is touched.
 */
#include "AppResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {
std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}
std::optional<QStringList>& overrideFolders() {
    static std::optional<QStringList> folders;
    return folders;
}
}  // namespace

QStringList AppResources::searchFolders() {
    {
        std::lock_guard guard(overrideLock());
        if (overrideFolders()) return *overrideFolders();
    }
    QStringList folders;
    // applicationDirPath needs a live application object, so without one only the source tree's
    // folder is searched.
    if (QCoreApplication::instance())
        folders << QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/mivoaudio");
    folders << QStringLiteral(MIVO_SOURCE_RESOURCES);
    return folders;
}

std::optional<QString> AppResources::path(const QString& name, const QString& extension) {
    const QString entry = extension.isEmpty() ? name : name + '.' + extension;
    for (const QString& folder : searchFolders()) {
        const QFileInfo info(QDir(folder).filePath(entry));
        if (info.exists()) return info.absoluteFilePath();
    }
    return std::nullopt;
}

void AppResources::setSearchFoldersOverride(std::optional<QStringList> folders) {
    std::lock_guard guard(overrideLock());
    overrideFolders() = std::move(folders);
}
