#pragma once

#include "engine/VoiceEngineError.h"
#include "platform/hal/IOUnit.h"

#include <QString>

#include <memory>

// Setup helpers of the I/O units. The status form of failed steps: "Couldn't " + step + " (error " + status + ").".
namespace UnitStatus {

inline QString message(hal::OSStatus status, const QString& step) {
    return QStringLiteral("Couldn't %1 (error %2).").arg(step).arg(status);
}

// Throws VoiceEngineError for a non-zero status; does nothing for 0.
inline void check(hal::OSStatus status, const QString& step) {
    if (status != 0) throw VoiceEngineError(message(status, step));
}

// Stops, uninitialises and disposes of a unit; nothing when there is none.
inline void dispose(std::unique_ptr<hal::IOUnit>& unit) {
    if (!unit) return;
    unit->stop();
    unit->uninitialize();
    unit.reset();
}

}  // namespace UnitStatus
