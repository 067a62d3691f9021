// Call mode through a restart of a real sound server of the test's own, one that comes back
// with the input it had stored, the virtual mic, as a desktop's session manager does: the
// engine must put the microphone from before back once the server is there again. The run's
// PipeWire pass (MIVO_SOUND_SERVER=pipewire) restarts pipewire, wireplumber and
// pipewire-pulse, where WirePlumber itself stores and re-applies the input; otherwise a
// PulseAudio daemon re-applies it from its startup script.
#include "PipeWireServer.h"
#include "PulseDaemon.h"
#include "TestHome.h"
#include "devices/server/SoundServer.h"
#include "engine/VoiceEngine.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QString kCableSource = "mivoaudio_mic_source";

// A server that can go away and come back with what it stored, and the names of its
// microphone.
class RestartingServer {
public:
    virtual ~RestartingServer() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Starts the server again after stop().
    virtual bool comeBack() = 0;
    virtual QString address() const = 0;
    virtual QString pactl(const QStringList& arguments) const = 0;
    virtual QString log() const = 0;
    // Whether the server's next start makes `source` the default input again.
    virtual bool bringsBack(const QString& source) const = 0;

    QString mic;     // the microphone's source
    QString micUid;  // and its uid in the program
};

class PulseAudioServer : public RestartingServer {
public:
    explicit PulseAudioServer(const QString& folder) : daemon_(folder, script()) {
        mic = "mic";
        micUid = "mic_feed";
    }
    bool start() override {
        if (!daemon_.start()) return false;
        daemon_.pactl({"set-default-source", mic});
        return true;
    }
    void stop() override { daemon_.stop(); }
    bool comeBack() override { return daemon_.start(); }
    QString address() const override { return daemon_.address(); }
    QString pactl(const QStringList& arguments) const override { return daemon_.pactl(arguments); }
    QString log() const override { return daemon_.log(); }
    bool bringsBack(const QString& source) const override { return source == kCableSource; }

private:
    static QString script() {
        return "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
               "sink_properties=\"device.description='Test Speakers'\"\n"
               "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 "
               "sink_properties=\"device.description='Test Microphone'\"\n"
               "load-module module-remap-source source_name=mic master=mic_feed.monitor rate=48000 channels=1 "
               "source_properties=\"device.description='Test Microphone' device.form_factor=microphone\"\n"
               "load-module module-null-sink sink_name=mivoaudio_mic rate=48000 channels=2 "
               "sink_properties=\"device.description='MivoAudio Mic'\"\n"
               "load-module module-remap-source source_name=mivoaudio_mic_source master=mivoaudio_mic.monitor "
               "rate=48000 channels=2 source_properties=\"device.description='MivoAudio Mic'\"\n"
               "set-default-sink speakers\n"
               // The input a session manager stored while call mode ran, applied again at every start.
               "set-default-source mivoaudio_mic_source\n";
    }
    PulseDaemon daemon_;
};

class WirePlumberServer : public RestartingServer {
public:
    explicit WirePlumberServer(const QString& folder) : server_(folder) {
        mic = "mivo_test_mic";
        micUid = "mivo_test_mic_feed";
    }
    bool start() override { return server_.start(); }
    void stop() override { server_.stop(); }
    bool comeBack() override { return server_.restart(); }
    QString address() const override { return server_.address(); }
    QString pactl(const QStringList& arguments) const override { return server_.pactl(arguments); }
    QString log() const override { return server_.log(); }
    bool bringsBack(const QString& source) const override { return server_.storedDefaultSource() == source; }

private:
    PipeWireServer server_;
};

QString defaultSource(const RestartingServer& server) {
    for (const QString& line : server.pactl({"info"}).split('\n'))
        if (line.startsWith("Default Source: ")) return line.mid(16).trimmed();
    return {};
}

UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

