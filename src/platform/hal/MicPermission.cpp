/*
 * Creates the process-wide permission object on first use and guards its replacement with a mutex.
 * Setting null makes the next shared() call build the default again.
 */
#include "MicPermission.h"

#include "SoundServerMicPermission.h"

#include <mutex>

namespace {
std::mutex sharedLock;
std::shared_ptr<MicPermission> sharedPermission;
}  // namespace

std::shared_ptr<MicPermission> MicPermission::shared() {
    std::lock_guard<std::mutex> hold(sharedLock);
    if (!sharedPermission) sharedPermission = std::make_shared<SoundServerMicPermission>();
    return sharedPermission;
}

void MicPermission::setShared(std::shared_ptr<MicPermission> permission) {
    std::lock_guard<std::mutex> hold(sharedLock);
    sharedPermission = std::move(permission);
}
