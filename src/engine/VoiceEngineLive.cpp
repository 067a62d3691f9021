/*
 * Reconciles the running audio path with what is wanted, which is held in isLive_ and
 * isRecording_. Callers change those flags and then call updateLiveEngine(), which builds, mutes,
 * replaces or tears down the path. startLiveEngine() assembles the parts in locals and moves them
 * into members only once everything has started, while isStartingLive_ keeps a second start out,
 * even between retries. Loss of a watched device comes back through deviceAliveChanged(), which
 * clears the flags and takes the same way down.
 */
#include "VoiceEngine.h"

#include "GuardedAudio.h"
#include "RecordingSink.h"
#include "VoiceEngineError.h"
#include "devices/DeviceOutput.h"
#include "devices/MicBridge.h"
#include "devices/MicCapture.h"
#include "effects/ActiveChains.h"
#include "effects/VoiceChain.h"
#include "platform/audio/RenderEngine.h"
#include "platform/audio/SourceNode.h"
#include "platform/core/MainThread.h"

#include <QTimer>

#include <algorithm>
#include <cstring>

// The live path: microphone unit → source node reading the microphone's ring buffer → voice
// chain → main mixer → realtime manual rendering pulled by the output unit → monitor bridge →
// monitor unit. Started, rebuilt and stopped here; the devices come from liveRouting().

namespace {

const QString kDeviceLost = QStringLiteral(
    "An audio device in use was disconnected (for example, headphones unplugged), so Live was "
    "stopped. Press Talk Live to continue.");

// Clears each buffer over its stated dataByteSize and skips buffers without memory.
void zero(IOBufferList& list) {
    for (std::uint32_t i = 0; i < list.numberBuffers; ++i) {
        if (list.buffers[i].data) std::memset(list.buffers[i].data, 0, list.buffers[i].dataByteSize);
    }
}

}  // namespace

void VoiceEngine::toggleLive() {
    if (isLive_) {
        setIsLive(false);
        updateLiveEngine();
        return;
    }
    // The callback holds a QPointer, so an answer that comes after the engine is destroyed does
    // nothing.
    withMicPermission([self = QPointer<VoiceEngine>(this)] {
        if (!self) return;
        self->setIsLive(true);
        self->updateLiveEngine();
    });
}

// Can be called repeatedly: when the path already fits, only volume or flags are set again. The
// order matters, since a teardown in step 2 clears both liveOutEngine_ and cloneQueue_, so control
// falls through to a fresh start. For example, a call path that is recording when Live goes off
// has liveIsCall_ true against a wanted false, and is rebuilt as an ordinary path.
void VoiceEngine::updateLiveEngine() {
    // 1. Nothing wanted.
    if (!isLive_ && !isRecording_) {
        tearDownLiveEngine();
        return;
    }
    // 2. The kind of route no longer matches.
    if (liveRuns() && liveIsCall_ != (callMode_ && isLive_)) tearDownLiveEngine();
    // 3. This path runs: unmute or mute it.
    if (liveOutEngine_) {
        // Recording without Live keeps the engine rendering at volume 0, because the tap that
        // feeds the recording sink depends on this path.
        liveOutEngine_->mainMixerNode().setOutputVolume(isLive_ ? 1.0f : 0.0f);
        return;
    }
    // 4. The cloned-voice path runs.
    if (cloneQueue_) {
        liveFlags_->playing.store(isLive_, std::memory_order_relaxed);
        if (isLive_) startCloneStreamIfNeeded();
        else stopCloneStream();
        return;
    }
    // 5. Nothing runs and nothing is starting. 6. A start or its retry is pending.
    if (isStartingLive_) return;
    if (!clone_) startLiveEngine(1);
    else startCloneLive();
}

// Recording is finished before liveRuns() is asked, since ending it may already change the path.
// The new path is built only if something still wants one after the teardown.
void VoiceEngine::restartForDeviceChange() {
    if (isPlaying_) stopPlayback();
    if (isRecording_) finishRecording();
    if (liveRuns()) {
        tearDownLiveEngine();
        updateLiveEngine();
    }
}

// Both flags must be down before updateLiveEngine() runs: with isLive_ still set it would start
// the failed path again instead of tearing down.
void VoiceEngine::failLiveStart(const QString& message) {
    isStartingLive_ = false;
    setErrorMessage(message);
    setIsLive(false);
    if (isRecording_) finishRecording();
    else updateLiveEngine();
}

