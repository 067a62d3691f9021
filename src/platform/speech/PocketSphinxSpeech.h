#pragma once

#include "SpeechRecognizer.h"

#include <QString>

// Speech recognition with PocketSphinx and the US English model of pocketsphinx-en-us. No
// prompt is needed (always authorised); only "en-US" has a recogniser, available while its
// model files are there. A task decodes the file (any audio file AudioFile reads), mixes it
// to mono and resamples it to 16 kHz, then recognises it on a pool thread; one decoder is
// shared, so tasks run one after another. The text is lower case, without punctuation.
class PocketSphinxSpeech : public SpeechRecognition {
public:
    // `modelFolder` holds en-us/en-us (acoustic model), en-us/en-us.lm.bin and
    // en-us/cmudict-en-us.dict; empty means the installed one.
    explicit PocketSphinxSpeech(QString modelFolder = {});

    SpeechAuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> handler) override;
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& locale) override;

    static QString installedModelFolder();

private:
    QString modelFolder_;
};
