/*
 * Runs a block and reports an audio graph exception as false with an optional error; an empty
 * block counts as success, and the exception's text is copied before it goes away.
 */
#include "ExceptionCatcher.h"

#include "platform/audio/AudioEngineException.h"

bool ExceptionCatcher::perform(const std::function<void()>& block, PlatformError* error) {
    try {
        if (block) block();
        return true;
    } catch (const AudioEngineException& exception) {
        if (error) {
            const QString name = QString::fromStdString(exception.name);
            const QString reason = QString::fromStdString(exception.reason);
            *error = PlatformError(name, 0, reason.isEmpty() ? name : reason);
        }
        return false;
    }
}