TEST(CallModeServerRestart, TheMicrophoneFromBeforeComesBackAndCallModeStaysOn) {
    const bool pipeWire = qEnvironmentVariable("MIVO_SOUND_SERVER") == "pipewire";
    const QStringList programs = pipeWire ? QStringList{"pipewire", "wireplumber", "pipewire-pulse"} : QStringList{"pulseaudio"};
    for (const QString& program : programs)
        ASSERT_FALSE(QStandardPaths::findExecutable(program).isEmpty()) << program.toStdString() << " is not installed";
    TestHome::resetDefaults();
    QTemporaryDir tmp(QDir::tempPath() + "/mivo-cmr-XXXXXX");
    ASSERT_TRUE(tmp.isValid());
    std::unique_ptr<RestartingServer> server;
    if (pipeWire) server = std::make_unique<WirePlumberServer>(tmp.path());
    else server = std::make_unique<PulseAudioServer>(tmp.path());
    ASSERT_TRUE(server->start()) << server->log().toStdString();
    ASSERT_EQ(defaultSource(*server), server->mic);

    auto hw = std::make_shared<hal::PulseAudioHardware>(server->address().toStdString());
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
        EXPECT_EQ(defaultSource(*server), kCableSource);
        EXPECT_EQ(defaults().string("micBeforeCallMode"), server->micUid);
        ASSERT_TRUE(SoundServer::waitFor([&] { return server->bringsBack(kCableSource); }))
            << "the server did not store the virtual mic as its input";

        server->stop();
        ASSERT_TRUE(SoundServer::waitFor([&] { return !engine.isLive(); }, 10000)) << "Live noticed nothing";
        EXPECT_EQ(engine.errorMessage(), VoiceEngine::kNoSoundServerMessage);
        EXPECT_EQ(defaults().string("micBeforeCallMode"), server->micUid)
            << "the input could not be put back, so the key stays";
        // Talk Live while the server is away says why it cannot start.
        engine.setErrorMessage(std::nullopt);
        engine.toggleLive();
        EXPECT_FALSE(engine.isLive());
        EXPECT_EQ(engine.errorMessage(), VoiceEngine::kNoSoundServerMessage);

        ASSERT_TRUE(server->comeBack()) << server->log().toStdString();
        // The key may go only once the input really is the microphone again.
        bool keyGoneTooSoon = false;
        QString input;
        const bool restored = SoundServer::waitFor(
            [&] {
                const bool keyGone = !defaults().contains("micBeforeCallMode");
                input = defaultSource(*server);
                if (keyGone && input != server->mic) keyGoneTooSoon = true;
                return keyGone && input == server->mic;
            },
            10000);
        EXPECT_TRUE(restored) << "the system input is still " << input.toStdString() << ", the key is "
                              << (defaults().contains("micBeforeCallMode") ? "kept" : "gone");
        EXPECT_FALSE(keyGoneTooSoon) << "the key went while the input was not the microphone";
        // Once WirePlumber has stored the microphone, nothing puts the virtual mic back later
        // (the PulseAudio daemon here stores nothing).
        EXPECT_TRUE(SoundServer::waitFor([&] { return server->bringsBack(server->mic) || !pipeWire; }))
            << "the server did not take up the microphone as its input";
        EXPECT_EQ(defaultSource(*server), server->mic);
        EXPECT_FALSE(defaults().contains("micBeforeCallMode"));
        EXPECT_TRUE(engine.callMode());
        EXPECT_EQ(defaults().boolValue("callMode"), true) << "a server restart is no choice of the user";

        // Talk Live runs in call mode again, and its end puts the microphone back once more.
        engine.setErrorMessage(std::nullopt);
        engine.toggleLive();
        ASSERT_TRUE(SoundServer::waitFor([&] { return engine.liveOutEngine() != nullptr || !engine.isLive(); }));
        EXPECT_TRUE(engine.liveIsCall()) << engine.errorMessage().value_or("").toStdString();
        EXPECT_EQ(defaultSource(*server), kCableSource);
        engine.toggleLive();
        EXPECT_EQ(defaultSource(*server), server->mic);
    }
    MicPermission::setShared(nullptr);
    hal::AudioHardware::setShared(nullptr);
    TestHome::resetDefaults();
}
