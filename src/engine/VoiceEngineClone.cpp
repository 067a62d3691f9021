#include "VoiceEngine.h"

#include "GuardedAudio.h"
#include "RecordingSink.h"
#include "VoiceEngineError.h"
#include "cloning/OutputStallWatch.h"
#include "cloning/VoiceCloner.h"
#include "devices/DeviceOutput.h"
#include "devices/MicBridge.h"
#include "devices/MicCapture.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioTap.h"
#include "platform/core/MainThread.h"
#include "platform/core/UserDefaults.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>
#include <cstring>

// The cloned-voice modes: with a cloned voice selected, the live path sends the microphone to
// the speech-model worker (resampled to 16 kHz every 0.04 s) and plays what it answers
// (24 kHz, resampled to the microphone's rate) from a cushioned queue. Natural voice plays the
// microphone from the same queue with a short cushion, bypassing the worker. As on the normal
// live path, the microphone's real-time thread only hands its blocks to a tap: recording, the
// level and the samples for the worker are dealt with on the tap's thread. Only Natural
// voice's write into the queue, which never waits, stays on the real-time thread.

namespace {

const QString kNotSetUp = QStringLiteral(
    "Voice cloning isn't set up yet. Open the cloned voice's page and press Set Up Voice Cloning.");
const QString kNoConversion = QStringLiteral("Couldn't set up audio conversion.");

QStringList sampleFiles(const CloneTarget& target) {
    QStringList files;
    for (const CloneTarget::Sample& s : target.samples) files << s.url;
    return files;
}

bool clonerUsable(VoiceCloner* cloner) {
    return cloner && (cloner->state() == VoiceCloner::State::ready ||
                      cloner->state() == VoiceCloner::State::working);
}

// Writes into the output queue. A queue that is not playing (at the start, or after running
// dry) gets its cushion as silence first, so the cushion is really there when the first block
// plays: the worker answers in blocks longer than the cushion, and without it every block
// that came a little late would cut the sound. The block is written steadily, so delay that an
// output stall left behind goes out of the pauses that follow (see SampleQueue::giveBack). At
// most the cushion, the block just written and a small margin are kept, the oldest dropped: a
// burst after a stall, or a writer a little faster than the output's clock, would otherwise
// add delay for good. Real-time safe.
void writeCushioned(SampleQueue& queue, const float* samples, std::size_t count) {
    static constexpr float zeros[512] = {};
    const double cushion = queue.cushionSeconds();
    if (!queue.primed()) {
        const auto wanted = static_cast<std::size_t>(cushion * queue.sampleRate());
        for (std::size_t held = queue.count(); held < wanted;) {
            const std::size_t n = std::min(wanted - held, std::size(zeros));
            queue.write(zeros, n);
            held += n;
        }
    }
    queue.writeSteadily(samples, count);
    const double seconds = cushion + VoiceEngine::kCloneQueueMargin;
    queue.trim(static_cast<std::size_t>(seconds * queue.sampleRate()) + count);
}

}  // namespace

void VoiceEngine::setClone(const std::optional<CloneTarget>& target) {
    if (clone_ == target) return;
    if (clone_ && target && clone_->id == target->id) {
        const bool samplesMoved = sampleFiles(*clone_) != sampleFiles(*target);
        setCloneValue(target);
        if (samplesMoved) restartForDeviceChange();
        return;
    }
    setCloneValue(target);
    restartForDeviceChange();
}

void VoiceEngine::setCloneLatency(CloneLatency latency) {
    cloneLatency_ = latency;
    emit cloneLatencyChanged();
    defaults_.setString(kCloneLatencyKey, latency.rawValue());
    if (cloneQueue_) restartForDeviceChange();
}

double VoiceEngine::sampleSeconds(const CloneTarget& target) {
    double seconds = 0;
    for (const CloneTarget::Sample& sample : target.samples) {
        try {
            AudioFile file(sample.url);
            const double rate = file.processingFormat().sampleRate();
            const std::int64_t frames = file.length();
            if (rate > 0 && frames > 0) seconds += double(frames) / rate;
        } catch (...) {
            // A file that cannot be read as audio adds nothing.
        }
    }
    return seconds;
}

