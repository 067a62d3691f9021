// The calls panel's Install runs the real install command (against a temporary system root,
// through the installer's test runner) and then finds the new device on a PulseAudio daemon
// whose configuration includes that root's folder, as the system's does.
#include "CallsPanel.h"
#include "PulseDaemon.h"
#include "TestHome.h"
#include "devices/AudioDeviceList.h"
#include "devices/DirectShellRunner.h"
#include "devices/VirtualMic.h"
#include "engine/VoiceEngine.h"
#include "platform/hal/PulseAudioHardware.h"
#include "platform/hal/ScriptedMicPermission.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace {

// Runs the main thread's event loop while waiting; a blocking wait would keep the panel from
// hearing that its worker is done.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TEST(CallsPanelServer, InstallRunsTheInstallerAndTheWaitFindsTheDeviceAfterTheServerRestarted) {
    ASSERT_FALSE(QStandardPaths::findExecutable("pulseaudio").isEmpty()) << "pulseaudio is not installed";
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    TestHome::resetDefaults();
    QTemporaryDir tmp(QDir::tempPath() + "/mivo-cps-XXXXXX");
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path() + "/root";
    QDir().mkpath(root);
    QDir().mkpath(tmp.path() + "/d");
    // The null sink gives the daemon a playback device. The included folder lies under the
    // temporary root, so what the install puts there takes effect when the daemon next starts.
    PulseDaemon daemon(tmp.path() + "/d", "load-module module-null-sink sink_name=speakers rate=48000\n" +
                                              PulseDaemon::includeFolder(root + "/etc/pulse/default.pa.d"));
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    // The user command that restarts the user's sound server restarts this daemon instead. It
    // arrives on the panel's worker thread; the daemon (a child process of the main thread) is
    // restarted there while the worker waits.
    auto runner = std::make_shared<DirectShellRunner>();
    // Guards both flags, which the panel's worker thread and the main thread share.
    std::mutex m;
    std::condition_variable cv;
    bool restartAsked = false, restarted = false;
    runner->setUserCommandHandler([&](const QString&) {
        std::unique_lock lock(m);
        restartAsked = true;
        // The condition makes the order harmless: if `restarted` is already set, the wait ends at
        // once, and a stray wake-up goes back to waiting.
        cv.wait(lock, [&] { return restarted; });
        AdminRunner::Result r;
        r.started = true;
        r.exitCode = 0;
        return r;
    });
    // Set before the panel exists, so that it looks for the virtual mic under the temporary root
    // from the start.
    VirtualMic::setSystemRoot(root);
    VirtualMic::setRunner(runner);

    auto hw = std::make_shared<hal::PulseAudioHardware>(daemon.address().toStdString());
    ASSERT_TRUE(hw->isConnected());
    hal::AudioHardware::setShared(hw);
    MicPermission::setShared(std::make_shared<ScriptedMicPermission>());
    {
        // The panel, the device list and the engine live in this inner block so that they are gone
        // before the shared hardware is taken away below.
        VoiceEngine engine;
        AudioDeviceList devices;
        CallsPanel panel(&engine, &devices);
        panel.show();
        ASSERT_TRUE(panel.offerPage()->isVisible()) << "no virtual mic yet";

        panel.installButton()->click();
        EXPECT_FALSE(panel.installButton()->isEnabled());
        // The event loop keeps running here, and the lock is held only to read the flag, so the
        // worker can get in to set it.
        ASSERT_TRUE(waitFor(
            [&] {
                std::lock_guard lock(m);
                return restartAsked;
            },
            20000));
        // The result is kept and checked only after the worker has been released. A failed ASSERT
        // here would return from the test and leave the worker waiting for `restarted`.
        const bool up = daemon.restart();
        {
            std::lock_guard lock(m);
            restarted = true;
        }
        cv.notify_all();
        ASSERT_TRUE(up) << daemon.log().toStdString();
        ASSERT_TRUE(waitFor([&] { return !panel.busy(); }, 20000));
        EXPECT_EQ(engine.errorMessage(), std::nullopt);
        EXPECT_TRUE(VirtualMic::isInstalled());
        // The two states end at different times: busy() when the install command is done,
        // installing() only when the new device has turned up.
        ASSERT_TRUE(panel.installing()) << "waits for the device";
        EXPECT_TRUE(panel.spinner()->isVisible());

        ASSERT_TRUE(waitFor([&] { return !panel.installing(); }, 25000));
        EXPECT_EQ(engine.errorMessage(), std::nullopt) << engine.errorMessage().value_or("").toStdString();
        ASSERT_TRUE(devices.virtualCable().has_value());
        EXPECT_EQ(devices.virtualCable()->name, "MivoAudio Mic");
        EXPECT_TRUE(panel.cablePage()->isVisible());
        EXPECT_FALSE(panel.offerPage()->isVisible());
    }
    // These four are process-wide and would otherwise carry over into later tests in the same
    // program.
    MicPermission::setShared(nullptr);
    hal::AudioHardware::setShared(nullptr);
    VirtualMic::setRunner(nullptr);
    VirtualMic::setSystemRoot("/");
    TestHome::resetDefaults();
}

}  // namespace
