#include "ClipConversion.h"

#include "ConvertedClip.h"
#include "VoiceEngine.h"
#include "cloning/VoiceCloner.h"
#include "platform/core/LocalizedError.h"
#include "platform/core/MainThread.h"

#include <QPointer>

#include <QCoro/QCoroTask>

namespace ClipConversion {

namespace {

const QString kNotAvailable = QStringLiteral("Voice cloning isn't available.");
const QString kOtherFile = QStringLiteral("The voice model answered with another file than the converted clip.");

Converter& override() {
    static Converter c;
    return c;
}

QCoro::Task<void> runConvert(QPointer<VoiceCloner> cloner, QString clip, CloneTarget target, Done done) {
    std::optional<QString> converted;
    QString error;
    try {
        converted = co_await cloner->convert(clip, target, false);
    } catch (const LocalizedError& e) {
        error = e.localizedDescription();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    done(converted, error);
}

}  // namespace

void setConverter(Converter converter) { override() = std::move(converter); }

void convert(VoiceEngine& engine, const QString& clip, const CloneTarget& target, Done done) {
    // The caller plays or exports the converted file and then deletes it, so only a file of
    // our own converted-clip form is accepted; anything else fails and is left alone.
    Done checked = [done = std::move(done)](std::optional<QString> converted, QString error) {
        if (converted && !ConvertedClip::isTemporary(*converted)) {
            done(std::nullopt, kOtherFile);
            return;
        }
        done(converted, error);
    };
    if (override()) {
        override()(engine, clip, target, std::move(checked));
        return;
    }
    VoiceCloner* cloner = engine.cloner();
    if (!cloner) {
        MainThread::post(&engine, [checked = std::move(checked)] { checked(std::nullopt, kNotAvailable); });
        return;
    }
    // The answer comes once: from the request, or, should the service go away before it
    // answers, as a failure then (so the engine is never left converting).
    auto pending = std::make_shared<Done>(std::move(checked));
    auto connection = std::make_shared<QMetaObject::Connection>();
    Done once = [pending, connection](std::optional<QString> converted, QString error) {
        QObject::disconnect(*connection);
        if (!*pending) {
            if (converted) ConvertedClip::remove(*converted);
            return;
        }
        const Done d = std::move(*pending);
        *pending = nullptr;
        d(converted, error);
    };
    *connection = QObject::connect(cloner, &QObject::destroyed, &engine,
                                   [once] { once(std::nullopt, kNotAvailable); });
    runConvert(QPointer<VoiceCloner>(cloner), clip, target, once);
}

}  // namespace ClipConversion
