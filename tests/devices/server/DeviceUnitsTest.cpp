#include "SoundServer.h"

#include "devices/AudioDeviceList.h"
#include "devices/DeviceOutput.h"
#include "devices/MicCapture.h"
#include "devices/ErrorMessage.h"
#include "support/SinkChurn.h"
#include "platform/hal/PulseIOUnit.h"

#include <sched.h>

#include <thread>

#include <QFile>
#include <QProcess>

#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>
#include <QTemporaryDir>

#include <cmath>

namespace {

constexpr double kRate = 48000;

std::vector<float> chirp(double seconds) {
    const int n = static_cast<int>(seconds * kRate);
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        const double t = i / kRate;
        const double f0 = 200, f1 = 4000;
        v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds))));
    }
    return v;
}

void writeRaw(const QString& path, const std::vector<float>& v) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<qint64>(v.size() * sizeof(float)));
}

std::vector<float> floats(const QByteArray& b) {
    std::vector<float> v(static_cast<std::size_t>(b.size()) / sizeof(float));
    std::memcpy(v.data(), b.constData(), v.size() * sizeof(float));
    return v;
}

QStringList rawArgs(const QString& device, int channels = 1) {
    return {"--device=" + device, "--raw", "--format=float32le", "--channels=" + QString::number(channels),
            "--rate=48000", "--latency-msec=10"};
}

// Normalised correlation of `signal` with `recording` starting at `lag`.
double correlation(const std::vector<float>& signal, const std::vector<float>& recording, std::size_t lag) {
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < signal.size() && lag + i < recording.size(); ++i) {
        sxy += signal[i] * recording[lag + i];
        sxx += signal[i] * signal[i];
        syy += recording[lag + i] * recording[lag + i];
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

// The lag at which the recording best matches the start of the signal: a coarse search over
// the whole recording, then a fine one around the best coarse lag.
std::optional<std::size_t> align(const std::vector<float>& signal, const std::vector<float>& recording) {
    const std::vector<float> head(signal.begin(), signal.begin() + 4800);
    if (recording.size() < head.size()) return std::nullopt;
    auto best = [&](std::size_t from, std::size_t to, std::size_t step) {
        std::size_t at = from;
        double bestC = -2;
        for (std::size_t lag = from; lag <= to && lag + head.size() <= recording.size(); lag += step) {
            const double c = correlation(head, recording, lag);
            if (c > bestC) {
                bestC = c;
                at = lag;
            }
        }
        return std::pair{at, bestC};
    };
    const auto coarse = best(0, recording.size() - head.size(), 24);
    const auto fine = best(coarse.first > 48 ? coarse.first - 48 : 0, coarse.first + 48, 1);
    if (fine.second < 0.5) return std::nullopt;
    return fine.first;
}


}  // namespace

