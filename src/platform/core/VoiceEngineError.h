#pragma once

#include "platform/core/LocalizedError.h"

#include <optional>

// An engine, device or virtual-microphone failure with one complete message for the user.
// Header only and in the core, so every layer below the engine (devices, cloning) can throw
// it without depending on the engine.
class VoiceEngineError : public LocalizedError {
public:
    explicit VoiceEngineError(std::optional<QString> message)
        : errorDescription(std::move(message)) {}

    std::optional<QString> errorDescription;

    QString localizedDescription() const override {
        return errorDescription.value_or(QStringLiteral("The operation couldn't be completed."));
    }
};
