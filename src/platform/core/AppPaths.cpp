/*
 * Composes the settings and support paths from Qt's standard locations without creating folders. A
 * process-wide override, unless empty, replaces the config root and leaves the support folder as
 * it is.
 */
#include "AppPaths.h"

#include <QDir>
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
