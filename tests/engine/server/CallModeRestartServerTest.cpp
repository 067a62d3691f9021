// Call mode through a restart of a real PulseAudio daemon of the test's own. Like a desktop's
// session manager, the daemon comes back with the input it had stored, the virtual mic: the
// engine must put the microphone from before back once the server is there again.
#include "PulseDaemon.h"
#include "TestHome.h"
#include "devices/server/SoundServer.h"
#include "engine/VoiceEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QString kScript =
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
    "sink_properties=\"device.description='Test Speakers'\"\n"
    "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 "
    "sink_properties=\"device.description='Test Microphone'\"\n"
    "load-module module-remap-source source_name=mic master=mic_feed.monitor rate=48000 channels=1 "
    "source_properties=\"device.description='Test Microphone' device.form_factor=microphone\"\n"
    "load-module module-null-sink sink_name=mivoaudio_mic rate=48000 channels=2 "
    "sink_properties=\"device.description='MivoAudio Mic'\"\n"
    "load-module module-remap-source source_name=mivoaudio_mic_source master=mivoaudio_mic.monitor rate=48000 "
    "channels=2 source_properties=\"device.description='MivoAudio Mic'\"\n"
    "set-default-sink speakers\n"
    // The input a session manager stored while call mode ran, applied again at every start.
    "set-default-source mivoaudio_mic_source\n";

QString defaultSource(const PulseDaemon& daemon) {
    for (const QString& line : daemon.pactl({"info"}).split('\n'))
        if (line.startsWith("Default Source: ")) return line.mid(16).trimmed();
    return {};
}

UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

TEST(CallModeServerRestart, TheMicrophoneFromBeforeComesBackAndCallModeStaysOn) {
    ASSERT_FALSE(QStandardPaths::findExecutable("pulseaudio").isEmpty()) << "pulseaudio is not installed";
    TestHome::resetDefaults();
    QTemporaryDir tmp(QDir::tempPath() + "/mivo-cmr-XXXXXX");
    ASSERT_TRUE(tmp.isValid());
    PulseDaemon daemon(tmp.path(), kScript);
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
    daemon.pactl({"set-default-source", "mic"});

    auto hw = std::make_shared<hal::PulseAudioHardware>(daemon.address().toStdString());
    ASSERT_TRUE(hw->isConnected());
    hal::AudioHardware::setShared(hw);
    MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
    defaults().setBool("callMode", true);
    defaults().setBool("hearMyself", false);
    {
        VoiceEngine engine;
        engine.toggleLive();
        ASSERT_TRUE(SoundServer::waitFor([&] { return engine.liveOutEngine() != nullptr || !engine.isLive(); }));
        ASSERT_TRUE(engine.liveIsCall()) << engine.errorMessage().value_or("").toStdString();
        EXPECT_EQ(defaultSource(daemon), "mivoaudio_mic_source");
        EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("mic_feed"));

        daemon.stop();
        ASSERT_TRUE(SoundServer::waitFor([&] { return !engine.isLive(); }, 10000)) << "Live noticed nothing";
        EXPECT_EQ(engine.errorMessage(), VoiceEngine::kNoSoundServerMessage);
        EXPECT_EQ(defaults().string("micBeforeCallMode"), QString("mic_feed"))
            << "the input could not be put back, so the key stays";
        // Talk Live while the server is away says why it cannot start.
        engine.setErrorMessage(std::nullopt);
        engine.toggleLive();
        EXPECT_FALSE(engine.isLive());
        EXPECT_EQ(engine.errorMessage(), VoiceEngine::kNoSoundServerMessage);

        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
        EXPECT_TRUE(SoundServer::waitFor([&] { return defaultSource(daemon) == "mic"; }, 10000))
            << "the system input is still " << defaultSource(daemon).toStdString();
        EXPECT_TRUE(SoundServer::waitFor([&] { return !defaults().contains("micBeforeCallMode"); }, 2000));
        EXPECT_TRUE(engine.callMode());
        EXPECT_EQ(defaults().boolValue("callMode"), true) << "a server restart is no choice of the user";

        // Talk Live runs in call mode again, and its end puts the microphone back once more.
        engine.setErrorMessage(std::nullopt);
        engine.toggleLive();
        ASSERT_TRUE(SoundServer::waitFor([&] { return engine.liveOutEngine() != nullptr || !engine.isLive(); }));
        EXPECT_TRUE(engine.liveIsCall()) << engine.errorMessage().value_or("").toStdString();
        EXPECT_EQ(defaultSource(daemon), "mivoaudio_mic_source");
        engine.toggleLive();
        EXPECT_EQ(defaultSource(daemon), "mic");
    }
    MicPermission::setShared(nullptr);
    hal::AudioHardware::setShared(nullptr);
    TestHome::resetDefaults();
}