// Records the monitors of sinks on one connection of the test's own, every stream started
// under one lock, so the recordings start within a few milliseconds of each other. A silent
// low-latency stream into `awake` keeps that sink (nothing else plays into it yet) rendering
// in small blocks: an idle null sink renders seconds at a time, and its monitor then starts late.
class MonitorRecorder {
public:
    MonitorRecorder(const std::vector<std::pair<std::string, std::uint8_t>>& sources, const std::string& awake)
        : conn_(std::nullopt, "test-recorder") {
        if (conn_.connect(hal::PulseConnection::kTimeout) != 0 || !keepAwake(awake)) return;
        // The sink takes its new latency only once the silence plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hal::PulseConnection::Lock lock(conn_);
        for (const auto& [source, channels] : sources) {
            auto track = std::make_unique<Track>();
            track->owner = this;
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, channels};
            track->stream = pa_stream_new(conn_.context(), "test monitor", &spec, nullptr);
            if (!track->stream) return;
            pa_stream_set_read_callback(track->stream, &MonitorRecorder::onRead, track.get());
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
            if (pa_stream_connect_record(track->stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) return;
            tracks_.push_back(std::move(track));
        }
        ok_ = true;
    }
    ~MonitorRecorder() {
        hal::PulseConnection::Lock lock(conn_);
        if (silence_) {
            pa_stream_set_write_callback(silence_, nullptr, nullptr);
            pa_stream_disconnect(silence_);
            pa_stream_unref(silence_);
        }
        for (auto& t : tracks_) {
            pa_stream_set_read_callback(t->stream, nullptr, nullptr);
            pa_stream_disconnect(t->stream);
            pa_stream_unref(t->stream);
        }
    }
    bool ok() const { return ok_; }
    std::vector<float> take(std::size_t track) {
        std::lock_guard g(lock_);
        return tracks_[track]->samples;
    }
    bool recording() {
        std::lock_guard g(lock_);
        for (auto& t : tracks_)
            if (t->samples.empty()) return false;
        return true;
    }

private:
    bool keepAwake(const std::string& awake) {
        hal::PulseConnection::Lock lock(conn_);
        const pa_sample_spec mono{PA_SAMPLE_FLOAT32NE, 48000, 1};
        silence_ = pa_stream_new(conn_.context(), "test silence", &mono, nullptr);
        if (!silence_) return false;
        pa_stream_set_write_callback(
            silence_,
            [](pa_stream* s, std::size_t bytes, void*) {
                void* data = nullptr;
                if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
                std::memset(data, 0, bytes);
                pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
            },
            nullptr);
        pa_buffer_attr quick{};
        quick.maxlength = static_cast<std::uint32_t>(-1);
        quick.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &mono));
        quick.prebuf = static_cast<std::uint32_t>(-1);
        quick.minreq = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_playback(silence_, awake.c_str(), &quick, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            return false;
        return conn_.waitUntil([this] { return pa_stream_get_state(silence_) == PA_STREAM_READY; },
                               hal::PulseConnection::kTimeout);
    }
    struct Track {
        MonitorRecorder* owner = nullptr;
        pa_stream* stream = nullptr;
        std::vector<float> samples;
    };
    static void onRead(pa_stream* s, std::size_t, void* t) {
        auto* track = static_cast<Track*>(t);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            {
                std::lock_guard g(track->owner->lock_);
                const auto* f = static_cast<const float*>(data);
                if (f) track->samples.insert(track->samples.end(), f, f + bytes / sizeof(float));
                else track->samples.resize(track->samples.size() + bytes / sizeof(float), 0.0f);  // a hole
            }
            pa_stream_drop(s);
        }
    }
    hal::PulseConnection conn_;
    pa_stream* silence_ = nullptr;
    std::mutex lock_;
    std::vector<std::unique_ptr<Track>> tracks_;
    bool ok_ = false;
};

// A plain client stream with the units' buffers (20 ms, requests of 10 ms) playing silence to
// the headphones while a measurement runs: when it underruns too, the server or the machine
// glitched, not the units.
class PlainStream {
public:
    PlainStream() {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("pacat", {"-v", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                 "--latency-msec=20", "--process-time-msec=10", "--device=mivo_test_headphones",
                                 "/dev/zero"});
        process_.waitForStarted(5000);
    }
    ~PlainStream() { underruns(); }
    int underruns() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
            underruns_ = int(process_.readAll().count("underrun"));
        }
        return underruns_;
    }

private:
    QProcess process_;
    int underruns_ = 0;
};

class DeviceUnitsTest : public SoundServer {
protected:
    int streams() {
        return pactl({"list", "short", "source-outputs"}).split('\n', Qt::SkipEmptyParts).size() +
               pactl({"list", "short", "sink-inputs"}).split('\n', Qt::SkipEmptyParts).size();
    }
    int clients() { return pactl({"list", "short", "clients"}).split('\n', Qt::SkipEmptyParts).size(); }
    // One measurement: no problem when the sound came through whole. A problem of the units
    // (a changed signal, xruns) or of the test's own player and recorder (the chirp never
    // reached the microphone's monitor, or it was recorded late). Failures of the setup are
    // reported at once and give no problem.
    struct Measurement {
        std::string problem;
        bool ofTheUnits = false;
    };
    Measurement loopback(bool churn);
    // A glitch can come from the machine (other work starving the server): a measurement is
    // taken again, up to five in all, only when the test's own tools failed or a plain stream
    // with the same buffers underran during it as well. A glitch of the units on a server
    // that kept a plain stream whole fails at once, and so does a fifth starved measurement
    // (saying so): a fault is never turned into a skip.
    void measureLoopback(bool churn) {
        std::string problem;
        for (int attempt = 0; attempt < 5; ++attempt) {
            PlainStream plain;
            const Measurement m = loopback(churn);
            if (m.problem.empty()) return;
            const int underruns = plain.underruns();
            if (m.ofTheUnits && underruns == 0) {
                ADD_FAILURE() << m.problem << " (a plain stream with the same buffers played on whole meanwhile)";
                return;
            }
            problem = m.problem + " (a plain stream underran " + std::to_string(underruns) + " times meanwhile)";
            std::printf("measuring again: %s\n", problem.c_str());
        }
        ADD_FAILURE() << "every measurement failed; the last: " << problem;
    }
};

