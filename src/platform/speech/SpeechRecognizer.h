#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// On-device speech recognition of recorded files. `SpeechRecognition` is the service
// (authorisation, recognisers per locale); `SpeechRecognizer` recognises files for one
// locale. The production service is PocketSphinx with its US English model; tests use
// SimulatedSpeech. Recognised text is lower case without punctuation on PocketSphinx.

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

// A request to recognise one audio file.
struct SpeechURLRecognitionRequest {
    QString url;  // absolute path of the audio file
    bool requiresOnDeviceRecognition = false;
    bool shouldReportPartialResults = true;
    bool addsPunctuation = false;
};

struct SpeechRecognitionResult {
    bool isFinal = false;
    QString formattedString;  // of the best transcription
};

// Called once or more per task, on a thread of the recogniser's choosing, with a result, an
// error description, or both.
using SpeechResultHandler =
    std::function<void(const std::optional<SpeechRecognitionResult>& result, const std::optional<QString>& error)>;

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Whether recognition can run right now (for PocketSphinx: its model files are there).
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // Starts recognising the request's file and returns at once. The task holds what it
    // needs, so the recogniser may be destroyed before the handler has been called.
    virtual void recognitionTask(const SpeechURLRecognitionRequest& request, SpeechResultHandler handler) = 0;
};

class SpeechRecognition {
public:
    virtual ~SpeechRecognition() = default;
    virtual SpeechAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user (once) and calls back once, on any thread, with the new status.
    virtual void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> handler) = 0;
    // A recogniser for a locale such as "en-US"; none when the locale has no model.
    virtual std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& locale) = 0;

    // The program's recogniser service (PocketSphinx).
    static SpeechRecognition& system();
};
