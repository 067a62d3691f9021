#pragma once

#include "FileRevealer.h"

#include <QDBusConnection>

#include <functional>

// Reveals a file through the session bus's file manager (org.freedesktop.FileManager1
// ShowItems, asked asynchronously); when there is no session bus or the call fails, the
// file's folder is opened instead (by default with the desktop's URL handler).
class DesktopFileRevealer : public FileRevealer {
public:
    using FolderOpener = std::function<void(const QString& folder)>;

    DesktopFileRevealer();
    DesktopFileRevealer(QDBusConnection bus, FolderOpener openFolder);

    void reveal(const QString& path) override;

private:
    QDBusConnection bus_;
    FolderOpener openFolder_;
};