void VoiceEngine::startLiveEngine(int attempt) {
    isStartingLive_ = true;
    const Voice v = (bypass_ || clone_) ? Voice::natural() : voice_;
    const float volume = isLive_ ? 1.0f : 0.0f;
    auto engine = std::make_shared<RenderEngine>();
    LiveParts parts;

    const auto found = startRouting([this](const QString& message) { failLiveStart(message); });
    if (!found) return;
    const LiveRouting& routing = *found;

    std::shared_ptr<VoiceChain> chain;
    std::shared_ptr<VoiceChain> built;  // the chain as soon as it exists, for a failed start
    std::exception_ptr failure;
    try {
        chain = guardedAudio([&] {
            parts.mic = std::make_unique<MicCapture>(*routing.mic);
            const AudioFormat format = DeviceOutput::format(*routing.output);
            engine->enableManualRenderingMode(ManualRenderingMode::realtime, format, kLiveMaximumFrames);

            const AudioFormat micFormat = parts.mic->buffer->format();
            std::shared_ptr<MicBridge> micBridge = parts.mic->bridge;
            // The render callback shares ownership of the bridge rather than pointing into
            // parts.mic, so the ring buffer lasts as long as the callback does.
            auto source = std::make_shared<SourceNode>(
                micFormat, [micBridge](bool*, const AudioTimeStamp*, std::uint32_t frames, AudioBufferList* out) {
                    micBridge->read(*out, frames);
                    return 0;
                });
            engine->attach(source);

            auto c = std::make_shared<VoiceChain>(v, *engine, *source, micFormat);
            built = c;
            // The sink is written directly in the tap callback, but the meter belongs to the main
            // thread, so only the computed level is posted there.
            c->installRawTap([sink = sink_, self = QPointer<VoiceEngine>(this)](const PcmBuffer& buffer) {
                sink->write(buffer);
                const float level = rms(buffer);
                MainThread::post([self, level] {
                    if (self) self->meter_->update(level);
                });
            });
            engine->mainMixerNode().setOutputVolume(volume);

            std::shared_ptr<MicBridge> monitorBridge;
            if (routing.monitor) monitorBridge = std::make_shared<MicBridge>(format.sampleRate(), kMonitorCushion);

            const ManualRenderingBlock block = engine->manualRenderingBlock();
            parts.output = std::make_unique<DeviceOutput>(
                *routing.output, format, [block, monitorBridge](std::uint32_t frames, IOBufferList* list) {
                    // A failed render becomes silence instead of whatever the buffer held. The
                    // monitor is fed after this, so it gets the same silence.
                    if (block(frames, list, nullptr) != ManualRenderingStatus::success) zero(*list);
                    if (monitorBridge) monitorBridge->write(*list, frames);
                    return 0;
                });
            if (routing.monitor) parts.monitor = DeviceOutput::playing(monitorBridge, *routing.monitor, format);

            // The engine starts before the output unit, whose callback pulls from it, and the
            // monitor comes last because it plays what that callback writes.
            engine->start();
            MicCapture::check(parts.mic->unit->start(), QStringLiteral("start the microphone"));
            DeviceOutput::check(parts.output->unit->start(), QStringLiteral("start the output"));
            if (parts.monitor) DeviceOutput::check(parts.monitor->unit->start(), QStringLiteral("start the output"));
            return c;
        });
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // The units stop before the engine, as the output callback still renders through it.
        parts.stop();
        parts = LiveParts();
        stopQuietly(*engine);
        // The failed engine is kept, but its chain goes: its nodes and its tap's thread would
        // otherwise stay for the rest of the run with every failed attempt.
        if (built) built->detach();
        built.reset();
        brokenEngines_.push_back(engine);
        // isStartingLive_ stays true during the delay, so updateLiveEngine() doesn't begin a
        // parallel start. A failure of attempt 1 leads to startLiveEngine(2), and the error is
        // shown only when attempt reaches kStartAttempts.
        if (attempt < kStartAttempts) {
            QTimer::singleShot(kRetryDelayMs, this, [this, attempt] { retryLiveStart(attempt); });
            return;
        }
        failLiveStart(QStringLiteral("Couldn't start the microphone: ") + describe(failure));
        return;
    }

    isStartingLive_ = false;
    if (!isLive_ && !isRecording_) {
        parts.stop();
        parts = LiveParts();
        stopQuietly(*engine);
        chain->detach();
        return;
    }
    live_ = std::move(parts);
    liveOutEngine_ = engine;
    liveChain_ = chain;
    active_->setLive(chain);
    liveRecordingFormat_ = chain->format();
    liveOutEngine_->mainMixerNode().setOutputVolume(isLive_ ? 1.0f : 0.0f);
    std::vector<std::uint32_t> watched{*routing.mic, *routing.output};
    if (routing.monitor) watched.push_back(*routing.monitor);
    watchDevices(watched);
    liveIsCall_ = routing.isCall;
    if (routing.isCall) useVirtualCableAsSystemMic();
    // Comes last because opening the file can fail and tear down the path just stored.
    openRecordingFileIfNeeded();
}

