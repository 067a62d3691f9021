#pragma once

#include "MicPermission.h"

#include <optional>
#include <string>

// Microphone access as the sound server grants it: authorised unless the server refuses a
// record stream (or the connection itself) with an access error, then denied. A server that
// is absent or has no source refuses nothing, so it reads as authorised; opening the
// microphone then reports its own failure.
class SoundServerMicPermission : public MicPermission {
public:
    explicit SoundServerMicPermission(std::optional<std::string> server = std::nullopt)
        : server_(std::move(server)) {}

    Status authorizationStatus() override;
    // Never asks anyone: answers at once with the current status.
    void requestAccess(std::function<void(bool granted)> answer) override;

private:
    std::optional<std::string> server_;
};
