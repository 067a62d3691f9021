/*
 * Holds the process-wide revealer behind a mutex and builds the desktop one when none is set.
 */
#include "FileRevealer.h"

#include "DesktopFileRevealer.h"

#include <mutex>

namespace {
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<FileRevealer>& sharedRevealer() {
    static std::shared_ptr<FileRevealer> r;
    return r;
}
}  // namespace

std::shared_ptr<FileRevealer> FileRevealer::shared() {
    std::lock_guard lock(sharedMutex());
    // Runs again after setShared(nullptr), so passing null brings back a fresh default.
    if (!sharedRevealer()) sharedRevealer() = std::make_shared<DesktopFileRevealer>();
    return sharedRevealer();
}

void FileRevealer::setShared(std::shared_ptr<FileRevealer> revealer) {
    std::lock_guard lock(sharedMutex());
    sharedRevealer() = std::move(revealer);
}