// The wish may have changed during the delay. If a clone was chosen meanwhile, the flag is cleared
// first, otherwise updateLiveEngine() would return at its pending-start check.
void VoiceEngine::retryLiveStart(int attempt) {
    if (!isLive_ && !isRecording_) {
        isStartingLive_ = false;
        return;
    }
    if (clone_) {
        isStartingLive_ = false;
        updateLiveEngine();
        return;
    }
    startLiveEngine(attempt + 1);
}

// Also runs when nothing is live. Listeners go first, then the units, then the engine they pull
// from. The worker's stream is stopped while cloneQueue_ still shows that a cloned path ran.
void VoiceEngine::tearDownLiveEngine() {
    unwatchDevices();
    live_.stop();
    live_ = LiveParts();
    if (liveOutEngine_) {
        stopQuietly(*liveOutEngine_);
        if (liveChain_) liveChain_->detach();
        liveOutEngine_.reset();
    }
    if (cloneQueue_) stopClonerStream();
    cloneQueue_.reset();
    cloneConverters_.reset();
    streamTimer_.reset();
    setIsStreamStarting(false);
    liveRecordingFormat_.reset();
    liveIsCall_ = false;
    liveChain_.reset();
    active_->setLive(nullptr);
    restoreSystemMic();
    resetMeterUnlessPlaying();
}

// Replaces the previous watch list. A device in two roles gets one listener: {5, 7, 7} registers 5
// and 7. The loss count is read before registering, so a server loss in between still shows as a
// difference.
void VoiceEngine::watchDevices(const std::vector<std::uint32_t>& devices) {
    unwatchDevices();
    const std::shared_ptr<hal::AudioHardware> hardware = hal::AudioHardware::shared();
    watchedServerLosses_ = hardware->serverLosses();
    std::vector<std::uint32_t> seen;
    for (std::uint32_t device : devices) {
        if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
        seen.push_back(device);
        const hal::ListenerID id = hardware->addIsAliveListener(
            device, [self = QPointer<VoiceEngine>(this), device] {
                if (self) self->deviceAliveChanged(device);
            });
        if (id != 0) deviceWatchers_.push_back({device, hardware, id});
    }
}

void VoiceEngine::unwatchDevices() {
    for (const DeviceWatcher& watcher : deviceWatchers_) watcher.hardware->removeListener(watcher.listener);
    deviceWatchers_.clear();
}

void VoiceEngine::deviceAliveChanged(std::uint32_t device) {
    if (!liveRuns()) return;
    // Only a device of the running path can call here: its listener goes with the path.
    const auto hardware = std::find_if(deviceWatchers_.begin(), deviceWatchers_.end(),
                                       [device](const DeviceWatcher& w) { return w.device == device; });
    if (hardware == deviceWatchers_.end()) return;
    // The whole server went away (it may be back already, with its devices, but the path's
    // streams went with it): that is the cause to name.
    const bool serverLost = !hardware->hardware->serverAnswers() ||
                            hardware->hardware->serverLosses() != watchedServerLosses_;
    // An empty answer counts as a lost device. The watcher is consulted before the teardown below,
    // which clears deviceWatchers_ and invalidates the iterator.
    const std::optional<bool> alive = hardware->hardware->isAlive(device);
    if (!serverLost && alive && *alive) return;
    const bool wasLive = isLive_;
    setIsLive(false);
    if (isRecording_) finishRecording();
    else updateLiveEngine();
    // wasLive was saved before the flag was cleared, so losing a device while only recording shows
    // no message here.
    if (wasLive) setErrorMessage(serverLost ? kNoSoundServerMessage : kDeviceLost);
}

void VoiceEngine::resetMeterUnlessPlaying() {
    if (!isPlaying_) meter_->reset();
}
