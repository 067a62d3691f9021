/*
 * Plays a constant signal through a RenderEngine into simulated devices and checks where the
 * output driver sends it, what it reports and how it fails. The fixture installs the driver on top
 * of the simulated hardware and makes the speakers the default output, with headphones at another
 * rate as the alternative. The tests then start an engine, move simulated time on with advance(),
 * change the devices and read back what each one received. Device changes reach the engine's
 * observers through pending events, so settle() has to run before the change counter is checked.
 */
#include "SimulatedSystem.h"

#include "devices/AudioDeviceList.h"
#include "devices/DeviceOutputDriver.h"
#include "engine/GuardedAudio.h"
#include "ErrorMessage.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"

namespace {

// An engine playing a constant 0.5 from a source through its main mixer.
struct PlayingEngine {
    // The signal is constant, so any late sample can be compared with 0.5, even after a rate
    // conversion.
    RenderEngine engine;
    std::shared_ptr<SourceNode> source;
    explicit PlayingEngine(const AudioFormat& format) {
        source = std::make_shared<SourceNode>(format, [](bool*, const AudioTimeStamp*, std::uint32_t frames,
                                                         AudioBufferList* out) {
            for (std::uint32_t c = 0; c < out->numberBuffers; ++c)
                for (std::uint32_t f = 0; f < frames; ++f) (*out)[c].data[f] = 0.5f;
            return 0;
        });
        engine.attach(source);
        engine.connect(*source, engine.mainMixerNode(), format);
    }
};

}  // namespace

class DeviceOutputDriverTest : public SimulatedSystem {
protected:
    // The base class goes first because it creates hw. The closing settle() delivers the events of
    // the device setup here, so that no test counts them as its own changes.
    void SetUp() override {
        SimulatedSystem::SetUp();
        DeviceOutputDriver::install();
        speakers = hw->addDevice(output("Speakers"));
        Spec p = output("Headphones");
        p.nominalSampleRate = 44100;
        phones = hw->addDevice(p);
        hw->setDefaultDevice(hal::Scope::output, speakers);
        settle();
    }
    // The factory is static state of RenderEngine and would outlast the test, so it is emptied
    // while the simulated hardware is still installed.
    void TearDown() override {
        RenderEngine::setOutputDriverFactory({});
        SimulatedSystem::TearDown();
    }
    std::uint32_t speakers = 0, phones = 0;
};

TEST_F(DeviceOutputDriverTest, PlaysToTheChosenDeviceAndReportsWhenItGoes) {
    PlayingEngine p(AudioFormat::standard(48000, 2));
    AudioDeviceList::use(phones, p.engine.outputNode());
    int changes = 0;
    p.engine.addConfigurationChangeObserver([&] { ++changes; });
    guardedAudio([&] { p.engine.start(); });
    // 4410 frames in blocks of 441 are ten blocks, or 0.1 s at the headphones' 44.1 kHz.
    hw->advance(4410, 441);
    const auto r = hw->rendered(phones);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].size(), 4410u);
    EXPECT_NEAR(r[0].back(), 0.5f, 1e-4) << "played at the device's own 44.1 kHz";
    EXPECT_TRUE(hw->rendered(speakers).empty());

    hw->setDefaultDevice(hal::Scope::output, phones);  // the chosen device does not follow the default
    settle();
    EXPECT_EQ(changes, 0);
    hw->removeDevice(phones);
    settle();
    EXPECT_EQ(changes, 1);
    p.engine.stop();
    EXPECT_EQ(hw->liveUnits(), 0);
}

TEST_F(DeviceOutputDriverTest, FollowsTheDefaultOutputAndReportsWhenItMoves) {
    PlayingEngine p(AudioFormat::standard(48000, 2));
    int changes = 0;
    p.engine.addConfigurationChangeObserver([&] { ++changes; });
    guardedAudio([&] { p.engine.start(); });
    hw->advance(960);
    EXPECT_EQ(hw->rendered(speakers).at(0).size(), 960u);
    hw->setDefaultDevice(hal::Scope::output, phones);
    settle();
    EXPECT_EQ(changes, 1);
    // The engine is stopped before the default moves back, so the counter has to stay at 1.
    p.engine.stop();
    hw->setDefaultDevice(hal::Scope::output, speakers);
    settle();
    EXPECT_EQ(changes, 1) << "a stopped engine hears nothing";
}

TEST_F(DeviceOutputDriverTest, StartFailuresAreThrownWithTheUnitMessages) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* message;
    } cases[] = {
        {"no default output", [&] { hw->setDefaultDevice(hal::Scope::output, 0); }, "No output device is available."},
        {"unit fails to start", [&] { hw->failStep("start", 4); }, "Couldn't start the output (error 4)."},
        {"unit fails to prepare", [&] { hw->failStep("initialize", 4); }, "Couldn't prepare the output (error 4)."},
    };
    // Each round clears the injected failures and restores the default device first, because the
    // previous case may have changed either; after "no default output" the default is still 0.
    for (const auto& c : cases) {
        hw->clearFailures();
        hw->setDefaultDevice(hal::Scope::output, speakers);
        c.arrange();
        PlayingEngine p(AudioFormat::standard(48000, 2));
        QString message;
        try {
            guardedAudio([&] { p.engine.start(); });
        } catch (const LocalizedError& e) {
            message = e.localizedDescription();
        }
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_FALSE(p.engine.isRunning()) << c.what;
        // Stopping an engine whose start failed has to be accepted, and no unit may stay open
        // afterwards.
        p.engine.stop();
        EXPECT_EQ(hw->liveUnits(), 0) << c.what;
    }
}

TEST_F(DeviceOutputDriverTest, UseRefusesNodesWithoutADeviceAndDevicesThatCannotPlay) {
    PlayingEngine p(AudioFormat::standard(48000, 2));
    EXPECT_EQ(messageOf([&] { AudioDeviceList::use(speakers, p.engine.mainMixerNode()); }),
              "That audio device isn't available.");
    const auto mic = hw->addDevice(input("Mic"));
    EXPECT_EQ(messageOf([&] { AudioDeviceList::use(mic, p.engine.outputNode()); }),
              "Couldn't switch to that audio device (error 5).");
    EXPECT_EQ(messageOf([&] { AudioDeviceList::use(4242, p.engine.outputNode()); }),
              "Couldn't switch to that audio device (error 5).");
    // The refused devices leave no trace: the node still has no device of its own until a valid
    // one is set.
    EXPECT_EQ(p.engine.outputNode().device(), std::nullopt);
    AudioDeviceList::use(speakers, p.engine.outputNode());
    EXPECT_EQ(p.engine.outputNode().device(), speakers);
}
