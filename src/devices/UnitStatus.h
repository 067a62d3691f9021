#pragma once

#include "platform/core/VoiceEngineError.h"
#include "platform/hal/AudioHardware.h"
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

// Makes a new unit of the hardware's I/O component. `missing` is the message when there is
// no component, `step` the step named when making the unit fails, `failed` the message when
// the component made nothing.
inline std::unique_ptr<hal::IOUnit> open(const QString& missing, const QString& step, const QString& failed) {
    hal::IOComponent* component = hal::AudioHardware::shared()->ioComponent();
    if (!component) throw VoiceEngineError(missing);
    std::unique_ptr<hal::IOUnit> unit;
    check(component->newInstance(unit), step);
    if (!unit) throw VoiceEngineError(failed);
    return unit;
}

// A setup step of a unit that is not yet handed over: on failure the unit is disposed of
// before the step's error is thrown, so nothing stays open.
inline void step(std::unique_ptr<hal::IOUnit>& unit, hal::OSStatus status, const char* what) {
    if (status == 0) return;
    dispose(unit);
    check(status, QString::fromLatin1(what));
}

}  // namespace UnitStatus
