#pragma once

#include "engine/VoiceEngineError.h"

#include <QString>

// The message of the VoiceEngineError that `f` throws, or an empty text when it throws none.
template <class F>
QString messageOf(F&& f) {
    try {
        f();
    } catch (const VoiceEngineError& e) {
        return e.localizedDescription();
    }
    return {};
}
