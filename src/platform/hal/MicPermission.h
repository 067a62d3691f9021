#pragma once

#include <functional>
#include <memory>

// Whether the program may record from the microphone. The process-wide instance asks the
// sound server (granted unless it refuses to record); tests install a scripted one.
class MicPermission {
public:
    enum class Status { notDetermined, restricted, denied, authorized };

    virtual ~MicPermission() = default;

    // The process-wide instance (the sound server's unless a test installed another).
    static std::shared_ptr<MicPermission> shared();
    static void setShared(std::shared_ptr<MicPermission> permission);

    virtual Status authorizationStatus() = 0;
    // Asks for access; `answer` runs once, on any thread, with whether access was granted.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
};
