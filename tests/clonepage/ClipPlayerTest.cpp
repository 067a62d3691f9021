/*
 * Checks how ClipPlayer starts, replaces and ends a preview, judged by the path in playing(), the
 * playingChanged signal, and the unit counts and rendered samples of the simulated hardware `hw`.
 * Output time moves through hw->advance, while ends and lost devices are noticed on the main
 * thread, so play() first advances the output and then runs the event loop. Tests of starting and
 * stopping look at the player straight after the call, without play(). The table tests build a new
 * player for each case, so no preview carries over into the next.
 */
#include "PageFixture.h"

#include "clonepage/ClipPlayer.h"

// The preview player on the simulated sound system: the test's clock drives the output.
class ClipPlayerTest : public PageFixture {
protected:
    // Runs the output for `seconds` and lets the main thread see the result.
    void play(double seconds) {
        // Seconds become frames at 48000 a second: play(0.2) advances 9600 frames.
        hw->advance(std::uint32_t(48000 * seconds), 480);
        const int polls = 3;
        for (int i = 0; i < polls; ++i) {
            // Real time, unlike the output's: each round lasts 5 ms longer than kFinishPollMs, so
            // a timer of that interval falls due within it.
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < ClipPlayer::kFinishPollMs + 5) QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    // Squares keep the two halves of a wave from cancelling, so the sum is above zero as soon as
    // one sample isn't silent.
    static double energy(const std::vector<float>& x) {
        double e = 0;
        for (float v : x) e += double(v) * v;
        return e;
    }
};

TEST_F(ClipPlayerTest, ToggleStopsTheFileThatPlaysAndSwitchesToAnotherOne) {
    ClipPlayer player;
    const QString a = toneFile(2.0, "a.wav"), b = toneFile(2.0, "b.wav");
    player.toggle(a);
    EXPECT_EQ(player.playing(), a);
    EXPECT_EQ(hw->startedUnits(), 1);
    player.toggle(b);
    EXPECT_EQ(player.playing(), b) << "the second file replaces the first";
    EXPECT_EQ(hw->startedUnits(), 1) << "only one preview is ever audible";
    player.toggle(b);
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(hw->startedUnits(), 0);
}

TEST_F(ClipPlayerTest, ThePreviewIsTheFileUnchangedOnTheDefaultOutput) {
    ClipPlayer player;
    player.play(toneFile(0.5, "tone.wav"));  // 24 kHz mono
    hw->advance(4800, 480);
    const auto out = hw->rendered(speakers);
    ASSERT_EQ(out.size(), 2u);
    // Half a second at 24 kHz is 12000 samples, so 4800 frames end inside the file. Sample 1
    // should be about 0.0115; played at half speed it would be about 0.0058, far outside the 1e-4
    // tolerance.
    ASSERT_GE(out[0].size(), 4800u);
    // The stream runs at the file's rate: the first frames are the file's first samples.
    for (int i = 1; i < 50; ++i)
        EXPECT_NEAR(out[0][std::size_t(i)], 0.2f * float(std::sin(2.0 * M_PI * 220.0 * i / 24000)), 1e-4) << i;
    EXPECT_EQ(out[0], out[1]) << "a mono file plays on both channels";
}

TEST_F(ClipPlayerTest, AFileThatCannotBePlayedEndsTheRunningPreviewAndPlaysNothing) {
    const QString good = toneFile(2.0, "good.wav");
    const QString text = files.filePath("notes.wav");
    clonetest::writeBytes(text, "this is not audio");
    struct Case {
        const char* what;
        // Runs once the good preview plays, so a failure set up here hits only the second start.
        // It returns the path to play.
        std::function<QString()> prepare;
    } cases[] = {
        {"not audio", [&] { return text; }},
        {"missing", [&] { return files.filePath("missing.wav"); }},
        {"stream does not start", [&] { hw->failStep("start", 5); return toneFile(1.0, "x.wav"); }},
        {"no output device", [&] { hw->setDefaultDevice(hal::Scope::output, 0); return toneFile(1.0, "y.wav"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Failures and the default device live in `hw`, which outlasts the case: without this
        // reset the good file would meet the previous case's fault.
        hw->clearFailures();
        hw->setDefaultDevice(hal::Scope::output, speakers);
        ClipPlayer player;
        player.play(good);
        ASSERT_EQ(player.playing(), good);
        // Connected after the good file started, so that start isn't counted. Stopping the old
        // preview and failing the new one must together give one signal.
        int changes = 0;
        QObject::connect(&player, &ClipPlayer::playingChanged, [&] { ++changes; });
        const QString bad = c.prepare();
        player.play(bad);
        EXPECT_FALSE(player.playing());
        EXPECT_EQ(hw->startedUnits(), 0);
        EXPECT_EQ(changes, 1) << "published once, as idle";
    }
}

TEST_F(ClipPlayerTest, TheEndOfTheFileReturnsToIdleButAReplacedPreviewNeverEndsTheNewOne) {
    ClipPlayer player;
    const QString shortFile = toneFile(0.3, "short.wav"), longFile = toneFile(3.0, "long.wav");
    player.play(shortFile);
    play(0.2);
    EXPECT_EQ(player.playing(), shortFile) << "still playing before its end";
    // 0.7 s in all, past the 0.3 s file's end.
    play(0.5);
    EXPECT_FALSE(player.playing()) << "the end of the file ends the preview";
    EXPECT_EQ(hw->startedUnits(), 0);

    player.play(shortFile);
    play(0.1);
    player.play(longFile);  // replaces the short one before its end
    // The short file had 0.2 s left, so its end falls within this second, while the long one still
    // has 2 s to go.
    play(1.0);              // past the end the short file would have had
    EXPECT_EQ(player.playing(), longFile);
    EXPECT_GT(energy(hw->rendered(speakers)[0]), 0.0);
}

TEST_F(ClipPlayerTest, APreviewWhoseStreamOrDeviceGoesReturnsToIdle) {
    // Each case plays on a device of its own, beside another output.
    using Device = hal::AudioObjectID;
    struct Case {
        const char* what;
        std::function<void(Device out, Device other)> happen;
        // Whether the event must end the preview; losing an unrelated device must not even signal
        // a change.
        bool ends;
    } cases[] = {
        {"the server ends the stream", [&](Device out, Device) { hw->endStreams(out); }, true},
        {"the output device goes away", [&](Device out, Device) { hw->removeDevice(out); }, true},
        {"another device goes away", [&](Device, Device other) { hw->removeDevice(other); }, false},
    };
    hal::SimulatedHardware::DeviceSpec spec;
    spec.outputChannels = 2;
    const QString file = toneFile(3.0, "long.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's name keeps the uids distinct, as devices of earlier cases may still be there.
        spec.uid = QString("out-%1").arg(c.what);
        const Device out = hw->addDevice(spec);
        spec.uid = QString("other-%1").arg(c.what);
        const Device other = hw->addDevice(spec);
        hw->setDefaultDevice(hal::Scope::output, out);
        ClipPlayer player;
        player.play(file);
        play(0.1);
        ASSERT_EQ(player.playing(), file);
        int changes = 0;
        QObject::connect(&player, &ClipPlayer::playingChanged, [&] { ++changes; });
        c.happen(out, other);
        play(0.1);  // an ended stream gets no further callback
        if (c.ends) {
            EXPECT_FALSE(player.playing()) << "the row shows the play symbol again";
            EXPECT_EQ(changes, 1);
            // Counts live units, not started ones: a stream merely stopped but still held would
            // fail here.
            EXPECT_EQ(hw->liveUnits(), 0) << "the ended preview's stream is released";
        } else {
            EXPECT_EQ(player.playing(), file);
            EXPECT_EQ(changes, 0);
            EXPECT_EQ(hw->startedUnits(), 1);
        }
    }
}

TEST_F(ClipPlayerTest, AStreamThatDidNotStartLeavesNothingForItsDeviceToWake) {
    // The preview that failed is gone; its device going away later must reach nothing of it.
    ClipPlayer player;
    hw->failStep("start", 5);
    player.play(toneFile(1.0, "x.wav"));
    EXPECT_FALSE(player.playing());
    // Cleared first, so the removal is the only event left to act on the player, which is still
    // alive.
    hw->clearFailures();
    hw->removeDevice(speakers);
    // Runs the event loop, giving anything the removal queued for the player its chance to arrive.
    play(0.1);
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(hw->liveUnits(), 0);
}
