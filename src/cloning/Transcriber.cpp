#include "Transcriber.h"

#include "platform/speech/SpeechRecognizer.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <atomic>
#include <memory>

namespace {

// One answer handed from any thread to the waiting caller: the first call wins, later
// calls do nothing, so the caller is resumed exactly once.
template <class T>
class OneAnswer {
public:
    OneAnswer() { promise_.start(); }
    QFuture<T> future() { return promise_.future(); }
    void give(T value) {
        if (given_.exchange(true)) return;
        promise_.addResult(std::move(value));
        promise_.finish();
    }

private:
    std::atomic<bool> given_{false};
    QPromise<T> promise_;
};

QCoro::Task<bool> authorized(SpeechRecognition& speech) {
    switch (speech.authorizationStatus()) {
    case SpeechAuthorizationStatus::authorized: co_return true;
    case SpeechAuthorizationStatus::denied:
    case SpeechAuthorizationStatus::restricted: co_return false;
    case SpeechAuthorizationStatus::notDetermined: break;
    }
    auto answer = std::make_shared<OneAnswer<SpeechAuthorizationStatus>>();
    QFuture<SpeechAuthorizationStatus> future = answer->future();
    speech.requestAuthorization([answer](SpeechAuthorizationStatus status) { answer->give(status); });
    co_await future;
    co_return future.result() == SpeechAuthorizationStatus::authorized;
}

}  // namespace

namespace Transcriber {

QCoro::Task<std::optional<QString>> transcribe(QString path) {
    co_return co_await transcribe(std::move(path), SpeechRecognition::system());
}

QCoro::Task<std::optional<QString>> transcribe(QString path, SpeechRecognition& speech) {
    if (!co_await authorized(speech)) co_return std::nullopt;

    std::unique_ptr<SpeechRecognizer> recognizer = speech.makeRecognizer("en-US");
    if (!recognizer) co_return std::nullopt;
    // Recognition must stay on this computer: no recogniser that may send the audio away.
    if (!recognizer->isAvailable() || !recognizer->supportsOnDeviceRecognition()) co_return std::nullopt;

    SpeechURLRecognitionRequest request;
    request.url = path;
    request.requiresOnDeviceRecognition = true;
    request.shouldReportPartialResults = false;
    request.addsPunctuation = true;

    auto answer = std::make_shared<OneAnswer<std::optional<QString>>>();
    QFuture<std::optional<QString>> future = answer->future();
    recognizer->recognitionTask(request, [answer](const std::optional<SpeechRecognitionResult>& result,
                                                  const std::optional<QString>& error) {
        if (result && result->isFinal) {
            const QString text = result->formattedString.trimmed();
            answer->give(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        } else if (error) {
            answer->give(std::nullopt);
        }
    });
    co_await future;
    // The recogniser and the request stay alive up to here, until the answer is in.
    co_return future.result();
}

}  // namespace Transcriber
