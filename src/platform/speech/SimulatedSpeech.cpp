/*
 * Plays back a scripted list of handler calls and a scripted permission answer through pooled
 * tasks, and records the requests and locales it receives. Recognisers made here refer back to the
 * service, so it must outlive them, though not their running tasks. One mutex guards the script
 * and both records.
 */
#include "SimulatedSpeech.h"

#include "platform/core/PooledTask.h"

#include <QMutexLocker>

class SimulatedRecognizer : public SpeechRecognizer {
public:
    explicit SimulatedRecognizer(SimulatedSpeech& owner) : owner_(owner) {}

    bool isAvailable() const override { return owner_.available; }
    bool supportsOnDeviceRecognition() const override { return owner_.onDevice; }

    void recognitionTask(const SpeechURLRecognitionRequest& request, SpeechResultHandler handler) override {
        QList<SimulatedSpeech::Call> calls;
        {
            // The task gets its own copy of the script, so a later setCalls cannot change it, and
            // the handler runs without the mutex held. An empty script means the handler is not
            // called.
            QMutexLocker lock(&owner_.mutex_);
            owner_.requests_.append(request);
            calls = owner_.calls_;
        }
        PooledTask::start([calls, handler = std::move(handler)] {
            for (const auto& call : calls) handler(call.result, call.error);
        });
    }

private:
    SimulatedSpeech& owner_;
};

void SimulatedSpeech::setCalls(QList<Call> calls) {
    QMutexLocker lock(&mutex_);
    calls_ = std::move(calls);
}

QList<SpeechURLRecognitionRequest> SimulatedSpeech::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

QStringList SimulatedSpeech::locales() const {
    QMutexLocker lock(&mutex_);
    return locales_;
}

void SimulatedSpeech::requestAuthorization(std::function<void(SpeechAuthorizationStatus)> handler) {
    ++prompts_;
    // Set before the task starts, so the handler already finds the new status.
    status = promptAnswer;
    const auto answer = promptAnswer;
    PooledTask::start([handler = std::move(handler), answer] { handler(answer); });
}

std::unique_ptr<SpeechRecognizer> SimulatedSpeech::makeRecognizer(const QString& locale) {
    {
        // A locale is recorded even when no recogniser is returned for it.
        QMutexLocker lock(&mutex_);
        locales_.append(locale);
    }
    if (!hasRecognizer) return nullptr;
    return std::make_unique<SimulatedRecognizer>(*this);
}
