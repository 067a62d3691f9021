#pragma once

// The cloned-voice page over the real library, engine and cloning service on a simulated
// sound system, in a fresh home, with a clock the test steps and a scripted recogniser.

#include "cloning/ClonerHarness.h"
#include "cloning/CloneTestFiles.h"

#include "TestHome.h"
#include "clonepage/CloneView.h"
#include "clonepage/PageClock.h"
#include "cloning/CloneLibrary.h"
#include "cloning/VoiceCloner.h"
#include "devices/AudioDeviceList.h"
#include "engine/VoiceEngine.h"
#include "platform/core/AppPaths.h"
#include "platform/hal/MicPermission.h"
#include "platform/hal/ScriptedMicPermission.h"
#include "platform/hal/SimulatedHardware.h"
#include "platform/speech/SimulatedSpeech.h"
#include "platform/ui/FileRevealer.h"
#include "platform/ui/ScriptedFilePanel.h"
#include "voices/VoiceStore.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

// A clock the test moves; waits fire when it passes their time.
class SteppedClock : public PageClock {
public:
    double now() const override { return now_; }
    // The caller owns the returned handle, and destroying it cancels the wait, as the clock keeps
    // only a QPointer to it. Destroying context cancels it too. A wait of 25 s asked for at 1000
    // is due at 1025.
    std::unique_ptr<QObject> after(double seconds, QObject* context, std::function<void()> fn) override {
        auto handle = std::make_unique<QObject>();
        waits_.push_back({now_ + seconds, handle.get(), context, std::move(fn)});
        return handle;
    }
    // Moves time on and runs the waits that are due and still wanted.
    void advance(double seconds) {
        // Time jumps to the end before anything runs, so each callback in one call sees the final
        // time. Waits fire in the order they were added, not by due time: after advance(25), one
        // due at 1025 runs before one due at 1010 if it was added first.
        now_ += seconds;
        for (std::size_t i = 0; i < waits_.size(); ++i) {
            Wait& w = waits_[i];
            // The tolerance absorbs rounding, so that steps of 24.9 and 0.1 together reach a wait
            // of 25.
            if (w.done || w.due > now_ + 1e-9) continue;
            // Marked before the call, so an advance() made from within fn can't run the same wait
            // again.
            w.done = true;
            if (w.handle && w.context && w.fn) w.fn();
        }
    }
    int pendingWaits() const {
        // A cancelled wait stays in the list, but its handle is null and so it isn't counted.
        int n = 0;
        for (const Wait& w : waits_)
            if (!w.done && w.handle) ++n;
        return n;
    }

private:
    // Both pointers turn null by themselves when their objects are destroyed, which is how
    // advance() learns that a wait is no longer wanted. Entries aren't removed after firing; done
    // keeps them from running twice.
    struct Wait {
        double due;
        QPointer<QObject> handle;
        QPointer<QObject> context;
        std::function<void()> fn;
        bool done = false;
    };
    // Not zero, so code that mistakes now() for an elapsed time gives a visibly wrong result.
    double now_ = 1000;
    std::vector<Wait> waits_;
};

class RecordingRevealer : public FileRevealer {
public:
    void reveal(const QString& path) override { revealed << path; }
    // As a desktop without a file manager, when `shows` is false.
    void reveal(const QString& path, std::function<void()> notShown) override {
        revealed << path;
        if (!shows && notShown) notShown();
    }
    QStringList revealed;
    bool shows = true;
};

class PageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TestHome::resetDefaults();
        QApplication::setStyle("Fusion");
        // Voices and samples saved by an earlier test would otherwise be loaded by the next
        // library.
        QDir(AppPaths::supportDirectory()).removeRecursively();
        hw = std::make_shared<hal::SimulatedHardware>();
        hal::SimulatedHardware::DeviceSpec micSpec;
        micSpec.name = "Test Microphone";
        micSpec.uid = "test-mic";
        micSpec.inputChannels = 1;
        hal::SimulatedHardware::DeviceSpec speakerSpec;
        speakerSpec.name = "Test Speakers";
        speakerSpec.uid = "test-speakers";
        speakerSpec.outputChannels = 2;
        mic = hw->addDevice(micSpec);
        speakers = hw->addDevice(speakerSpec);
        hw->setDefaultDevice(hal::Scope::input, mic);
        hw->setDefaultDevice(hal::Scope::output, speakers);
        hal::AudioHardware::setShared(hw);
        permission = std::make_shared<ScriptedMicPermission>();
        MicPermission::setShared(permission);
        panel = std::make_shared<ScriptedFilePanel>();
        FilePanel::setShared(panel);
        revealer = std::make_shared<RecordingRevealer>();
        FileRevealer::setShared(revealer);
        speech.setCalls({{std::nullopt, QStringLiteral("nothing recognised")}});
    }

    void TearDown() override {
        // The page goes first because env gave it raw pointers to the others. Events are run while
        // the simulated instances are still installed, so a late queued call doesn't reach the
        // real ones.
        page.reset();
        library.reset();
        cloner.reset();
        devices.reset();
        engine.reset();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        FileRevealer::setShared(nullptr);
        FilePanel::setShared(nullptr);
        MicPermission::setShared(nullptr);
        hal::AudioHardware::setShared(nullptr);
        VoiceCloner::setSearchPathOverride({});
    }

    // The service counts as set up, with the worker on its test backend.
    static void setUpCloning(const QJsonObject& knobs = {}) {
        clonertest::installInterpreter();
        clonertest::useTestBackend(knobs);
    }

    // Makes the objects in the application's order (without the window) and the page.
    void open(bool show = true) {
        engine = std::make_unique<VoiceEngine>();
        devices = std::make_unique<AudioDeviceList>();
        cloner = std::make_unique<VoiceCloner>();
        library = std::make_unique<CloneLibrary>();
        engine->setCloner(cloner.get());
        // Filled only once all four objects exist, since it holds plain addresses. A test that
        // replaces one of them has to update env before calling makePage().
        env = AppEnvironment{nullptr, engine.get(), devices.get(), cloner.get(), library.get()};
        // voice() dereferences the selected voice, so one is selected whenever the library has
        // any.
        if (!library->selected() && !library->voices().isEmpty()) library->setSelectedID(library->voices().first().id);
        makePage(show);
    }
    void makePage(bool show = true) {
        // The old page is destroyed before the new one is built, so two pages never act on the
        // same engine and clock.
        page.reset();
        page = std::make_unique<CloneView>(env, CloneView::Services{&clock, &speech});
        page->resize(760, 560);
        if (show) page->show();
        settle();
    }

    // Returns a copy, so a test calls it again after each change to see the new samples. There has
    // to be a selected voice.
    ClonedVoice voice() const { return *library->selected(); }

    // A sample of `seconds` of tone with that transcript, added straight to the library.
    VoiceSample addSample(double seconds, const QString& transcript = {}) {
        const QString path = files.filePath(QStringLiteral("tone-%1.wav").arg(++fileCount));
        clonetest::writeTone(path, seconds, 24000);
        return library->addSample(voice(), path, transcript);
    }
    QString toneFile(double seconds, const QString& name) {
        const QString path = files.filePath(name);
        clonetest::writeTone(path, seconds, 24000);
        return path;
    }

    static void settle() {
        // Several passes, because handling one event can queue another. This doesn't wait for time
        // to pass or for the worker; waitFor() is for that.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    static bool waitFor(const std::function<bool()>& done, int ms = 30000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            // The condition is tested before the time limit, so one that already holds returns
            // true without running any events. Running out of time returns false and doesn't fail
            // the test, so callers wrap this in ASSERT_TRUE.
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return true;
    }

    // A picture of the page for a person to look at.
    void screenshot(QString name) {
        QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) dir = QDir::current().filePath("screenshots");
        QDir().mkpath(dir);
        settle();
        // Pictures taken on a real X server are kept beside the offscreen ones.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) name += "-" + QGuiApplication::platformName();
        EXPECT_TRUE(page->grab().save(QDir(dir).filePath(name + ".png")));
        // The whole column too, as it would show when scrolled through.
        QWidget* column = page->scrollArea()->widget();
        EXPECT_TRUE(column->grab().save(QDir(dir).filePath(name + "-full.png")));
    }

    // A picture of one widget (an alert, a menu) for a person to look at.
    static void screenshotOf(QWidget* w, QString name) {
        QString dir = qEnvironmentVariable("MIVO_SCREENSHOT_DIR");
        if (dir.isEmpty()) dir = QDir::current().filePath("screenshots");
        QDir().mkpath(dir);
        settle();
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) name += "-" + QGuiApplication::platformName();
        EXPECT_TRUE(w->grab().save(QDir(dir).filePath(name + ".png")));
    }

    // The microphone hears `seconds` of a steady vowel-like tone while the clock runs.
    void speak(double seconds) {
        // 1.5 s gives 72000 frames, delivered in 150 steps of 480; a remainder is rounded up to a
        // whole step. This drives the simulated hardware only, and the SteppedClock stays where it
        // is.
        const std::size_t n = std::size_t(48000 * seconds);
        std::vector<float> samples(n);
        for (std::size_t i = 0; i < n; ++i) samples[i] = 0.3f * float(std::sin(2 * M_PI * 150.0 * double(i) / 48000));
        hw->feedInput(mic, samples);
        for (std::size_t done = 0; done < n; done += 480) hw->advance(480, 480);
        QElapsedTimer t;
        t.start();
        // Real time for the delivered audio to be taken up through the event loop before the test
        // goes on.
        while (t.elapsed() < 150) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
    }

    std::shared_ptr<hal::SimulatedHardware> hw;
    std::uint32_t mic = 0, speakers = 0;
    std::shared_ptr<ScriptedMicPermission> permission;
    std::shared_ptr<ScriptedFilePanel> panel;
    std::shared_ptr<RecordingRevealer> revealer;
    SimulatedSpeech speech;
    // The page keeps the addresses of clock and speech, so both are declared before it and outlive
    // it.
    SteppedClock clock;
    QTemporaryDir files;
    int fileCount = 0;
    std::unique_ptr<VoiceEngine> engine;
    std::unique_ptr<AudioDeviceList> devices;
    std::unique_ptr<VoiceCloner> cloner;
    std::unique_ptr<CloneLibrary> library;
    AppEnvironment env;
    std::unique_ptr<CloneView> page;
};
