/*
 * Drives MicCapture and DeviceOutput against simulated devices, from opening the units to their
 * release. Constructing either object performs the whole setup, so the first tests make one step
 * at a time fail and compare the thrown message. The later ones start the units and move time on:
 * the microphone callback hands samples to onAudio and then to the bridge, and the output callback
 * asks a render function for its samples. Limits, failed renders and exceptions inside the
 * callbacks are covered as well.
 */
#include "SimulatedSystem.h"

#include "support/AllocationCounter.h"
#include "devices/DeviceOutput.h"
#include "devices/MicCapture.h"
#include "ErrorMessage.h"
#include "platform/core/CallbackGuard.h"

#include <stdexcept>

#include <atomic>

class IOUnitsTest : public SimulatedSystem {
protected:
    // The microphone has two channels and runs at 44.1 kHz while the speakers keep their default
    // rate, so mono mixing and the device's own rate both show in the results.
    void SetUp() override {
        SimulatedSystem::SetUp();
        Spec m = input("Mic", "mic", 2);
        m.inputSampleRate = 44100;
        mic = hw->addDevice(m);
        speakers = hw->addDevice(output("Speakers"));
    }
    std::uint32_t mic = 0, speakers = 0;
};

// The destructor does not run for an object whose constructor throws, so liveUnits() == 0 shows
// that a setup broken off halfway closes the unit it had opened.
TEST_F(IOUnitsTest, MicrophoneSetupFailuresGiveTheirMessagesAndLeaveNothingOpen) {
    struct Case {
        const char* step;
        const char* message;
    } cases[] = {
        {"newInstance", "Couldn't open the microphone (error 6)."},
        {"newInstanceNull", "Couldn't open the microphone."},
        {"setEnableIO", "Couldn't enable input (error 6)."},
        {"setCurrentDevice", "Couldn't select the microphone (error 6)."},
        {"streamFormat", "Couldn't read the microphone format (error 6)."},
        {"setStreamFormat", "Couldn't set the microphone format (error 6)."},
        {"setInputCallback", "Couldn't listen to the microphone (error 6)."},
        {"initialize", "Couldn't start the microphone (error 6)."},
    };
    for (const auto& c : cases) {
        // Without this the failure of the previous round would stay set, and the earlier step
        // could hide the one under test.
        hw->clearFailures();
        hw->failStep(c.step, 6);
        EXPECT_EQ(messageOf([&] { MicCapture capture(mic); }), c.message) << c.step;
        EXPECT_EQ(hw->liveUnits(), 0) << c.step;
    }
    hw->clearFailures();
    EXPECT_EQ(messageOf([&] { MicCapture capture(999); }), "Couldn't select the microphone (error 5).");
    Spec silent = input("Silent");
    silent.inputSampleRate = 0;
    EXPECT_EQ(messageOf([&] { MicCapture capture(hw->addDevice(silent)); }), "No microphone input is available.")
        << "a microphone whose format reports a rate of 0";
    EXPECT_EQ(messageOf([&] { MicCapture capture(speakers); }), "No microphone input is available.")
        << "a device without input";
    // The missing component comes last, since it makes the opening of any microphone fail from
    // here on.
    hw->setComponentAvailable(false);
    EXPECT_EQ(messageOf([&] { MicCapture capture(mic); }), "The microphone driver isn't available.");
    EXPECT_EQ(hw->liveUnits(), 0);
}

TEST_F(IOUnitsTest, OutputSetupFailuresGiveTheirMessagesAndLeaveNothingOpen) {
    struct Case {
        const char* step;
        const char* message;
    } cases[] = {
        {"newInstance", "Couldn't open the output (error 3)."},
        {"newInstanceNull", "Couldn't open the output."},
        {"setCurrentDevice", "Couldn't select the output device (error 3)."},
        {"setStreamFormat", "Couldn't set the output format (error 3)."},
        {"setRenderCallback", "Couldn't connect the output (error 3)."},
        {"initialize", "Couldn't prepare the output (error 3)."},
    };
    const AudioFormat f = AudioFormat::standard(48000, 2);
    // The render function is never asked for samples here, as each construction fails before a
    // unit could be started.
    auto silent = [](std::uint32_t, IOBufferList*) { return 0; };
    for (const auto& c : cases) {
        hw->clearFailures();
        hw->failStep(c.step, 3);
        EXPECT_EQ(messageOf([&] { DeviceOutput out(speakers, f, silent); }), c.message) << c.step;
        EXPECT_EQ(hw->liveUnits(), 0) << c.step;
    }
    hw->clearFailures();
    hw->setComponentAvailable(false);
    EXPECT_EQ(messageOf([&] { DeviceOutput out(speakers, f, silent); }), "The audio output driver isn't available.");
}

