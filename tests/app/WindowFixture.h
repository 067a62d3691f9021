/*
 * Gives a test the main window on simulated sound hardware, starting from cleared settings and an
 * empty support folder. SetUp() only prepares the surroundings; the test calls open() itself, so
 * it can still change settings or devices before the objects are made. Until then the window and
 * the objects behind it are null, and screenshot() needs the window. TearDown() takes everything
 * down in the opposite order and clears the process-wide hooks for the next test.
 */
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

#include <functional>
#include <memory>

// The window over the real five objects, on a simulated sound system with one microphone
// and one pair of speakers, in a fresh home.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TestHome::resetDefaults();
        QApplication::setStyle("Fusion");  // the program's look, also in the pictures
        QDir(AppPaths::supportDirectory()).removeRecursively();
        hw = std::make_shared<hal::SimulatedHardware>();
        hal::SimulatedHardware::DeviceSpec mic;
        mic.name = "Test Microphone";
        mic.uid = "test-mic";
        mic.inputChannels = 1;
        hal::SimulatedHardware::DeviceSpec speakers;
        speakers.name = "Test Speakers";
        speakers.uid = "test-speakers";
        speakers.outputChannels = 2;
        const auto micID = hw->addDevice(mic);
        const auto speakersID = hw->addDevice(speakers);
        hw->setDefaultDevice(hal::Scope::input, micID);
        hw->setDefaultDevice(hal::Scope::output, speakersID);
        // Has to happen before open(), where the engine and the device list are made without being
        // told which hardware to use.
        hal::AudioHardware::setShared(hw);
    }

    // The window goes first because its environment holds plain pointers to the other five
    // objects.
    void TearDown() override {
        window.reset();
        library.reset();
        cloner.reset();
        devices.reset();
        engine.reset();
        store.reset();
        // Lets events that are still queued run while the simulated hardware is in place.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        hal::AudioHardware::setShared(nullptr);
        // A test may have set this; it belongs to the class and not to the cloner object, so it
        // would outlive the reset above.
        VoiceCloner::setWorkerScriptOverride({});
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

    // Several rounds, because handling one event often posts the next, as showing a window leads
    // to layout and then painting.
    static void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    // Tests the condition before the clock, so one that already holds returns at once. Events keep
    // running between tests, which lets work queued for the main thread finish. Returns false
    // after more than `ms` milliseconds.
    static bool waitFor(const std::function<bool()>& done, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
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
            // A popup menu where it opened; an alert centred near the top, as a sheet.
            const QPoint place = window->mapFromGlobal(overlay->mapToGlobal(QPoint(0, 0)));
            // Only a popup whose corner lies inside the window is drawn in its own place. Anything
            // else is centred: a box 400 wide on a picture 980 wide starts at (980 - 400) / 2 =
            // 290.
            const bool popup = overlay->windowFlags().testFlag(Qt::Popup) && window->rect().contains(place);
            const QPoint at = popup ? place : QPoint((shot.width() - box.width()) / 2, 60);
            p.fillRect(QRect(at, box.size()).adjusted(-1, -1, 1, 1), Qt::darkGray);
            p.drawPixmap(at, box);
        }
        shot.save(QDir(dir).filePath(name + ".png"));
    }

    std::shared_ptr<hal::SimulatedHardware> hw;
    std::unique_ptr<VoiceStore> store;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<CloneLibrary> library;
    // Plain pointers to the objects above, valid from open() until TearDown().
    AppEnvironment env;
    std::unique_ptr<MainWindow> window;
};
