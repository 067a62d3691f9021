#pragma once

#include "devices/ExceptionCatcher.h"
#include "VoiceEngineError.h"
#include "platform/audio/AudioEngineException.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/LocalizedError.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Runs `body` so that a failure the audio graph raises inside it becomes a thrown
// PlatformError (domain = its name, code 0, description = its reason, else its name). The
// body's own errors are thrown unchanged; its value is returned. A body that produced no
// outcome gives VoiceEngineError "The audio engine stopped unexpectedly.".
template <typename Body>
auto guardedAudio(Body&& body) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    std::optional<std::variant<Value, std::exception_ptr>> outcome;
    PlatformError error(QString(), 0, QString());
    const bool returned = ExceptionCatcher::perform(
        [&] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    body();
                    outcome.emplace(std::in_place_index<0>, std::monostate{});
                } else {
                    outcome.emplace(std::in_place_index<0>, body());
                }
            } catch (const AudioEngineException&) {
                throw;  // for the catcher
            } catch (...) {
                outcome.emplace(std::in_place_index<1>, std::current_exception());
            }
        },
        &error);
    if (!returned) throw error;
    if (!outcome) throw VoiceEngineError(QStringLiteral("The audio engine stopped unexpectedly."));
    if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
    if constexpr (!std::is_void_v<Result>) return std::move(std::get<0>(*outcome));
}

// The user-facing text of a caught failure: a localised error's description, else what the
// exception says.
inline QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("The operation couldn't be completed.");
    }
}

// Stops a rendering engine that is being given up; a failure to stop changes nothing then.
inline void stopQuietly(RenderEngine& engine) {
    try {
        guardedAudio([&] { engine.stop(); });
    } catch (...) {
    }
}
