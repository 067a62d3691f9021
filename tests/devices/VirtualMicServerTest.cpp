#include "PulseDaemon.h"
#include "devices/DirectShellRunner.h"
#include "devices/ErrorMessage.h"
#include "devices/VirtualMic.h"
#include "platform/hal/PulseAudioHardware.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

namespace {

struct Listed {
    bool sink = false;
    bool realSource = false;     // a source that is not the monitor of a sink
    bool monitorSource = false;
};

// How a daemon lists the devices described "MivoAudio Mic".
Listed listed(const PulseDaemon& daemon) {
    Listed l;
    bool ok = false;
    const auto sinks = QJsonDocument::fromJson(daemon.pactl({"--format=json", "list", "sinks"}, &ok).toUtf8()).array();
    EXPECT_TRUE(ok);
    for (const auto& s : sinks) l.sink |= s.toObject()["description"].toString() == "MivoAudio Mic";
    const auto sources =
        QJsonDocument::fromJson(daemon.pactl({"--format=json", "list", "sources"}, &ok).toUtf8()).array();
    EXPECT_TRUE(ok);
    for (const auto& value : sources) {
        const QJsonObject s = value.toObject();
        const QString description = s["description"].toString();
        // pactl names the sink a monitor source belongs to under "monitor_source".
        const bool monitor = !s["monitor_source"].toString().isEmpty() ||
                             s["properties"].toObject()["device.class"].toString() == "monitor";
        if (description == "MivoAudio Mic") (monitor ? l.monitorSource : l.realSource) = true;
    }
    return l;
}

// Whether the program's own device layer sees the virtual mic on `address` as one device
// with both inputs and outputs.
bool programSeesCable(const QString& address) {
    auto hw = std::make_shared<hal::PulseAudioHardware>(address.toStdString());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        for (auto id : hw->deviceIDs())
            if (hw->name(id) == "MivoAudio Mic")
                return hw->channelCount(id, hal::Scope::input).value_or(0) >= 1 &&
                       hw->channelCount(id, hal::Scope::output).value_or(0) >= 1;
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    return false;
}

}  // namespace

// The real install command against a temporary system root, and a PulseAudio daemon of the
// test's own whose configuration includes that root's default.pa.d, as the system's does.
// The user command that would restart the user's sound server restarts this daemon instead.
TEST(VirtualMicServer, TheInstalledFragmentMakesTheDeviceAndRemovingItTakesItAway) {
    ASSERT_FALSE(QStandardPaths::findExecutable("pulseaudio").isEmpty()) << "pulseaudio is not installed";
    if (getuid() != 0) GTEST_SKIP() << "the install command gives the files to root";
    QTemporaryDir tmp(QDir::tempPath() + "/mivo-vms-XXXXXX");
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path() + "/root";
    QDir().mkpath(root);
    PulseDaemon daemon(tmp.path() + "/d",
                       "load-module module-null-sink sink_name=other rate=48000\n" +
                           PulseDaemon::includeFolder(root + "/etc/pulse/default.pa.d"));
    QDir().mkpath(tmp.path() + "/d");
    ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

    auto runner = std::make_shared<DirectShellRunner>();
    int restarts = 0;
    runner->setUserCommandHandler([&](const QString& command) {
        EXPECT_EQ(command, VirtualMic::restartCommand());
        ++restarts;
        AdminRunner::Result r;
        r.started = true;
        r.exitCode = daemon.restart() ? 0 : 1;
        return r;
    });
    VirtualMic::setSystemRoot(root);
    VirtualMic::setRunner(runner);

    const Listed before = listed(daemon);
    EXPECT_FALSE(before.sink || before.realSource || before.monitorSource);

    EXPECT_EQ(messageOf([] { VirtualMic::install(); }), "");
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    const Listed installed = listed(daemon);
    EXPECT_TRUE(installed.sink) << daemon.log().toStdString();
    EXPECT_TRUE(installed.realSource) << "call apps need a source that is not a monitor";
    EXPECT_TRUE(programSeesCable(daemon.address()));

    EXPECT_EQ(messageOf([] { VirtualMic::uninstall(); }), "");
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    const Listed removed = listed(daemon);
    EXPECT_FALSE(removed.sink || removed.realSource || removed.monitorSource);
    EXPECT_EQ(restarts, 2);

    VirtualMic::setRunner(nullptr);
    VirtualMic::setSystemRoot("/");
}
