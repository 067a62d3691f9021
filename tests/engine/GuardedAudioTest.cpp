/*
 * Exercises guardedAudio, which runs a callable and passes back what it returns, while an
 * AudioEngineException raised inside comes out as a PlatformError. The exception's name becomes
 * the error's domain; its reason, or the name when the reason is empty, becomes the description.
 * The other exception types thrown here come through with their own type and fields.
 */
#include "engine/GuardedAudio.h"
#include "platform/audio/EqualizerNode.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/RenderEngine.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(GuardedAudio, ReturnsTheBodysValue) {
    EXPECT_EQ(guardedAudio([] { return 42; }), 42);
    int calls = 0;
    guardedAudio([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(GuardedAudio, IncompatibleConnectBecomesAnErrorWithNameAndReason) {
    RenderEngine engine;
    auto mixer = std::make_shared<MixerNode>();
    auto eq = std::make_shared<EqualizerNode>(4);
    auto after = std::make_shared<MixerNode>();
    try {
        guardedAudio([&] {
            engine.attach(mixer);
            engine.attach(eq);
            engine.attach(after);
            // This first link fixes the equalizer's input side at 48000 Hz stereo, so the 44100 Hz
            // mono asked for on its output side is the mismatch that raises.
            engine.connect(*mixer, *eq, AudioFormat(48000, 2));
            engine.connect(*eq, *after, AudioFormat(44100, 1));
        });
        FAIL() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), QString::fromLatin1(AudioEngineException::kName));
        EXPECT_EQ(error.code(), 0);
        EXPECT_TRUE(error.localizedDescription().contains("equalizer")) << error.localizedDescription().toStdString();
    }
}

TEST(GuardedAudio, TooManyFramesOfflineBecomesAnError) {
    RenderEngine engine;
    const AudioFormat format(48000, 2);
    engine.enableManualRenderingMode(ManualRenderingMode::offline, format, 256);
    engine.mainMixerNode();
    engine.start();
    PcmBuffer buffer(format, 1024);
    // 257 is one frame over the maximum of 256 set above, while the buffer has room for 1024, so
    // it is the frame limit that fails and not the buffer's size.
    EXPECT_THROW(guardedAudio([&] { return engine.renderOffline(257, buffer); }), PlatformError);
}

TEST(GuardedAudio, ARaisedFailureWithoutReasonIsDescribedByItsName) {
    try {
        guardedAudio([]() -> int { throw AudioEngineException("SomeFailure", ""); });
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "SomeFailure");
        EXPECT_EQ(error.localizedDescription(), "SomeFailure");
    }
}

TEST(GuardedAudio, TheBodysOwnErrorsPassUnchanged) {
    EXPECT_THROW(guardedAudio([] { throw VoiceEngineError(QStringLiteral("Boom.")); }), VoiceEngineError);
    try {
        guardedAudio([] { throw PlatformError("Files", 7, "Gone."); });
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "Files");
        EXPECT_EQ(error.code(), 7);
    }
    EXPECT_THROW(guardedAudio([] { throw std::runtime_error("x"); }), std::runtime_error);
}