// Any status other than 0 throws, negative ones included, and the text is "Couldn't", the given
// action and the number. With 0 nothing is thrown, so messageOf() returns an empty text.
TEST_F(IOUnitsTest, CheckUsesTheStatusForm) {
    EXPECT_EQ(messageOf([] { MicCapture::check(-50, "start the microphone"); }),
              "Couldn't start the microphone (error -50).");
    EXPECT_EQ(messageOf([] { DeviceOutput::check(7, "start the output"); }), "Couldn't start the output (error 7).");
    EXPECT_EQ(messageOf([] { DeviceOutput::check(0, "start the output"); }), "");
}

TEST_F(IOUnitsTest, MicrophoneCapturesMonoAtTheDeviceRateThroughCallbackAndBridge) {
    MicCapture capture(mic);
    EXPECT_EQ(capture.sampleRate, 44100);
    EXPECT_EQ(capture.buffer->format(), AudioFormat::standard(44100, 1));
    EXPECT_EQ(capture.buffer->frameCapacity(), 8192u);
    // 882 samples are 20 ms at 44.1 kHz.
    EXPECT_EQ(capture.bridge->cushion(), 882);
    std::vector<float> seen;
    capture.onAudio = [&](PcmBuffer& b) {
        // Before the second block of 500, for example, both sides are 500. A bridge written first
        // would already hold 1000.
        EXPECT_EQ(capture.bridge->count(), static_cast<int>(seen.size())) << "handed on before the bridge";
        seen.insert(seen.end(), b.channel(0), b.channel(0) + b.frameLength());
    };
    std::vector<float> signal(2000);
    for (int i = 0; i < 2000; ++i) signal[i] = static_cast<float>(i) / 2000.0f;
    hw->feedInput(mic, signal);
    MicCapture::check(capture.unit->start(), "start the microphone");
    // Four blocks of 500 frames. The 2000 samples stay below the bridge's cap of six cushions (6 *
    // 882 = 5292), so none are dropped and the count matches the signal.
    hw->advance(2000, 500);
    EXPECT_EQ(seen, signal);
    EXPECT_EQ(capture.bridge->count(), 2000);
}

TEST_F(IOUnitsTest, TooManyFramesAreRefusedAndNothingIsWritten) {
    MicCapture capture(mic);
    bool called = false;
    capture.onAudio = [&](PcmBuffer&) { called = true; };
    capture.unit->start();
    // One frame more than the buffer's capacity of 8192. The callback has to refuse the block
    // before the listener or the bridge sees any of it.
    EXPECT_EQ(hw->deliverInput(mic, 8193), -10874);
    EXPECT_FALSE(called);
    EXPECT_EQ(capture.bridge->count(), 0);
    // 8192 frames fit the buffer but exceed the bridge's cap of 5292, which is why only 1764
    // remain.
    EXPECT_EQ(hw->deliverInput(mic, 8192), 0);
    EXPECT_EQ(capture.bridge->count(), 2 * 882) << "written, then cut back to two cushions";
    hw->failStep("render", 9);
    EXPECT_EQ(hw->deliverInput(mic, 100), 9) << "a failed render goes back to the sound system";
    EXPECT_EQ(capture.bridge->count(), 2 * 882);
}

TEST_F(IOUnitsTest, OutputFormatFollowsTheNominalRate) {
    Spec zero = output("Zero");
    zero.nominalSampleRate = 0;
    Spec unreadable = output("Unreadable");
    // The rate is optional in the spec; a reset one stands for a device whose rate can't be read.
    // Both this and a rate of 0 fall back to 48000.
    unreadable.nominalSampleRate.reset();
    Spec fast = output("Fast");
    fast.nominalSampleRate = 96000;
    EXPECT_EQ(DeviceOutput::format(hw->addDevice(zero)), AudioFormat::standard(48000, 2));
    EXPECT_EQ(DeviceOutput::format(hw->addDevice(unreadable)), AudioFormat::standard(48000, 2));
    EXPECT_EQ(DeviceOutput::format(hw->addDevice(fast)), AudioFormat::standard(96000, 2));
}

