/*
 * Plays a 440 Hz sine through a RenderEngine into a null sink on the private sound server, records
 * that sink's monitor with pacat and compares the level with the one sent. It then unloads the
 * sink under the running engine and waits for the configuration change. The fixture installs the
 * output driver once the base has connected, and takes the factory out again before the base drops
 * the shared hardware.
 */
#include "SoundServer.h"

#include "devices/AudioDeviceList.h"
#include "devices/DeviceOutputDriver.h"
#include "engine/GuardedAudio.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"


#include <cmath>

class RenderEngineOutputTest : public SoundServer {
protected:
    void SetUp() override {
        SoundServer::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to
        // be checked here before the driver goes in.
        if (IsSkipped() || HasFatalFailure()) return;
        DeviceOutputDriver::install();
    }
    void TearDown() override {
        RenderEngine::setOutputDriverFactory({});
        SoundServer::TearDown();
    }
};

TEST_F(RenderEngineOutputTest, APlaybackEnginePlaysToTheChosenSinkAndHearsItGo) {
    const QString module = loadSink("mivo_test_player", {"rate=44100", "sink_properties=device.description=Player"});
    ASSERT_TRUE(waitFor([&] { return idOf("mivo_test_player").has_value(); }));
    const auto device = *idOf("mivo_test_player");

    // The source runs at 48000 Hz and the sink at 44100, so the signal has to change rate on its
    // way.
    const AudioFormat format = AudioFormat::standard(48000, 2);
    RenderEngine engine;
    // Shared with the render callback, so the sine continues without a jump from one block to the
    // next.
    auto phase = std::make_shared<double>(0);
    auto source = std::make_shared<SourceNode>(format, [phase](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                                AudioBufferList* out) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float v = 0.5f * static_cast<float>(std::sin(*phase));
            *phase += 2 * M_PI * 440 / 48000;
            for (std::uint32_t c = 0; c < out->numberBuffers; ++c) (*out)[c].data[f] = v;
        }
        return 0;
    });
    engine.attach(source);
    engine.connect(*source, engine.mainMixerNode(), format);
    AudioDeviceList::use(device, engine.outputNode());
    int changes = 0;
    engine.addConfigurationChangeObserver([&] { ++changes; });
    guardedAudio([&] { engine.start(); });
    EXPECT_EQ(engine.outputNode().outputFormat(0).sampleRate(), 44100) << "renders at the device's rate";

    QProcess rec;
    // Both channels as the sink has them: servers mix stereo down to one channel at
    // different levels (PulseAudio averages, PipeWire adds at -3 dB). The left one counts.
    rec.start("pacat", {"--record", "--device=mivo_test_player.monitor", "--raw", "--format=float32le",
                        "--channels=2", "--rate=44100", "--latency-msec=10"});
    ASSERT_TRUE(rec.waitForStarted());
    QByteArray bytes;
    waitFor([&] {
        bytes += rec.readAllStandardOutput();
        // Half a second of sound: 44100 frames of 8 bytes (two floats), halved, is 176400 bytes. A
        // timeout isn't checked here; the assertion on n catches a recording that is too short.
        return bytes.size() > 44100 * 8 / 2;
    });
    rec.terminate();
    rec.waitForFinished(5000);
    const auto* x = reinterpret_cast<const float*>(bytes.constData());
    const std::size_t n = static_cast<std::size_t>(bytes.size()) / (2 * sizeof(float));
    double sum = 0;
    // Only the second half counts, which leaves out silence or a ramp at the start. A sine of peak
    // 0.5 has an RMS of about 0.354.
    for (std::size_t i = n / 2; i < n; ++i) sum += double(x[2 * i]) * x[2 * i];
    ASSERT_GT(n, 4410u);
    EXPECT_NEAR(std::sqrt(sum / double(n - n / 2)), 0.5 / std::sqrt(2.0), 0.05) << "the sine reached the sink";

    unload(module);
    EXPECT_TRUE(waitFor([&] { return changes == 1; })) << "no configuration change when the device went";
    engine.stop();
}