// Plays a chirp into the test microphone while the microphone feeds the speakers through a
// bridge; both are recorded from the sinks' monitors (the speakers in stereo). Optionally
// another client churns a sink of its own all the while.
DeviceUnitsTest::Measurement DeviceUnitsTest::loopback(bool churn) {
    const auto mic = idOf("mivo_test_mic_feed");
    const auto speakers = idOf("mivo_test_speakers");
    EXPECT_TRUE(mic && speakers);
    if (!mic || !speakers) return {};
    MicCapture capture(*mic);
    EXPECT_EQ(capture.sampleRate, 48000);
    auto bridge = capture.bridge;
    DeviceOutput output(*speakers, DeviceOutput::format(*speakers), [bridge](std::uint32_t n, IOBufferList* l) {
        bridge->read(*l, n);
        return 0;
    });
    MicCapture::check(capture.unit->start(), "start the microphone");
    DeviceOutput::check(output.unit->start(), "start the output");
    const auto xrunsAtStart = capture.unit->xruns() + output.unit->xruns();
    std::unique_ptr<SinkChurn> churner;
    if (churn) {
        churner = std::make_unique<SinkChurn>(std::chrono::milliseconds(500));
        EXPECT_TRUE(churner->connected());
        if (!churner->connected()) return {};
    }

    QTemporaryDir dir;
    const auto signal = chirp(1.0);
    std::vector<float> padded(static_cast<std::size_t>(0.3 * kRate), 0.0f);
    padded.insert(padded.end(), signal.begin(), signal.end());
    padded.resize(padded.size() + static_cast<std::size_t>(0.3 * kRate), 0.0f);
    writeRaw(dir.filePath("in.raw"), padded);
    if (::testing::Test::HasFatalFailure()) return {};

    // Both recorders run before anything is played.
    MonitorRecorder recorder({{"mivo_test_mic_feed.monitor", 1}, {"mivo_test_speakers.monitor", 2}},
                             "mivo_test_mic_feed");
    if (!recorder.ok() || !waitFor([&] { return recorder.recording(); })) {
        ADD_FAILURE() << "the monitors can't be recorded";
        return {};
    }
    QProcess play;
    play.start("pacat", rawArgs("mivo_test_mic_feed") << dir.filePath("in.raw"));
    EXPECT_TRUE(waitFor([&] { return play.state() == QProcess::NotRunning; }, 10000));
    waitFor([] { return false; }, 500);
    const auto heard = recorder.take(0);
    const auto played = recorder.take(1);
    const int churned = churner ? churner->cycles() : 0;
    churner.reset();
    std::vector<float> channel[2];
    for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
        channel[0].push_back(played[i]);
        channel[1].push_back(played[i + 1]);
    }
    // The test's own player and recorder, not the units, carry the chirp to the microphone's
    // monitor: when it is missing there, the measurement is taken again.
    const auto atIn = align(signal, heard);
    if (!atIn) return {"nothing reached the microphone"};
    // What left the speakers is compared with what reached the microphone (not with the
    // chirp played into it), so a glitch of the player on a loaded machine can't count
    // against the units.
    const std::vector<float> reached(heard.begin() + std::ptrdiff_t(*atIn),
                                     heard.begin() + std::ptrdiff_t(std::min(heard.size(), *atIn + signal.size())));
    EXPECT_GT(reached.size(), signal.size() / 2);
    std::string problems;
    for (int c = 0; c < 2; ++c) {
        const auto atOut = align(signal, channel[c]);
        EXPECT_TRUE(atOut) << "nothing left the speakers on channel " << c;
        if (!atOut) return {};
        const double delayMs = (static_cast<double>(*atOut) - static_cast<double>(*atIn)) / kRate * 1000.0;
        // Should the microphone's monitor still start late, the measurement is taken again.
        if (delayMs < 0) return {"the microphone's recording started " + std::to_string(int(-delayMs)) + " ms late"};
        const double correlated = correlation(reached, channel[c], *atOut);
        if (correlated <= 0.9)
            problems += "channel " + std::to_string(c) + " correlates only " + std::to_string(correlated) + "; ";
        // The two recordings start within a few milliseconds of each other, so the difference
        // of the two alignments is about the delay the units and the bridge added (bench/loopback
        // measures it exactly: 30 to 50 ms, with 10 ms fragments and a 20 ms output buffer).
        RecordProperty(c == 0 ? "added_delay_ms_left" : "added_delay_ms_right", std::to_string(delayMs));
        std::printf("channel %d: correlation %.4f, added delay about %.1f ms\n", c, correlated, delayMs);
        EXPECT_GT(delayMs, 0) << "channel " << c;
        EXPECT_LT(delayMs, 100) << "channel " << c;
    }
    if (churn) {
        std::printf("sinks churned meanwhile: %d\n", churned);
        EXPECT_GE(churned, 5);
    }
    const auto xruns = capture.unit->xruns() + output.unit->xruns();
    if (xruns != 0)
        problems += std::to_string(xruns) + " xruns (" + std::to_string(xrunsAtStart) + " while starting)";
    return {problems, true};
}

