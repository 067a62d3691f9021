#pragma once

#include "TestHome.h"
#include "devices/AudioDeviceList.h"
#include "engine/VoiceEngine.h"
#include "platform/hal/SimulatedHardware.h"
#include "voices/VoiceStore.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <functional>
#include <memory>

// The long-lived objects of the window on a simulated sound system, fresh for each test.
class AppFixture : public ::testing::Test {
protected:
    using Spec = hal::SimulatedHardware::DeviceSpec;

    void SetUp() override {
        TestHome::resetDefaults();
        hw = std::make_shared<hal::SimulatedHardware>();
        mic = hw->addDevice(input("Built-in Microphone"));
        speakers = hw->addDevice(output("Built-in Speakers"));
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, speakers);
        hal::AudioHardware::setShared(hw);
    }
    void TearDown() override {
        store.reset();
        engine.reset();
        devices.reset();
        settle();
        hal::AudioHardware::setShared(nullptr);
    }

    // Creates the store, the engine and the device list (after the test scripted devices).
    void makeObjects() {
        store = std::make_unique<VoiceStore>();
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
    }

    static Spec input(QString name, QString uid = {}, std::uint32_t channels = 1) {
        Spec s;
        s.name = name;
        s.uid = uid.isEmpty() ? name + "-uid" : uid;
        s.inputChannels = channels;
        return s;
    }
    static Spec output(QString name, QString uid = {}, std::uint32_t channels = 2) {
        Spec s;
        s.name = name;
        s.uid = uid.isEmpty() ? name + "-uid" : uid;
        s.outputChannels = channels;
        return s;
    }
    static Spec duplex(QString name, QString uid = {}) {
        Spec s = input(name, uid, 2);
        s.outputChannels = 2;
        return s;
    }

    static void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return true;
    }

    // Saves a picture of `w` into $MIVO_SCREENSHOT_DIR (nothing when it is not set).
    static void screenshot(QWidget* w, const QString& name) {
        const QString out = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        settle();
        EXPECT_TRUE(w->grab().save(QDir(out).filePath(name + ".png"))) << name.toStdString();
    }

    std::shared_ptr<hal::SimulatedHardware> hw;
    hal::AudioObjectID mic = 0, speakers = 0;
    std::unique_ptr<VoiceStore> store;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
};
