#include "ClipConversion.h"

#include "VoiceEngine.h"
#include "platform/core/MainThread.h"

namespace ClipConversion {

namespace {
Converter& override() {
    static Converter c;
    return c;
}
}  // namespace

void setConverter(Converter converter) { override() = std::move(converter); }

void convert(VoiceEngine& engine, const QString& clip, const CloneTarget& target, Done done) {
    if (override()) {
        override()(engine, clip, target, std::move(done));
        return;
    }
    // The cloning service's convert request goes here once the service can convert; until
    // then a conversion fails as it does without the service.
    MainThread::post(&engine, [done = std::move(done)] {
        done(std::nullopt, QStringLiteral("Voice cloning isn't available."));
    });
}

}  // namespace ClipConversion