void VoiceEngine::startCloneLive() {
    isStartingLive_ = false;
    auto fail = [this](const QString& message) {
        setErrorMessage(message);
        setIsLive(false);
        if (isRecording_) finishRecording();
        else updateLiveEngine();
    };

    if (!clone_ || !clonerUsable(cloner())) {
        fail(kNotSetUp);
        return;
    }
    const auto found = startRouting(fail);
    if (!found) return;
    const LiveRouting& routing = *found;
    liveFlags_->playing.store(isLive_, std::memory_order_relaxed);
    liveFlags_->bypass.store(bypass_, std::memory_order_relaxed);

    LiveParts parts;
    std::shared_ptr<SampleQueue> queue;
    std::optional<CloneConverters> converters;
    std::exception_ptr failure;
    try {
        guardedAudio([&] {
            parts.mic = std::make_unique<MicCapture>(*routing.mic);
            const double rate = parts.mic->buffer->format().sampleRate();
            auto toModel = StreamResampler::make(rate, kModelInputRate);
            auto fromModel = StreamResampler::make(kModelOutputRate, rate);
            if (!toModel || !fromModel) throw VoiceEngineError(kNoConversion);

            queue = std::make_shared<SampleQueue>(kCloneQueueSeconds, rate);
            queue->setCushionSeconds(bypass_ ? kBypassCushion : kCloneCushion);
            auto collector = std::make_shared<SampleCollector>();

            auto tap = std::make_shared<AudioTap>(
                parts.mic->buffer->format(), std::max<std::uint32_t>(1, std::uint32_t(rate / 100)),
                [sink = sink_, self = QPointer<VoiceEngine>(this), flags = liveFlags_, collector](
                    const PcmBuffer& buffer, const AudioTimeStamp&) {
                    sink->write(buffer);
                    const float level = rms(buffer);
                    MainThread::post([self, level] {
                        if (self) self->meter_->update(level);
                    });
                    if (!flags->playing.load(std::memory_order_relaxed)) return;
                    if (flags->bypass.load(std::memory_order_relaxed)) return;
                    if (buffer.channelCount() > 0) collector->append(buffer.channel(0), buffer.frameLength());
                });
            parts.mic->onAudio = [tap, flags = liveFlags_, queue, sampleTime = 0.0](PcmBuffer& buffer) mutable {
                const std::uint32_t n = buffer.frameLength();
                if (buffer.channelCount() == 0 || n == 0) return;
                tap->push(buffer.bufferList(), n, sampleTime);
                sampleTime += n;
                if (!flags->playing.load(std::memory_order_relaxed)) return;
                if (!flags->bypass.load(std::memory_order_relaxed)) return;
                if (const float* samples = buffer.channel(0)) writeCushioned(*queue, samples, n);
            };

            const AudioFormat format = AudioFormat::standard(rate, 2);
            std::shared_ptr<MicBridge> monitorBridge;
            if (routing.monitor) monitorBridge = std::make_shared<MicBridge>(rate, kMonitorCushion);
            // An output that fell behind (its stream underran) leaves that much delay in the
            // queue; it is given back.
            auto stalls = std::make_shared<OutputStallWatch>(rate);
            parts.output = std::make_unique<DeviceOutput>(
                *routing.output, format, [queue, monitorBridge, stalls](std::uint32_t frames, IOBufferList* list) {
                    if (const std::size_t behind = stalls->read(frames, OutputStallWatch::Clock::now()))
                        queue->giveBack(behind);
                    queue->read(*list, frames, 1.0f);
                    if (monitorBridge) monitorBridge->write(*list, frames);
                    return 0;
                });
            if (routing.monitor) parts.monitor = DeviceOutput::playing(monitorBridge, *routing.monitor, format);

            MicCapture::check(parts.mic->unit->start(), QStringLiteral("start the microphone"));
            DeviceOutput::check(parts.output->unit->start(), QStringLiteral("start the output"));
            if (parts.monitor) DeviceOutput::check(parts.monitor->unit->start(), QStringLiteral("start the output"));
            converters.emplace(CloneConverters{std::move(*toModel), std::move(*fromModel), collector});
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        parts.stop();
        parts = LiveParts();
        fail(QStringLiteral("Couldn't start the microphone: ") + describe(failure));
        return;
    }

    liveRecordingFormat_ = parts.mic->buffer->format();
    live_ = std::move(parts);
    cloneQueue_ = queue;
    std::vector<std::uint32_t> watched{*routing.mic, *routing.output};
    if (routing.monitor) watched.push_back(*routing.monitor);
    watchDevices(watched);
    liveIsCall_ = routing.isCall;
    if (routing.isCall) useVirtualCableAsSystemMic();
    openRecordingFileIfNeeded();
    // Opening the recording may have failed and torn the path down again.
    if (cloneQueue_ != queue) return;
    cloneConverters_ = std::move(converters);
    startCloneStreamIfNeeded();
}

void VoiceEngine::startCloneStreamIfNeeded() {
    VoiceCloner* cloner = this->cloner();
    if (!isLive_ || !cloneQueue_ || !clone_ || !cloner || !cloneConverters_ || streamTimer_ || isStreamStarting_)
        return;
    if (sampleSeconds(*clone_) < kLeastSampleSeconds) {
        const QString name = clone_->name;
        setIsLive(false);
        liveFlags_->playing.store(false, std::memory_order_relaxed);
        updateLiveEngine();
        setErrorMessage(QStringLiteral("Add at least 5 seconds of samples to ") + name +
                        QStringLiteral(" (Record Sample on its page) before using it live."));
        return;
    }

    const std::shared_ptr<SampleQueue> queue = cloneQueue_;
    const QPointer<VoiceEngine> self(this);
    cloner->onStreamAudio = [self, queue](const std::vector<float>& block) {
        if (self) self->receiveStreamAudio(queue, block);
    };
    QObject::disconnect(streamEndedConnection_);
    streamEndedConnection_ = connect(cloner, &VoiceCloner::streamEnded, this, &VoiceEngine::cloneStreamEnded);
    QObject::disconnect(clonerGoneConnection_);
    clonerGoneConnection_ = connect(cloner, &QObject::destroyed, this, [this] {
        // A service that goes away never answers its pending start.
        if (!streamStart_) return;
        streamStart_->stopped = true;
        streamStart_.reset();
        setIsStreamStarting(false);
    });

    auto start = std::make_shared<StreamStart>();
    start->queue = queue;
    streamStart_ = start;
    setIsStreamStarting(true);
    runStreamStart(self, QPointer<VoiceCloner>(cloner), *clone_, cloneLatency_.rawValue(), start);
}

QCoro::Task<void> VoiceEngine::runStreamStart(QPointer<VoiceEngine> self, QPointer<VoiceCloner> cloner,
                                              CloneTarget target, QString profile,
                                              std::shared_ptr<StreamStart> start) {
    std::optional<std::uint64_t> token;
    QString error;
    try {
        token = co_await cloner->startStream(target, profile);
    } catch (...) {
        error = describe(std::current_exception());
    }
    if (!self) {
        if (token && cloner) cloner->stopStream(*token);
        co_return;
    }
    self->streamStartDone(start, cloner, token, error, target.name);
}

void VoiceEngine::streamStartDone(const std::shared_ptr<StreamStart>& start, VoiceCloner* cloner,
                                  std::optional<std::uint64_t> token, const QString& error,
                                  const QString& voiceName) {
    // Only the newest start answers for isStreamStarting: the answer of a start made for an
    // earlier path, or one forgotten by a teardown, changes nothing but its own stream.
    const bool current = streamStart_ == start;
    if (current) {
        streamStart_.reset();
        setIsStreamStarting(false);
    }
    const bool wanted = current && cloneQueue_ == start->queue && isLive_;
    if (token) {
        if (wanted && !start->stopped && cloner) {
            cloneConverters_->collector->drain();  // gathered while the worker was starting
            const std::shared_ptr<SampleQueue> queue = start->queue;
            streamTimer_ = std::make_unique<QTimer>();
            streamTimer_->setTimerType(Qt::PreciseTimer);
            streamTimer_->setInterval(kSendPeriodMs);
            connect(streamTimer_.get(), &QTimer::timeout, this, [this, queue] { sendCollected(queue); });
            streamTimer_->start();
            return;
        }
        if (cloner) cloner->stopStream(*token);
        // Live went off and on again while the worker was starting: that start's stream was
        // stopped, so a new one starts for the path that runs now.
        if (wanted) startCloneStreamIfNeeded();
        return;
    }
    if (!wanted) return;
    if (start->stopped) {
        startCloneStreamIfNeeded();
        return;
    }
    setIsLive(false);
    liveFlags_->playing.store(false, std::memory_order_relaxed);
    updateLiveEngine();
    setErrorMessage(QStringLiteral("Couldn't start ") + voiceName + QStringLiteral("'s voice: ") + error);
}

void VoiceEngine::sendCollected(const std::shared_ptr<SampleQueue>& queue) {
    if (cloneQueue_ != queue || !cloneConverters_) return;
    const std::vector<float> collected = cloneConverters_->collector->drain();
    if (collected.empty()) return;
    const std::vector<float> samples = cloneConverters_->toModel.convert(collected);
    if (VoiceCloner* cloner = this->cloner(); cloner && !samples.empty()) cloner->stream(samples);
}

void VoiceEngine::receiveStreamAudio(const std::shared_ptr<SampleQueue>& queue, const std::vector<float>& block) {
    if (!cloneQueue_ || cloneQueue_ != queue || !cloneConverters_) return;
    if (liveFlags_->bypass.load(std::memory_order_relaxed)) return;
    if (block.empty()) return;
    // Garbage from the worker never reaches the converter, whose filter it would poison.
    std::vector<float> clean(block);
    for (float& x : clean) {
        if (!std::isfinite(x)) x = 0;
    }
    const std::vector<float> samples = cloneConverters_->fromModel.convert(clean);
    if (!samples.empty()) writeCushioned(*queue, samples.data(), samples.size());
}

void VoiceEngine::cloneStreamEnded(const QString& message) {
    if (!cloneQueue_ || !isLive_ || !streamTimer_) return;
    setIsLive(false);
    liveFlags_->playing.store(false, std::memory_order_relaxed);
    updateLiveEngine();
    setErrorMessage(QStringLiteral("Live was stopped because the voice model ended. ") + message);
}

void VoiceEngine::stopCloneStream() {
    if (!streamTimer_ && !isStreamStarting_) return;
    streamTimer_.reset();
    if (streamStart_) streamStart_->stopped = true;
    if (VoiceCloner* cloner = this->cloner()) cloner->stopStream();
    if (cloneQueue_) cloneQueue_->clear();
}

void VoiceEngine::stopClonerStream() {
    if (streamStart_) {
        streamStart_->stopped = true;
        streamStart_.reset();
    }
    QObject::disconnect(streamEndedConnection_);
    QObject::disconnect(clonerGoneConnection_);
    if (VoiceCloner* cloner = this->cloner()) cloner->stopStream();
}
