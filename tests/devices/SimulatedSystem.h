/*
 * Gives device tests a fresh simulated sound system, builders for device descriptions and ways to
 * run the Qt event loop. A test adds devices to hw, acts on them and then lets pending events run
 * before it checks the effects.
 */
#pragma once

#include "platform/hal/SimulatedHardware.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

#include <memory>

// Installs a simulated sound system as the process-wide hardware layer for one test.
class SimulatedSystem : public ::testing::Test {
protected:
    using Spec = hal::SimulatedHardware::DeviceSpec;

    void SetUp() override {
        hw = std::make_shared<hal::SimulatedHardware>();
        hal::AudioHardware::setShared(hw);
    }
    // The shared layer is process-wide, so it is reset first; events still queued are then handled
    // here and not in the next test.
    void TearDown() override {
        hal::AudioHardware::setShared(nullptr);
        QCoreApplication::processEvents();
    }

    // Without a uid, "Mic" gets "Mic-uid", so devices with different names stay distinct.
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
    // Processes events for `ms` milliseconds.
    static void runFor(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
    }
    // Processes events until `done` holds, at most `ms` milliseconds.
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        // The condition is tested before the time, so one that already holds succeeds even with a
        // limit of 0.
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        return true;
    }
    // Runs main-thread deliveries that are pending.
    static void settle() {
        // Repeated passes give events posted by a handler their turn too. Nothing waits here; work
        // that finishes later needs waitFor().
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<hal::SimulatedHardware> hw;
};
