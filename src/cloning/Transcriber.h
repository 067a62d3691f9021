#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class SpeechRecognition;

// Turns one recorded sample into text with on-device speech recognition (US English). The
// caller, on the main thread, is suspended while the file is recognised on another thread
// and resumed on the main thread. Every failure (no permission, no recogniser, a file that
// is not audio, nothing said) gives no text; nothing is thrown.
namespace Transcriber {

QCoro::Task<std::optional<QString>> transcribe(QString path);
// The same with another recogniser service (tests); `speech` must outlive the call.
QCoro::Task<std::optional<QString>> transcribe(QString path, SpeechRecognition& speech);

}  // namespace Transcriber
