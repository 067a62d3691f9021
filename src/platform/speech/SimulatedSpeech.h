#pragma once

#include "SpeechRecognizer.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <utility>

// An in-memory recogniser service for tests: the status, the user's answer to the prompt,
// whether a recogniser exists and what it supports are set by the test; every task calls
// its handler with the scripted calls in order, from a thread of its own.
class SimulatedSpeech : public SpeechRecognition {
public:
    struct Call {
        std::optional<SpeechRecognitionResult> result;
        std::optional<QString> error;
    };

    SpeechAuthorizationStatus status = SpeechAuthorizationStatus::authorized;
    SpeechAuthorizationStatus promptAnswer = SpeechAuthorizationStatus::authorized;
    bool hasRecognizer = true;
    bool available = true;
    bool onDevice = true;

    // The handler calls of each task.
    void setCalls(QList<Call> calls);

    int prompts() const { return prompts_; }
    QList<SpeechURLRecognitionRequest> requests() const;
    QStringList locales() const;

    SpeechAuthorizationStatus authorizationStatus() const override { return status; }
    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> handler) override;
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& locale) override;

private:
    friend class SimulatedRecognizer;
    mutable QMutex mutex_;
    QList<Call> calls_;
    QList<SpeechURLRecognitionRequest> requests_;
    QStringList locales_;
    std::atomic<int> prompts_{0};
};
