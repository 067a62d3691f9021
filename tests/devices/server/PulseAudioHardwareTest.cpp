/*
 * Checks hal::PulseAudioHardware both against a running sound server and against an address where
 * none exists. The fixture tests take `hw` from SoundServer, look devices up by uid through idOf,
 * and change the server from outside with pactl. Listener counts are awaited with waitFor, which
 * processes Qt events meanwhile. The last test is a plain TEST, so it builds its own hardware
 * object and has to clear the shared one itself.
 */
#include "SoundServer.h"

#include "devices/DeviceOutput.h"
#include "devices/ErrorMessage.h"
#include "devices/MicCapture.h"

using hal::DataSource;
using hal::Scope;

class PulseAudioHardwareTest : public SoundServer {};

TEST_F(PulseAudioHardwareTest, DevicesFollowTheSinkAndSourceRules) {
    const auto speakers = idOf("mivo_test_speakers");
    const auto phones = idOf("mivo_test_headphones");
    const auto mic = idOf("mivo_test_mic_feed");
    const auto cable = idOf("mivoaudio_mic");
    // The ids are dereferenced from here on, so a missing device must end the test; an EXPECT
    // would go on and read an empty optional.
    ASSERT_TRUE(speakers && phones && mic && cable);
    EXPECT_EQ(hw->name(*speakers), "Test Speakers");
    EXPECT_EQ(hw->channelCount(*speakers, Scope::output), 2u);
    EXPECT_EQ(hw->channelCount(*speakers, Scope::input), 0u);
    EXPECT_EQ(hw->dataSource(*speakers), DataSource::speaker);
    EXPECT_EQ(hw->dataSource(*phones), DataSource::headphones);
    EXPECT_EQ(hw->nominalSampleRate(*speakers), 48000.0);
    // A sink and the source remapping its monitor are one device; monitors are no devices.
    EXPECT_EQ(hw->name(*cable), "MivoAudio Mic");
    EXPECT_EQ(hw->channelCount(*cable, Scope::input), 2u);
    EXPECT_EQ(hw->channelCount(*cable, Scope::output), 2u);
    EXPECT_EQ(hw->channelCount(*mic, Scope::input), 1u);
    for (auto id : hw->deviceIDs()) EXPECT_FALSE(hw->uid(id)->endsWith(".monitor"));
    EXPECT_FALSE(idOf("mivoaudio_mic_source")) << "the remapping source is part of the cable device";
    EXPECT_EQ(hw->defaultDevice(Scope::output), speakers);
    EXPECT_EQ(hw->defaultDevice(Scope::input), mic);
    EXPECT_EQ(hw->isAlive(*speakers), true);
}

TEST_F(PulseAudioHardwareTest, NumbersStayWhileDevicesExistAndUnloadingFiresListeners) {
    const QString module = loadSink("mivo_test_extra", {"sink_properties=device.description=Extra"});
    ASSERT_TRUE(waitFor([&] { return idOf("mivo_test_extra").has_value(); }));
    const auto extra = *idOf("mivo_test_extra");
    const auto speakers = *idOf("mivo_test_speakers");
    int listChanges = 0, aliveChanges = 0, speakerChanges = 0;
    const auto l1 = hw->addDeviceListListener([&] { ++listChanges; });
    const auto l2 = hw->addIsAliveListener(extra, [&] { ++aliveChanges; });
    const auto l3 = hw->addIsAliveListener(speakers, [&] { ++speakerChanges; });
    // 0 stands for "not registered", which the same call on the vanished device returns further
    // down.
    ASSERT_NE(l2, 0u);
    unload(module);
    // Both counts are awaited together because nothing here fixes which listener is called first.
    EXPECT_TRUE(waitFor([&] { return aliveChanges == 1 && listChanges >= 1; }));
    EXPECT_EQ(hw->isAlive(extra), false);
    EXPECT_EQ(speakerChanges, 0);
    EXPECT_EQ(idOf("mivo_test_speakers"), speakers);
    EXPECT_EQ(hw->addIsAliveListener(extra, [] {}), 0u) << "no listener on a device that is gone";

    // A removed listener hears nothing more.
    hw->removeListener(l1);
    const QString again = loadSink("mivo_test_extra");
    ASSERT_TRUE(waitFor([&] { return idOf("mivo_test_extra").has_value(); }));
    // The new sink has the same uid as the old one but needs a new number, so that an id kept from
    // before cannot come to mean another device.
    EXPECT_NE(*idOf("mivo_test_extra"), extra) << "numbers are not reused";
    // Gives a notification that is still queued its chance to arrive before the count is read.
    QCoreApplication::processEvents();
    // The first unload already brought the count to 1, so a second change would show that the
    // removed listener still heard the reload.
    EXPECT_LE(listChanges, 1);
    unload(again);
    hw->removeListener(l3);
}

TEST_F(PulseAudioHardwareTest, SettingTheDefaultInputIsReadBack) {
    const auto mic = *idOf("mivo_test_mic_feed");
    const auto cable = *idOf("mivoaudio_mic");
    const auto speakers = *idOf("mivo_test_speakers");
    ASSERT_EQ(hw->setDefaultInputDevice(cable), 0);
    EXPECT_EQ(hw->defaultDevice(Scope::input), cable);
    // Asks the server itself, so a value merely remembered by `hw` would not pass. The device has
    // the uid of its sink, but the default has to be set to the source belonging to it.
    EXPECT_EQ(pactl({"get-default-source"}), "mivoaudio_mic_source");
    ASSERT_EQ(hw->setDefaultInputDevice(mic), 0);
    EXPECT_EQ(hw->defaultDevice(Scope::input), mic);
    EXPECT_EQ(hw->setDefaultInputDevice(speakers), PA_ERR_NOENTITY) << "an output-only device";
    EXPECT_EQ(hw->setDefaultInputDevice(999999), PA_ERR_NOENTITY);
}

TEST(PulseAudioHardwareAbsent, AnAbsentServerGivesNothingAndDoesNotHang) {
    auto hw = std::make_shared<hal::PulseAudioHardware>(std::string("unix:/nonexistent/mivo/native"));
    EXPECT_FALSE(hw->isConnected());
    EXPECT_TRUE(hw->deviceIDs().empty());
    EXPECT_EQ(hw->defaultDevice(Scope::input), std::nullopt);
    EXPECT_EQ(hw->setDefaultInputDevice(1), PA_ERR_NOENTITY);
    std::unique_ptr<hal::IOUnit> unit;
    const auto status = hw->ioComponent()->newInstance(unit);
    // PulseAudio numbers this status 6, which is the number the two messages below must carry.
    EXPECT_EQ(status, PA_ERR_CONNECTIONREFUSED);
    EXPECT_FALSE(unit);
    // The units fail with their step messages.
    hal::AudioHardware::setShared(hw);
    EXPECT_EQ(messageOf([] { MicCapture c(1); }), "Couldn't open the microphone (error 6).");
    EXPECT_EQ(messageOf([] { DeviceOutput o(1, DeviceOutput::format(1), [](std::uint32_t, IOBufferList*) { return 0; }); }),
              "Couldn't open the output (error 6).");
    // The shared hardware outlives the test, so later tests would otherwise find this disconnected
    // one.
    hal::AudioHardware::setShared(nullptr);
}