TEST_F(DeviceUnitsTest, ASignalAtTheMicrophoneLeavesTheSpeakersUnchanged) { measureLoopback(false); }

TEST_F(DeviceUnitsTest, StartedStreamThreadsAskForRealtimeScheduling) {
    const auto speakers = idOf("mivo_test_speakers");
    ASSERT_TRUE(speakers);
    DeviceOutput output(*speakers, DeviceOutput::format(*speakers), [](std::uint32_t n, IOBufferList* l) {
        for (std::uint32_t b = 0; b < l->numberBuffers; ++b) std::memset(l->buffers[b].data, 0, n * sizeof(float));
        return 0;
    });
    auto* unit = dynamic_cast<hal::PulseIOUnit*>(output.unit.get());
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(unit->realtime().has_value());
    DeviceOutput::check(output.unit->start(), "start the output");
    ASSERT_TRUE(unit->realtime().has_value());
    // Where this process may schedule a thread SCHED_FIFO, so may the unit; elsewhere a
    // refusal leaves the stream running.
    bool permitted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    });
    probe.join();
    if (permitted) {
        EXPECT_NE(*unit->realtime(), hal::RealtimeScheduling::Outcome::refused);
    }
    EXPECT_EQ(output.unit->xruns(), 0u);
}

TEST_F(DeviceUnitsTest, ASignalAtTheMicrophoneLeavesTheSpeakersUnchangedWhileOtherDevicesComeAndGo) {
    measureLoopback(true);
}

TEST_F(DeviceUnitsTest, AGoneDeviceFailsWithTheStepMessagesAndLeavesNothingOpen) {
    const QString module = loadSink("mivo_test_gone");
    ASSERT_TRUE(waitFor([&] { return idOf("mivo_test_gone").has_value(); }));
    const auto gone = *idOf("mivo_test_gone");
    unload(module);
    ASSERT_TRUE(waitFor([&] { return !idOf("mivo_test_gone").has_value(); }));
    const int streamsBefore = streams(), clientsBefore = clients();
    EXPECT_EQ(messageOf([&] { MicCapture c(gone); }), "Couldn't select the microphone (error 5).");
    EXPECT_EQ(messageOf([&] { DeviceOutput o(gone, DeviceOutput::format(gone), [](std::uint32_t, IOBufferList*) { return 0; }); }),
              "Couldn't select the output device (error 5).");
    const auto speakers = *idOf("mivo_test_speakers");
    EXPECT_EQ(messageOf([&] { MicCapture c(speakers); }), "No microphone input is available.")
        << "an output-only device has no microphone side";
    EXPECT_EQ(streams(), streamsBefore);
    EXPECT_TRUE(waitFor([&] { return clients() == clientsBefore; }));
}

