#pragma once

// Impulses played into a sound-server sink and found again in a recorded stream, for the
// benchmarks that measure a delay through real streams. The stream callbacks run on the
// connection's thread; the onsets are read under the recorder's lock.

#include "platform/hal/AudioHardware.h"
#include "platform/hal/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

inline double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Finds the onsets of impulses in a recorded mono stream at `rate` and gives each its time.
struct Recorder {
    pa_stream* stream = nullptr;
    float threshold = 0.25f;
    double rate = 48000;
    std::mutex lock;
    std::vector<double> onsets;
    bool quiet = true;
    int quietRun = 0;

    static void onRead(pa_stream* s, std::size_t, void* self) {
        auto* r = static_cast<Recorder*>(self);
        while (pa_stream_readable_size(s) > 0) {
            pa_usec_t latency = 0;
            int negative = 0;
            const bool haveLatency = pa_stream_get_latency(s, &latency, &negative) == 0;
            const void* data;
            std::size_t bytes;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const double now = nowSeconds();
            const std::size_t n = bytes / sizeof(float);
            // The first sample of the chunk reached the monitor `latency` ago.
            const double first = now - (haveLatency && !negative ? latency / 1e6 : 0.0);
            if (data) {
                const auto* x = static_cast<const float*>(data);
                for (std::size_t i = 0; i < n; ++i) {
                    const bool loud = std::fabs(x[i]) > r->threshold;
                    if (loud && r->quiet) {
                        std::lock_guard g(r->lock);
                        r->onsets.push_back(first + static_cast<double>(i) / r->rate);
                        r->quiet = false;
                        r->quietRun = 0;
                    } else if (!loud && !r->quiet && ++r->quietRun > 2400) {
                        r->quiet = true;
                    } else if (loud) {
                        r->quietRun = 0;
                    }
                }
            }
            pa_stream_drop(s);
        }
    }
    void clear() {
        std::lock_guard g(lock);
        onsets.clear();
    }
    std::vector<double> take() {
        std::lock_guard g(lock);
        return onsets;
    }
};

// Plays an impulse of `length` frames every `every` frames into a mono sink.
struct Injector {
    pa_stream* stream = nullptr;
    int every = 12000;
    int length = 48;
    long long position = 0;
    std::vector<float> block = std::vector<float>(48000);
    static void onWrite(pa_stream* s, std::size_t bytes, void* self) {
        auto* in = static_cast<Injector*>(self);
        std::size_t frames = std::min(bytes / sizeof(float), in->block.size());
        for (std::size_t i = 0; i < frames; ++i) {
            const long long p = in->position + static_cast<long long>(i);
            in->block[i] = (p % in->every) < in->length ? 0.8f : 0.0f;
        }
        pa_stream_write(s, in->block.data(), frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        in->position += static_cast<long long>(frames);
    }
};

// 5 ms fragments, two of them queued: the probe's own streams add little delay.
inline pa_buffer_attr smallBuffers(const pa_sample_spec& spec) {
    pa_buffer_attr a;
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(5000, &spec));
    a.maxlength = static_cast<std::uint32_t>(-1);
    a.tlength = 2 * fragment;
    a.prebuf = static_cast<std::uint32_t>(-1);
    a.minreq = fragment;
    a.fragsize = fragment;
    return a;
}

inline std::optional<std::uint32_t> deviceWithUID(hal::AudioHardware& hw, const char* uid) {
    for (auto id : hw.deviceIDs())
        if (hw.uid(id) == QString::fromLatin1(uid)) return id;
    return std::nullopt;
}

namespace probe_streams {
inline const pa_sample_spec kMono{PA_SAMPLE_FLOAT32NE, 48000, 1};
inline pa_stream_flags_t flags() {
    return static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                          PA_STREAM_INTERPOLATE_TIMING);
}
}  // namespace probe_streams

// Records the test microphone's feed and the test speakers' monitor (48 kHz mono) on `probe`.
inline void listen(hal::PulseConnection& probe, Recorder& atMic, Recorder& atSpeakers) {
    const pa_buffer_attr attr = smallBuffers(probe_streams::kMono);
    hal::PulseConnection::Lock lock(probe);
    for (auto [rec, source] : {std::pair{&atMic, "mivo_test_mic_feed.monitor"},
                               std::pair{&atSpeakers, "mivo_test_speakers.monitor"}}) {
        rec->stream = pa_stream_new(probe.context(), "bench monitor", &probe_streams::kMono, nullptr);
        pa_stream_set_read_callback(rec->stream, &Recorder::onRead, rec);
        pa_stream_connect_record(rec->stream, source, &attr, probe_streams::flags());
    }
}

// Plays the injector's impulses into the test microphone's feed on `probe`.
inline void startImpulses(hal::PulseConnection& probe, Injector& injector) {
    const pa_buffer_attr attr = smallBuffers(probe_streams::kMono);
    hal::PulseConnection::Lock lock(probe);
    injector.stream = pa_stream_new(probe.context(), "bench impulses", &probe_streams::kMono, nullptr);
    pa_stream_set_write_callback(injector.stream, &Injector::onWrite, &injector);
    pa_stream_connect_playback(injector.stream, "mivo_test_mic_feed", &attr, probe_streams::flags(), nullptr, nullptr);
}

// Disconnects and frees the streams; each pointer is left null.
inline void release(hal::PulseConnection& probe, std::initializer_list<pa_stream**> streams) {
    hal::PulseConnection::Lock lock(probe);
    for (pa_stream** s : streams) {
        if (!*s) continue;
        pa_stream_disconnect(*s);
        pa_stream_unref(*s);
        *s = nullptr;
    }
}