// The inner block ends the life of both objects before liveUnits() is checked. The counter is
// declared before the output that uses it by reference, so the output is destroyed first and can't
// call into a dead counter.
TEST_F(IOUnitsTest, OutputRendersFromItsFunctionAndReleasingStopsEverything) {
    {
        MicCapture capture(mic);
        auto bridge = capture.bridge;
        std::atomic<int> calls{0};
        DeviceOutput out(speakers, DeviceOutput::format(speakers), [&, bridge](std::uint32_t frames, IOBufferList* l) {
            ++calls;
            bridge->read(*l, frames);
            return 0;
        });
        EXPECT_EQ(out.format(), AudioFormat::standard(48000, 2));
        std::vector<float> ones(4000, 1.0f);
        hw->feedInput(mic, ones);
        capture.unit->start();
        out.unit->start();
        EXPECT_EQ(hw->startedUnits(), 2);
        // The counts are copied out of the scope and compared after it, so that only the delivery
        // itself is measured and not the test macros.
        std::uint64_t allocations, locks;
        {
            AllocationCounter::Scope scope;  // the microphone's callback
            // 1000 frames are more than the cushion of 882, so the bridge is already primed when
            // the output first reads, and the first rendered sample is 1 rather than priming
            // silence.
            hw->deliverInput(mic, 1000);
            allocations = scope.allocations();
            locks = scope.locks();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(locks, 0u);
        hw->advance(2000, 500);
        const auto r = hw->rendered(speakers);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], r[1]);
        EXPECT_GT(calls.load(), 0);
        EXPECT_EQ(r[0].front(), 1.0f);
    }
    EXPECT_EQ(hw->liveUnits(), 0);
}

TEST_F(IOUnitsTest, ARenderCallbackWithoutBuffersIsNotPassedOn) {
    bool called = false;
    DeviceOutput out(speakers, DeviceOutput::format(speakers), [&](std::uint32_t, IOBufferList*) {
        called = true;
        return 0;
    });
    std::uint32_t flags = 0;
    hal::TimeStamp ts;
    // The callback is called directly with a null list. It reports success without calling the
    // function, which would otherwise dereference the null pointer.
    EXPECT_EQ(DeviceOutput::renderCallback(&out, &flags, &ts, 0, 512, nullptr), 0);
    EXPECT_FALSE(called);
}

TEST_F(IOUnitsTest, ThrowingCallbacksBecomeSilenceOrAnErrorNotAnAbort) {
    // The output's function throws (an empty one throws bad_function_call) and the
    // microphone's listener throws: neither may leave the stream thread's callback.
    for (bool empty : {false, true}) {
        MicCapture capture(mic);
        capture.onAudio = [](PcmBuffer&) { throw std::runtime_error("listener failed"); };
        DeviceOutput::Render throwing;
        if (!empty) throwing = [](std::uint32_t, IOBufferList*) -> std::int32_t { throw std::runtime_error("render failed"); };
        DeviceOutput out(speakers, DeviceOutput::format(speakers), throwing);
        // The counter is static and carries over from earlier rounds and tests, so only the
        // difference counts: at least one exception from the listener and one from the render
        // function.
        const auto caughtBefore = CallbackGuard::caught();
        hw->feedInput(mic, std::vector<float>(4000, 0.5f));
        capture.unit->start();
        out.unit->start();
        hw->advance(2000, 500);
        EXPECT_GE(CallbackGuard::caught(), caughtBefore + 2) << empty;
        // The microphone's samples still reach its bridge.
        EXPECT_GT(capture.bridge->count(), 0) << empty;
        std::uint32_t flags = 0;
        hal::TimeStamp ts;
        std::vector<float> samples(512);
        // A valid list of one mono buffer with 512 samples, so the non-zero result below comes
        // from the throwing function and not from missing buffers.
        IOBufferList list;
        list.numberBuffers = 1;
        list.buffers[0].numberChannels = 1;
        list.buffers[0].dataByteSize = 512 * sizeof(float);
        list.buffers[0].data = samples.data();
        EXPECT_NE(DeviceOutput::renderCallback(&out, &flags, &ts, 0, 512, &list), 0) << empty;
    }
}
