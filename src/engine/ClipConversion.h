#pragma once

#include "cloning/CloneTarget.h"

#include <QString>

#include <functional>
#include <optional>

class VoiceEngine;

// Converting a whole clip into a cloned voice before it is played or exported: the cloning
// service's convert request. The answer comes later, on the main thread: the converted file,
// or none and the description of the failure.
namespace ClipConversion {

using Done = std::function<void(std::optional<QString> converted, QString error)>;
using Converter = std::function<void(VoiceEngine& engine, const QString& clip, const CloneTarget& target, Done done)>;

// Without a cloning service (the engine's cloner is gone) the conversion fails with "Voice
// cloning isn't available.".
void convert(VoiceEngine& engine, const QString& clip, const CloneTarget& target, Done done);

// Tests put a converter of their own in place of the service (none: the service again).
void setConverter(Converter converter);

}  // namespace ClipConversion
