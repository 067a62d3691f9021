#pragma once

#include <QString>

#include <functional>
#include <memory>

// Shows a file in the desktop's file manager, with the file selected where the file manager
// can do that. Revealing never blocks and never fails its caller: when nothing can show the
// file, nothing happens, or `notShown` is called (on the main thread, perhaps later), so the
// caller can say where the file is instead.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Main thread.
    virtual void reveal(const QString& path) = 0;
    // The same, telling when nothing could show the file. By default it is never told.
    virtual void reveal(const QString& path, std::function<void()> notShown) {
        (void)notShown;
        reveal(path);
    }

    // The revealer the program uses: a DesktopFileRevealer unless one was set.
    static std::shared_ptr<FileRevealer> shared();
    static void setShared(std::shared_ptr<FileRevealer> revealer);
};
