#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString& overrideRoot() {
    static QString root;
    return root;
}
}  // namespace

QString AppPaths::configRoot() {
    if (!overrideRoot().isEmpty()) return overrideRoot();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString AppPaths::configFolder(const QString& domain) {
    return QDir(configRoot()).filePath(domain);
}

QString AppPaths::supportDirectory() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath("MivoAudio");
}

void AppPaths::setConfigRootOverride(const QString& path) { overrideRoot() = path; }

QString AppPaths::resource(const QString& name) {
    QStringList roots;
    if (QCoreApplication::instance())
        roots << QDir(QCoreApplication::applicationDirPath()).filePath("../share/mivoaudio");
#ifdef MIVO_SOURCE_RESOURCES
    roots << QStringLiteral(MIVO_SOURCE_RESOURCES);
#endif
    for (const QString& root : roots) {
        const QString path = QDir::cleanPath(QDir(root).filePath(name));
        if (QFileInfo::exists(path)) return path;
    }
    return {};
}
