// Loopback latency through the live path's units on the private sound server:
// impulses played into the test microphone travel MicCapture -> MicBridge -> DeviceOutput into
// the test speakers. Both ends are recorded from the sinks' monitors with the same clock, so
// the figure is the time from an impulse reaching the microphone to it leaving the speakers.
//
//   eval "$(scripts/sound-server start)"; build/bin/bench_loopback [seconds] [--churn]
//
// --churn: meanwhile another client loads and unloads a null sink of its own every 30 ms.
#include "devices/DeviceOutput.h"
#include "devices/MicCapture.h"
#include "engine/VoiceEngineError.h"
#include "platform/hal/PulseAudioHardware.h"
#include "platform/hal/PulseConnection.h"
#include "platform/hal/PulseIOUnit.h"
#include "support/SinkChurn.h"

#include "ImpulseProbe.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Starts the microphone and output units, joins them through the capture's bridge, and lets a
// separate probe connection play impulses and note their onsets at both ends. After a settling
// period the onsets gathered so far are thrown away and the xrun count is taken as a baseline, so
// start-up does not colour the figures. Once the measuring time is over, each onset at the
// speakers is paired with the latest earlier one at the microphone, and the sorted delays give
// median, minimum and maximum.
constexpr double kRate = 48000;
constexpr int kImpulseEvery = 12000;  // 250 ms
constexpr int kImpulseLength = 48;
constexpr float kThreshold = 0.25f;

}  // namespace

// Exits with 2 when the server, its devices or the probe connection are not available, with 1 when
// the units do not start or too few impulses arrive, and with 0 once figures are printed.
int main(int argc, char** argv) {
    double seconds = 30.0;
    bool churn = false;
    for (int i = 1; i < argc; ++i) {
        // Whatever is not the flag is read as the duration, and the last one wins. At four
        // impulses a second, the ten delays required below need about 2.5 seconds or more.
        if (std::string(argv[i]) == "--churn") churn = true;
        else seconds = std::atof(argv[i]);
    }
    // Checked before any connection is made, since the PulseAudio client library would otherwise
    // fall back to the user's default server.
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set: eval \"$(scripts/sound-server start)\" first\n");
        return 2;
    }
    auto hw = std::make_shared<hal::PulseAudioHardware>();
    hal::AudioHardware::setShared(hw);
    const auto mic = deviceWithUID(*hw, "mivo_test_mic_feed");
    const auto speakers = deviceWithUID(*hw, "mivo_test_speakers");
    if (!mic || !speakers) {
        std::fprintf(stderr, "the private sound server's test devices are missing\n");
        return 2;
    }

    // The measuring side: its own connection and thread.
    hal::PulseConnection probe(std::nullopt, "bench-probe");
    if (probe.connect(std::chrono::seconds(3)) != 0) {
        std::fprintf(stderr, "cannot connect to the sound server\n");
        return 2;
    }
    Recorder atMic, atSpeakers;
    Injector injector;
    injector.every = kImpulseEvery;
    injector.length = kImpulseLength;
    atMic.threshold = atSpeakers.threshold = kThreshold;
    listen(probe, atMic, atSpeakers);

    std::unique_ptr<MicCapture> capture;
    std::unique_ptr<DeviceOutput> output;
    try {
        capture = std::make_unique<MicCapture>(*mic);
        // The callback captures its own copy of this handle, so it does not reach through the
        // capture object while rendering.
        auto bridge = capture->bridge;
        output = std::make_unique<DeviceOutput>(*speakers, DeviceOutput::format(*speakers),
                                                [bridge](std::uint32_t frames, IOBufferList* list) {
                                                    bridge->read(*list, frames);
                                                    return 0;
                                                });
        // The microphone starts first, so the bridge can begin to fill before the output asks for
        // audio.
        MicCapture::check(capture->unit->start(), "start the microphone");
        DeviceOutput::check(output->unit->start(), "start the output");
    } catch (const VoiceEngineError& e) {
        std::fprintf(stderr, "%s\n", e.localizedDescription().toUtf8().constData());
        return 1;
    }

    std::string realtime;
    for (hal::IOUnit* unit : {capture->unit.get(), output->unit.get()}) {
        const auto* pulse = dynamic_cast<hal::PulseIOUnit*>(unit);
        // A unit of another class, or one with no outcome to report, is printed as unknown. The
        // microphone's entry comes first, then the output's.
        const auto outcome = pulse ? pulse->realtime() : std::nullopt;
        realtime += std::string(realtime.empty() ? "" : ", ") +
                    (outcome ? hal::RealtimeScheduling::describe(*outcome) : "unknown");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    startImpulses(probe, injector);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t xrunsBefore = capture->unit->xruns() + output->unit->xruns();
    {
        // Both lists are emptied under both locks. An impulse still on its way then reaches the
        // speakers without a partner at the microphone, and the pairing below skips it.
        std::lock_guard a(atMic.lock), b(atSpeakers.lock);
        atMic.onsets.clear();
        atSpeakers.onsets.clear();
    }
    std::unique_ptr<SinkChurn> churner;
    if (churn) churner = std::make_unique<SinkChurn>();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before the churner is destroyed, so xruns during its teardown are not counted; its
    // cycle count must also be taken while it still exists.
    const std::uint64_t xruns = capture->unit->xruns() + output->unit->xruns() - xrunsBefore;
    const int churned = churner ? churner->cycles() : 0;
    churner.reset();

    std::vector<double> inTimes, outTimes;
    {
        // Copying under the locks keeps the recorders blocked only briefly; the pairing then works
        // on the copies.
        std::lock_guard a(atMic.lock), b(atSpeakers.lock);
        inTimes = atMic.onsets;
        outTimes = atSpeakers.onsets;
    }
    std::vector<double> delays;
    for (double out : outTimes) {
        // The latest impulse at the microphone before this one left the speakers.
        auto it = std::upper_bound(inTimes.begin(), inTimes.end(), out);
        if (it == inTimes.begin()) continue;
        const double d = out - *std::prev(it);
        // With microphone onsets at 10.000 and 10.250 s, a speaker onset at 10.040 s pairs with
        // 10.000 and gives 40 ms. Pairing presumes a true delay shorter than the 250 ms interval,
        // and a longer gap, as after a missed microphone onset, is dropped.
        if (d >= 0 && d < kImpulseEvery / kRate) delays.push_back(d * 1000.0);
    }
    release(probe, {&atMic.stream, &atSpeakers.stream, &injector.stream});
    // The output goes before the capture because its callback reads from the capture's bridge.
    output.reset();
    capture.reset();
    if (delays.size() < 10) {
        std::fprintf(stderr, "only %zu impulses came through (%zu played)\n", delays.size(), inTimes.size());
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    // For an even count this is the upper of the two middle values: of 120 delays, the 61st. The
    // minimum and maximum below also rely on the sort.
    const double median = delays[delays.size() / 2];
    std::printf("impulses: %zu\n", delays.size());
    std::printf("loopback_latency_ms: %.1f ms\n", median);
    std::printf("loopback_latency_min_ms: %.1f ms\n", delays.front());
    std::printf("loopback_latency_max_ms: %.1f ms\n", delays.back());
    std::printf("xruns: %llu\n", static_cast<unsigned long long>(xruns));
    std::printf("stream_threads: %s\n", realtime.c_str());
    if (churn) std::printf("churned_sinks: %d\n", churned);
    hal::AudioHardware::setShared(nullptr);
    return 0;
}
