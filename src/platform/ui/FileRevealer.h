#pragma once

#include <QString>

#include <memory>

// Shows a file in the desktop's file manager, with the file selected where the file manager
// can do that. Revealing never blocks and never fails its caller: when nothing can show the
// file, nothing happens.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Main thread.
    virtual void reveal(const QString& path) = 0;

    // The revealer the program uses: a DesktopFileRevealer unless one was set.
    static std::shared_ptr<FileRevealer> shared();
    static void setShared(std::shared_ptr<FileRevealer> revealer);
};
