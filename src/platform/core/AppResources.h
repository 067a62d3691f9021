#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The program's resources (the worker script, the virtual-microphone bundle): looked up by name
// and extension in the installed data folder (<prefix>/share/mivoaudio, next to the program's
// bin folder), then in the resources/ folder of the source tree the program was built from.
// Callable from any thread; nothing is cached, so a resource that goes missing is seen at once.
class AppResources {
public:
    // The absolute path of the file or folder `name`.`extension`, or none when no search folder
    // holds it.
    static std::optional<QString> path(const QString& name, const QString& extension);
    static QStringList searchFolders();
    // Tests: search only these folders (none: the default folders again).
    static void setSearchFoldersOverride(std::optional<QStringList> folders);
};
