/*
 * Follows one PulseAudioHardware object while a second private daemon is absent, starts and stops
 * again. With the server up, a microphone capture feeds a speaker output, so that both units are
 * running when the server goes away. The test borrows only waitFor from SoundServer, not its
 * fixture, and so doesn't depend on PULSE_SERVER. Between start and stop there are only non-fatal
 * checks, so a failed one still reaches the stop.
 */
#include "SoundServer.h"

#include "devices/DeviceOutput.h"
#include "devices/MicCapture.h"

#include <QTemporaryDir>

namespace {

// Runs scripts/sound-server with a runtime folder of its own: a second private daemon.
bool soundServer(const QString& dir, const QString& command) {
    // The child inherits the environment with just the runtime folder replaced. Failing to start,
    // running past 20 seconds and a non-zero exit code all count as failure.
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("MIVO_SOUND_SERVER_DIR", dir);
    p.setProcessEnvironment(env);
    p.start(QString::fromLocal8Bit(std::getenv("MIVO_SOURCE_DIR")) + "/scripts/sound-server", {command});
    const bool ok = p.waitForFinished(20000) && p.exitCode() == 0;
    if (!ok) std::fprintf(stderr, "sound-server %s failed:\n%s\n", qPrintable(command), p.readAllStandardError().constData());
    return ok;
}

}  // namespace

// The device list of a server that is absent, comes, and goes again.
TEST(ServerRestart, TheListIsEmptyWithoutAServerAndRefreshesWhenItComesAndGoes) {
    // soundServer builds the script's path from this variable.
    ASSERT_TRUE(std::getenv("MIVO_SOURCE_DIR"));
    QTemporaryDir dir(QDir::tempPath() + "/mivo-ss-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const std::string address = "unix:" + dir.path().toStdString() + "/native";
    auto hw = std::make_shared<hal::PulseAudioHardware>(address);
    EXPECT_FALSE(hw->isConnected());
    EXPECT_FALSE(hw->serverAnswers());
    EXPECT_TRUE(hw->deviceIDs().empty());
    int changes = 0;
    // Registered before the daemon starts, so its arrival can't be missed.
    hw->addDeviceListListener([&] { ++changes; });

    ASSERT_TRUE(soundServer(dir.path(), "start"));
    const bool came = SoundServer::waitFor([&] { return changes >= 1 && !hw->deviceIDs().empty(); }, 10000);
    std::optional<std::uint32_t> speakers;
    for (auto id : hw->deviceIDs())
        if (hw->uid(id) == "mivo_test_speakers") speakers = id;
    int aliveChanges = 0;
    if (speakers) hw->addIsAliveListener(*speakers, [&] { ++aliveChanges; });

    // Units that run when the server goes away are released without a hang.
    hal::AudioHardware::setShared(hw);
    std::unique_ptr<DeviceOutput> output;
    std::unique_ptr<MicCapture> capture;
    std::optional<std::uint32_t> mic;
    for (auto id : hw->deviceIDs())
        if (hw->uid(id) == "mivo_test_mic_feed") mic = id;
    if (speakers && mic) {
        capture = std::make_unique<MicCapture>(*mic);
        output = std::make_unique<DeviceOutput>(*speakers, DeviceOutput::format(*speakers),
                                                [bridge = capture->bridge](std::uint32_t n, IOBufferList* l) {
                                                    bridge->read(*l, n);
                                                    return 0;
                                                });
        EXPECT_EQ(capture->unit->start(), 0);
        EXPECT_EQ(output->unit->start(), 0);
    }

    EXPECT_TRUE(hw->serverAnswers());
    // Read while the server is still up, so the later comparison counts just this one stop.
    const std::uint64_t losses = hw->serverLosses();
    ASSERT_TRUE(soundServer(dir.path(), "stop"));
    EXPECT_TRUE(came) << "the list did not refresh when the server came";
    EXPECT_TRUE(speakers.has_value());
    // Without speakers no alive listener was added, so aliveChanges stays 0 and this fails after
    // the full 10 seconds.
    EXPECT_TRUE(SoundServer::waitFor([&] { return hw->deviceIDs().empty() && aliveChanges == 1; }, 10000))
        << "the list did not empty when the server went away";
    EXPECT_FALSE(hw->isConnected());
    EXPECT_FALSE(hw->serverAnswers());
    EXPECT_EQ(hw->serverLosses(), losses + 1) << "the loss is counted once";
    QElapsedTimer released;
    released.start();
    // The output goes first because its callback reads from the capture's bridge.
    output.reset();
    capture.reset();
    EXPECT_LT(released.elapsed(), 10000) << "releasing the units hung";
    // The local pointer still keeps hw alive for the last check.
    hal::AudioHardware::setShared(nullptr);
    if (speakers) {
        EXPECT_EQ(hw->isAlive(*speakers), false);
    }
}
