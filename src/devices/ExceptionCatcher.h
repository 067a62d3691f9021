#pragma once

#include "platform/core/LocalizedError.h"

#include <functional>

// Runs a block and turns a failure raised by the audio graph (AudioEngineException) into a
// PlatformError: domain = the failure's name, code 0, description = its reason, else its
// name. Other exceptions pass through.
class ExceptionCatcher {
public:
    ExceptionCatcher() = delete;

    // True when the block returned normally (the error is left as it is), false after
    // catching a graph failure (then *error, when given, describes it).
    static bool perform(const std::function<void()>& block, PlatformError* error = nullptr);
};
