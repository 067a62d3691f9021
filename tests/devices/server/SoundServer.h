#pragma once

#include "platform/hal/PulseAudioHardware.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>

// Tests on the private sound server that scripts/sound-server starts (found through
// PULSE_SERVER). Without PULSE_SERVER they are skipped when run by hand, and fail under
// scripts/test (which sets MIVO_REQUIRE_SOUND_SERVER); a server that is set but does not
// answer fails them.
class SoundServer : public ::testing::Test {
public:
    // Processes events until `done` holds or the time is up.
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            if (std::getenv("MIVO_REQUIRE_SOUND_SERVER"))
                FAIL() << "PULSE_SERVER is not set, but this run needs the private sound server";
            GTEST_SKIP() << "PULSE_SERVER is not set: start scripts/sound-server";
        }
        hw = std::make_shared<hal::PulseAudioHardware>();
        ASSERT_TRUE(hw->isConnected()) << "the sound server at " << std::getenv("PULSE_SERVER") << " does not answer";
        hal::AudioHardware::setShared(hw);
    }
    void TearDown() override {
        // Sinks a failed test left behind would confuse the next ones.
        for (const QString& m : modules_) {
            QProcess p;
            p.start("pactl", {"unload-module", m});
            p.waitForFinished(5000);
        }
        hal::AudioHardware::setShared(nullptr);
        hw.reset();
        QCoreApplication::processEvents();
    }

    // Loads a null sink for this test (unloaded at its end, if the test does not); answers
    // the module number.
    QString loadSink(const QString& name, const QStringList& more = {}) {
        const QString m = pactl(QStringList{"load-module", "module-null-sink", "sink_name=" + name} + more);
        modules_ << m;
        return m;
    }
    void unload(const QString& module) {
        pactl({"unload-module", module});
        modules_.removeAll(module);
    }

    // Runs pactl against the private server; returns its standard output.
    static QString pactl(const QStringList& args) {
        QProcess p;
        p.start("pactl", args);
        p.waitForFinished(10000);
        EXPECT_EQ(p.exitCode(), 0) << "pactl " << args.join(' ').toStdString() << ": "
                                   << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    std::optional<std::uint32_t> idOf(const QString& uid) {
        for (auto id : hw->deviceIDs())
            if (hw->uid(id) == uid) return id;
        return std::nullopt;
    }

    std::shared_ptr<hal::PulseAudioHardware> hw;

private:
    QStringList modules_;
};
