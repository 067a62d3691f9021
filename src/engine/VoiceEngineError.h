#pragma once

// The engine's error type lives in the core so the layers below the engine can throw it; the
// engine's callers find it here too.
#include "platform/core/VoiceEngineError.h"
