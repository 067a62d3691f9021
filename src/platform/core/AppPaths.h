#pragma once

#include <QString>

// Where the program keeps its files. The settings live in the XDG config folder
// (~/.config/MivoAudio), the support files in the XDG data folder (~/.local/share/MivoAudio).
// Tests may point the config root somewhere else.
class AppPaths {
public:
    static QString configRoot();                 // ~/.config, or the override
    static QString configFolder(const QString& domain);  // configRoot()/domain
    static QString supportDirectory();           // ~/.local/share/MivoAudio
    static void setConfigRootOverride(const QString& path);  // empty = no override
};
