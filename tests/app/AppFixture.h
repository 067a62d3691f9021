#pragma once

#include "TestHome.h"
#include "devices/SimulatedSystem.h"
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
class AppFixture : public SimulatedSystem {
protected:
    void SetUp() override {
        TestHome::resetDefaults();
        SimulatedSystem::SetUp();
        mic = hw->addDevice(input("Built-in Microphone"));
        speakers = hw->addDevice(output("Built-in Speakers"));
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, speakers);
    }
    void TearDown() override {
        store.reset();
        engine.reset();
        devices.reset();
        settle();
        SimulatedSystem::TearDown();
    }

    // Creates the store, the engine and the device list (after the test scripted devices).
    void makeObjects() {
        store = std::make_unique<VoiceStore>();
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
    }

    static void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    // Saves a picture of `w` into $MIVO_SCREENSHOT_DIR (nothing when it is not set).
    static void screenshot(QWidget* w, const QString& name) {
        const QString out = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        settle();
        EXPECT_TRUE(w->grab().save(QDir(out).filePath(name + ".png"))) << name.toStdString();
    }

    hal::AudioObjectID mic = 0, speakers = 0;
    std::unique_ptr<VoiceStore> store;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
};
