#include "PocketSphinxSpeech.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/FormatConverter.h"
#include "platform/core/LocalizedError.h"
#include "platform/core/PooledTask.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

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
constexpr double kSilencePad = 0.5;  // seconds
constexpr double kWarmUpSeconds = 6;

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

    // Half a second of silence before and after: the decoder measures the background on
    // it, so speech that starts or ends at once keeps its first and last words.
    const std::size_t pad = std::size_t(kSilencePad * kDecoderRate);
    std::vector<std::int16_t> samples(pad, 0);
    samples.reserve(2 * pad + std::size_t(std::max<std::int64_t>(0, file.length()) * kDecoderRate /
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
    if (samples.size() == pad) return {};  // nothing to hear
    samples.resize(samples.size() + pad, 0);
    return samples;
}

// Runs PocketSphinx on one recording at a time (the library's logging is process-wide),
// with a decoder of its own each time, so the text of a file never depends on the files
// recognised before it.
class Decoder {
public:
    static Decoder& shared() {
        static Decoder decoder;
        return decoder;
    }

    // The hypothesis for the samples; none with an error text when the decoder fails.
    std::optional<QString> recognize(const ModelFiles& model, const std::vector<std::int16_t>& samples,
                                     QString& error) {
        QMutexLocker lock(&mutex_);
        err_set_logfp(nullptr);
        const QByteArray hmm = QFile::encodeName(model.acoustic);
        const QByteArray lm = QFile::encodeName(model.languageModel);
        const QByteArray dict = QFile::encodeName(model.dictionary);
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                       "-dict", dict.constData(), "-samprate", "16000", nullptr);
        ps_decoder_t* ps = config ? ps_init(config) : nullptr;
        if (!ps) {
            if (config) cmd_ln_free_r(config);
            error = "The speech recogniser's English model could not be loaded.";
            return std::nullopt;
        }
        // A fresh decoder starts from the model's average channel, which voices far from it
        // (synthetic ones, odd microphones) miss for whole sentences. A first pass over the
        // start of the recording only adapts the decoder's channel estimate to it; the
        // second pass, over all of it, is the answer.
        const std::size_t warmUp = std::min(samples.size(), std::size_t(kWarmUpSeconds * kDecoderRate));
        std::optional<QString> text = decode(ps, samples.data(), warmUp, error);
        if (text) text = decode(ps, samples.data(), samples.size(), error);
        ps_free(ps);
        cmd_ln_free_r(config);
        return text;
    }

private:
    static std::optional<QString> decode(ps_decoder_t* ps, const std::int16_t* samples, std::size_t count,
                                         QString& error) {
        if (ps_start_utt(ps) < 0) {
            error = "The speech recogniser could not start.";
            return std::nullopt;
        }
        constexpr std::size_t chunk = 4096;
        for (std::size_t at = 0; at < count; at += chunk) {
            const std::size_t n = std::min(chunk, count - at);
            if (ps_process_raw(ps, samples + at, n, FALSE, FALSE) < 0) {
                ps_end_utt(ps);
                error = "The speech recogniser could not process the audio.";
                return std::nullopt;
            }
        }
        ps_end_utt(ps);
        std::int32_t score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        return QString::fromUtf8(hyp ? hyp : "");
    }

    QMutex mutex_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(QString folder) : model_(folder) {}

    bool isAvailable() const override { return model_.present(); }
    bool supportsOnDeviceRecognition() const override { return true; }

    void recognitionTask(const SpeechURLRecognitionRequest& request, SpeechResultHandler handler) override {
        PooledTask::start([model = model_, path = request.url, handler = std::move(handler)] {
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