TEST_F(DeviceUnitsTest, AnOutputWhoseDeviceDisappearsIsReleasedCleanly) {
    const QString module = loadSink("mivo_test_unplugged");
    ASSERT_TRUE(waitFor([&] { return idOf("mivo_test_unplugged").has_value(); }));
    const auto device = *idOf("mivo_test_unplugged");
    std::atomic<int> pulls{0};
    auto output = std::make_unique<DeviceOutput>(device, DeviceOutput::format(device),
                                                 [&](std::uint32_t n, IOBufferList* l) {
                                                     ++pulls;
                                                     for (std::uint32_t b = 0; b < l->numberBuffers; ++b)
                                                         std::memset(l->buffers[b].data, 0, n * sizeof(float));
                                                     return 0;
                                                 });
    DeviceOutput::check(output->unit->start(), "start the output");
    EXPECT_TRUE(waitFor([&] { return pulls > 0; }));
    int gone = 0;
    hw->addIsAliveListener(device, [&] { ++gone; });
    unload(module);
    EXPECT_TRUE(waitFor([&] { return gone == 1; }));
    EXPECT_EQ(hw->isAlive(device), false);
    output.reset();
}

TEST_F(DeviceUnitsTest, TheDeviceListSeesTheVirtualMicOnceInBothListsAndRefreshesOnUnload) {
    AudioDeviceList list;
    const auto cable = list.virtualCable();
    ASSERT_TRUE(cable);
    EXPECT_EQ(cable->name, "MivoAudio Mic");
    EXPECT_EQ(list.inputs().count(*cable), 1);
    EXPECT_EQ(list.outputs().count(*cable), 1);
    EXPECT_EQ(AudioDeviceList::virtualCableID(), cable->id);
    const auto physical = AudioDeviceList::physicalInputIDs();
    EXPECT_EQ(std::count(physical.begin(), physical.end(), cable->id), 0);
    EXPECT_TRUE(AudioDeviceList::isSpeaker(*AudioDeviceList::deviceID(QString("mivo_test_speakers"))));
    EXPECT_FALSE(AudioDeviceList::isSpeaker(*AudioDeviceList::deviceID(QString("mivo_test_headphones"))));

    const QString module = loadSink("mivo_test_more", {"sink_properties=device.description=More"});
    EXPECT_TRUE(waitFor([&] { return list.outputs().size() == 5; }));
    unload(module);
    EXPECT_TRUE(waitFor([&] { return list.outputs().size() == 4; }));
}

TEST_F(DeviceUnitsTest, AnOutputRenderingAtAnotherRateIsConvertedToTheDeviceRate) {
    const auto phones = *idOf("mivo_test_headphones");
    const double rate = 16000;
    auto phase = std::make_shared<double>(0);
    DeviceOutput output(phones, AudioFormat::standard(rate, 2), [phase, rate](std::uint32_t n, IOBufferList* l) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const float v = 0.5f * static_cast<float>(std::sin(*phase));
            *phase += 2 * M_PI * 440 / rate;
            for (std::uint32_t b = 0; b < l->numberBuffers; ++b) l->buffers[b].data[i] = v;
        }
        return 0;
    });
    DeviceOutput::check(output.unit->start(), "start the output");
    QProcess rec;
    // Both channels as the sink has them: servers mix stereo down to one channel at
    // different levels (PulseAudio averages, PipeWire adds at -3 dB).
    rec.start("pacat", QStringList{"--record"} + rawArgs("mivo_test_headphones.monitor", 2));
    ASSERT_TRUE(rec.waitForStarted());
    QByteArray bytes;
    waitFor([&] {
        bytes += rec.readAllStandardOutput();
        return bytes.size() > static_cast<int>(kRate) * 8;  // a second at the device's 48 kHz
    });
    rec.terminate();
    rec.waitForFinished(5000);
    std::vector<float> x;
    const auto both = floats(bytes);
    for (std::size_t i = 0; i + 1 < both.size(); i += 2) x.push_back(both[i]);
    ASSERT_GT(x.size(), 24000u);
    // The last half second: a 440 Hz tone crosses zero 880 times a second.
    const std::size_t from = x.size() - 24000;
    int crossings = 0;
    double sum = 0;
    for (std::size_t i = from + 1; i < x.size(); ++i) {
        if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
        sum += double(x[i]) * x[i];
    }
    EXPECT_NEAR(crossings, 440, 10);
    EXPECT_NEAR(std::sqrt(sum / 24000.0), 0.5 / std::sqrt(2.0), 0.05);
}
