#pragma once

#include "FileRevealer.h"

#include <QDBusConnection>

#include <functional>

// Reveals a file through the session bus's file manager (org.freedesktop.FileManager1
// ShowItems, asked asynchronously); when there is no session bus or the call fails, the
// file's folder is opened instead (by default with the desktop's URL handler). When that
// cannot be opened either, the file was not shown.
class DesktopFileRevealer : public FileRevealer {
public:
    // Opens a folder; false when nothing could open it.
    using FolderOpener = std::function<bool(const QString& folder)>;

    DesktopFileRevealer();
    DesktopFileRevealer(QDBusConnection bus, FolderOpener openFolder);

    void reveal(const QString& path) override;
    void reveal(const QString& path, std::function<void()> notShown) override;

private:
    QDBusConnection bus_;
    FolderOpener openFolder_;
};
