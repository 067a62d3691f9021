#include "PocketSphinxSpeech.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/FormatConverter.h"
#include "platform/core/LocalizedError.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#ifndef MIVO_POCKETSPHINX_MODELDIR
#define MIVO_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace {

constexpr double kDecoderRate = 16000;

struct ModelFiles {
    QString acoustic, languageModel, dictionary;

    explicit ModelFiles(const QString& folder)
        : acoustic(folder + "/en-us/en-us"),
          languageModel(folder + "/en-us/en-us.lm.bin"),
          dictionary(folder + "/en-us/cmudict-en-us.dict") {}

    bool present() const {
        return QFileInfo(acoustic).isDir() && QFileInfo(languageModel).isFile() &&
               QFileInfo(dictionary).isFile();
    }
};

// The file as 16-bit mono samples at the decoder's rate; throws the audio file's error.
std::vector<std::int16_t> decoderSamples(const QString& path) {
    AudioFile file(path);
    const AudioFormat from = file.processingFormat();
    const AudioFormat to(kDecoderRate, 1);
    constexpr std::uint32_t block = 8192;
    PcmBuffer in(from, block);
    FormatConverter converter(from, to, block);
    PcmBuffer out(to, converter.maxOutputFrames(block) + 64);

    std::vector<std::int16_t> samples;
    samples.reserve(std::size_t(std::max<std::int64_t>(0, file.length()) * kDecoderRate /
                                std::max(1.0, from.sampleRate())) + 1024);
    const auto append = [&](std::uint32_t frames) {
        const float* mono = out.channel(0);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float x = std::clamp(mono[i], -1.0f, 1.0f);
            samples.push_back(static_cast<std::int16_t>(std::lrint(x * 32767.0f)));
        }
    };
    for (;;) {
        file.read(in);
        if (in.frameLength() == 0) break;
        converter.convert(in, out);
        append(out.frameLength());
    }
    float* outChannels[] = {out.channel(0)};
    for (;;) {
        const std::uint32_t n = converter.flush(outChannels, out.frameCapacity());
        if (n == 0) break;
        append(n);
    }
    return samples;
}

// The one PocketSphinx decoder of the process, made on first use and used by one task at a
// time (the library's logging and model loading are not safe to run side by side).
class Decoder {
public:
    static Decoder& shared() {
        static Decoder decoder;
        return decoder;
    }

    // The hypothesis for the samples; an error text when the decoder fails.
    std::optional<QString> recognize(const ModelFiles& model, const std::vector<std::int16_t>& samples,
                                     QString& error) {
        QMutexLocker lock(&mutex_);
        if (!open(model, error)) return std::nullopt;
        if (ps_start_utt(ps_) < 0) {
            error = "The speech recogniser could not start.";
            return std::nullopt;
        }
        constexpr std::size_t chunk = 4096;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::size_t n = std::min(chunk, samples.size() - at);
            if (ps_process_raw(ps_, samples.data() + at, n, FALSE, FALSE) < 0) {
                ps_end_utt(ps_);
                error = "The speech recogniser could not process the audio.";
                return std::nullopt;
            }
        }
        ps_end_utt(ps_);
        std::int32_t score = 0;
        const char* hyp = ps_get_hyp(ps_, &score);
        return QString::fromUtf8(hyp ? hyp : "");
    }

    ~Decoder() {
        if (ps_) ps_free(ps_);
        if (config_) cmd_ln_free_r(config_);
    }

private:
    bool open(const ModelFiles& model, QString& error) {
        if (ps_ && model.acoustic == openedWith_) return true;
        if (ps_) ps_free(ps_);
        if (config_) cmd_ln_free_r(config_);
        ps_ = nullptr;
        config_ = nullptr;
        err_set_logfp(nullptr);
        const QByteArray hmm = QFile::encodeName(model.acoustic);
        const QByteArray lm = QFile::encodeName(model.languageModel);
        const QByteArray dict = QFile::encodeName(model.dictionary);
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                              "-dict", dict.constData(), "-samprate", "16000", nullptr);
        if (config_) ps_ = ps_init(config_);
        if (!ps_) {
            error = "The speech recogniser's English model could not be loaded.";
            return false;
        }
        openedWith_ = model.acoustic;
        return true;
    }

    QMutex mutex_;
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* ps_ = nullptr;
    QString openedWith_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(QString folder) : model_(folder) {}

    bool isAvailable() const override { return model_.present(); }
    bool supportsOnDeviceRecognition() const override { return true; }

    void recognitionTask(const SpeechURLRecognitionRequest& request, SpeechResultHandler handler) override {
        QThreadPool::globalInstance()->start([model = model_, path = request.url, handler = std::move(handler)] {
            std::vector<std::int16_t> samples;
            try {
                samples = decoderSamples(path);
            } catch (const LocalizedError& e) {
                handler(std::nullopt, e.localizedDescription());
                return;
            } catch (const std::exception& e) {
                handler(std::nullopt, QString::fromUtf8(e.what()));
                return;
            }
            QString error;
            const auto text = Decoder::shared().recognize(model, samples, error);
            if (!text) handler(std::nullopt, error);
            else handler(SpeechRecognitionResult{true, *text}, std::nullopt);
        });
    }

private:
    ModelFiles model_;
};

}  // namespace

PocketSphinxSpeech::PocketSphinxSpeech(QString modelFolder)
    : modelFolder_(modelFolder.isEmpty() ? installedModelFolder() : std::move(modelFolder)) {}

QString PocketSphinxSpeech::installedModelFolder() { return QString::fromUtf8(MIVO_POCKETSPHINX_MODELDIR); }

SpeechAuthorizationStatus PocketSphinxSpeech::authorizationStatus() const {
    return SpeechAuthorizationStatus::authorized;
}

void PocketSphinxSpeech::requestAuthorization(std::function<void(SpeechAuthorizationStatus)> handler) {
    handler(SpeechAuthorizationStatus::authorized);
}

std::unique_ptr<SpeechRecognizer> PocketSphinxSpeech::makeRecognizer(const QString& locale) {
    if (locale != "en-US") return nullptr;
    return std::make_unique<PocketSphinxRecognizer>(modelFolder_);
}
