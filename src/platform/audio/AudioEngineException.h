#pragma once

#include <exception>
#include <string>

// A failure the audio graph raises instead of returning (incompatible formats on connect,
// too many frames, a node used outside an engine, ...). guardedAudio turns it into a thrown
// error with `name` as the domain and `reason` (else `name`) as the description.
class AudioEngineException : public std::exception {
public:
    static constexpr const char* kName = "MivoAudio.RenderEngine";

    AudioEngineException(std::string name, std::string reason)
        : name(std::move(name)), reason(std::move(reason)) {}

    std::string name;
    std::string reason;  // empty when the failure has no reason

    const char* what() const noexcept override { return reason.empty() ? name.c_str() : reason.c_str(); }
};
