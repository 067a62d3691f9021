#pragma once

#include "AppEnvironment.h"
#include "MainWindow.h"
#include "TestHome.h"
#include "cloning/CloneLibrary.h"
#include "cloning/VoiceCloner.h"
#include "devices/AudioDeviceList.h"
#include "engine/VoiceEngine.h"
#include "platform/core/AppPaths.h"
#include "platform/hal/SimulatedHardware.h"
#include "voices/VoiceStore.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QThread>
#include <QWidget>

#include <functional>
#include <memory>

// The long-lived objects of the window on a simulated sound system with one microphone and
// one pair of speakers, in a fresh home. Tests of single views make only the objects they
// need; `open()` makes all five in the application's order and shows the window.
class AppFixture : public ::testing::Test {
protected:
    using Spec = hal::SimulatedHardware::DeviceSpec;

    void SetUp() override {
        TestHome::resetDefaults();
        QApplication::setStyle("Fusion");  // the program's look, also in the pictures
        QDir(AppPaths::supportDirectory()).removeRecursively();
        hw = std::make_shared<hal::SimulatedHardware>();
        mic = hw->addDevice(input("Built-in Microphone"));
        speakers = hw->addDevice(output("Built-in Speakers"));
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, speakers);
        hal::AudioHardware::setShared(hw);
    }

    void TearDown() override {
        window.reset();
        library.reset();
        cloner.reset();
        devices.reset();
        engine.reset();
        store.reset();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        hal::AudioHardware::setShared(nullptr);
        VoiceCloner::setWorkerScriptOverride({});
    }

    // Creates the store, the engine and the device list (after the test scripted devices).
    void makeObjects() {
        store = std::make_unique<VoiceStore>();
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
    }

    // Makes the objects in the application's order and shows the window.
    void open() {
        store = std::make_unique<VoiceStore>();
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
        cloner = std::make_unique<VoiceCloner>();
        library = std::make_unique<CloneLibrary>();
        env = AppEnvironment{store.get(), engine.get(), devices.get(), cloner.get(), library.get()};
        window = std::make_unique<MainWindow>(env);
        window->resize(980, 680);
        window->show();
        settle();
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

    static bool waitFor(const std::function<bool()>& done, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return true;
    }

    // Saves a picture of the window (with an open alert drawn over it) for a person to look at.
    void screenshot(const QString& name, QWidget* overlay = nullptr) {
        QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) dir = QDir::current().filePath("screenshots");
        QDir().mkpath(dir);
        settle();
        QPixmap shot = window->grab();
        if (overlay && overlay->isVisible()) {
            const QPixmap box = overlay->grab();
            QPainter p(&shot);
            const QPoint at((shot.width() - box.width()) / 2, 60);
            p.fillRect(QRect(at, box.size()).adjusted(-1, -1, 1, 1), Qt::darkGray);
            p.drawPixmap(at, box);
        }
        shot.save(QDir(dir).filePath(name + ".png"));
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
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<CloneLibrary> library;
    AppEnvironment env;
    std::unique_ptr<MainWindow> window;
};
