/*
 * Sets up and tears down the voice engine, keeps its published state and settings, and turns
 * samples into meter levels. A setting's setter changes the field, emits, stores the value and
 * then asks the live path to restart, so the restart finds the new value. Bypass and voice changes
 * instead reach the running chains through applyVoiceToChains. A timer carries the pitch the other
 * way, from the chain's shifter unit to the published value. The modulator is given the shared
 * ActiveChains, so the destructor ends it before clearing the chains there.
 */
#include "VoiceEngine.h"

#include "RecordingSink.h"
#include "devices/DeviceOutput.h"
#include "devices/DeviceOutputDriver.h"
#include "devices/MicCapture.h"
#include "effects/ActiveChains.h"
#include "effects/FormantShifterUnit.h"
#include "effects/Modulator.h"
#include "effects/VoiceChain.h"
#include "platform/audio/RenderEngine.h"
#include "platform/core/MainThread.h"
#include "platform/core/UserDefaults.h"
#include "platform/hal/MicPermission.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <mutex>

// Defined here because the header only forward-declares MicCapture and DeviceOutput, and a
// unique_ptr needs the complete type to delete what it holds.
VoiceEngine::LiveParts::LiveParts() = default;
VoiceEngine::LiveParts::~LiveParts() = default;
VoiceEngine::LiveParts::LiveParts(LiveParts&&) noexcept = default;
VoiceEngine::LiveParts& VoiceEngine::LiveParts::operator=(LiveParts&&) noexcept = default;

// Tolerates a half-built path: a part, or the unit inside it, may not exist yet. The parts stay
// owned; assigning an empty LiveParts releases them.
void VoiceEngine::LiveParts::stop() {
    if (mic && mic->unit) mic->unit->stop();
    if (output && output->unit) output->unit->stop();
    if (monitor && monitor->unit) monitor->unit->stop();
}

VoiceEngine::VoiceEngine(QObject* parent)
    : QObject(parent),
      meter_(new LevelMonitor(this)),
      voice_(Voice::oldLady()),
      liveFlags_(std::make_shared<LiveFlags>()),
      active_(std::make_shared<ActiveChains>()),
      sink_(std::make_shared<RecordingSink>()),
      clockStart_(std::chrono::steady_clock::now()),
      defaults_(UserDefaults::standard()),
      permission_(MicPermission::shared()) {
    // 1. The stored settings, without the setters' side effects.
    readSettings();
    // Rendering engines that play to a device (clip playback) go through the device layer.
    installDeviceOutputOnce();
    // 2. The modulator runs from now on for the life of the engine.
    startModulator();
    // 3. An earlier run may have ended with the system input on the virtual microphone.
    restoreSystemMic();
    // 4. Put the system input back when the application ends.
    if (auto* app = QCoreApplication::instance()) {
        // With the engine as context object, Qt drops the connection when the engine goes first,
        // so the lambda never runs on a dead object.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { restoreSystemMic(); });
    }
    // 5. The pitch display.
    pitchTimer_.setInterval(kPitchTimerMs);
    connect(&pitchTimer_, &QTimer::timeout, this, &VoiceEngine::pitchTick);
    pitchTimer_.start();
}

// Runs on the main thread and may block, since stopExport joins the render thread.
VoiceEngine::~VoiceEngine() {
    // The application ends: an export under way stops and takes its temporary file with it.
    stopExport();
    // The units and engines go with the object. Stop the audio threads before the graph they
    // pull is released.
    unwatchDevices();
    stopAwaitingRestore();
    live_.stop();
    live_ = LiveParts();
    if (liveOutEngine_) {
        // An exception leaving a destructor ends the process, so a failing stop is swallowed and
        // the chain is still detached.
        try {
            liveOutEngine_->stop();
        } catch (...) {
        }
        if (liveChain_) liveChain_->detach();
    }
    pitchTimer_.stop();
    modulator_.reset();
    active_->setLive(nullptr);
    active_->setPlay(nullptr);
}

// The flag is shared by the whole process, so further engines don't install again. If the install
// throws, call_once leaves the flag unset and the next engine tries again.
void VoiceEngine::installDeviceOutputOnce() {
    static std::once_flag once;
    std::call_once(once, [] { DeviceOutputDriver::install(); });
}

void VoiceEngine::readSettings() {
    // In the order of the fields: cloneLatency, then callMode, hearMyself, the two uids.
    if (auto raw = defaults_.string(kCloneLatencyKey)) {
        // A stored text that matches no latency is ignored and the field keeps its default,
        // balanced.
        if (auto latency = CloneLatency::fromRawValue(*raw)) cloneLatency_ = *latency;
    }
    callMode_ = defaults_.boolValue(kCallModeKey).value_or(false);
    hearMyself_ = defaults_.boolValue(kHearMyselfKey).value_or(true);
    inputUID_ = defaults_.string(kInputUIDKey);
    outputUID_ = defaults_.string(kOutputUIDKey);
}

void VoiceEngine::startModulator() {
    if (!modulator_) modulator_ = std::make_unique<Modulator>(active_, clockStart_);
}

// Bypass and a cloned voice both put the natural voice on the chains. The chosen voice stays in
// voice_, so turning bypass off brings it back.
void VoiceEngine::applyVoiceToChains() {
    const Voice& v = (bypass_ || clone_) ? Voice::natural() : voice_;
    if (liveChain_) liveChain_->apply(v);
    if (playChain_) playChain_->apply(v);
}

// With 220 shown, 220.6 leaves 220 and 221.4 gives 221. The zero test matters for small values:
// from 0, a detected 0.7 moves by less than 1 Hz but still shows 1.
float VoiceEngine::nextDetectedPitch(float current, float detected) {
    const bool oneIsZero = (detected == 0) != (current == 0);
    if (std::fabs(detected - current) >= 1.0f || oneIsZero) return std::round(detected);
    return current;
}

void VoiceEngine::pitchTick() {
    // The live chain wins when both exist. With neither, detected stays 0 and the display falls
    // back to 0.
    const std::shared_ptr<VoiceChain> chain = liveChain_ ? liveChain_ : playChain_;
    float detected = 0;
    if (chain) detected = chain->shifterUnit().detectedHz.load(std::memory_order_relaxed);
    const float next = nextDetectedPitch(detectedPitch_, detected);
    if (next != detectedPitch_) setDetectedPitch(next);
}

// Runs the action at once when access is already granted, otherwise later on the main thread, so
// callers can't count on it having run on return. A refusal drops the action and sets micDenied.
void VoiceEngine::withMicPermission(std::function<void()> action) {
    switch (permission_->authorizationStatus()) {
        case MicPermission::Status::authorized:
            action();
            return;
        case MicPermission::Status::notDetermined: {
            QPointer<VoiceEngine> self(this);
            permission_->requestAccess([self, action = std::move(action)](bool granted) {
                // The engine may end while the question is open, so the pointer is tested only on
                // the main thread, where the engine lives.
                MainThread::post([self, action, granted] {
                    if (!self) return;
                    if (granted) action();
                    else self->setMicDenied(true);
                });
            });
            return;
        }
        case MicPermission::Status::denied:
        case MicPermission::Status::restricted:
            setMicDenied(true);
            return;
    }
}

// Published assignments: every assignment notifies, also of an unchanged value.

void VoiceEngine::setIsLive(bool on) {
    // Here and in the setters below the field changes before the signal, so a directly connected
    // slot reads the new value.
    isLive_ = on;
    emit isLiveChanged();
}

void VoiceEngine::setIsRecording(bool on) {
    isRecording_ = on;
    emit isRecordingChanged();
}

void VoiceEngine::setIsPlaying(bool on) {
    isPlaying_ = on;
    emit isPlayingChanged();
}

void VoiceEngine::setIsExporting(bool on) {
    isExporting_ = on;
    emit isExportingChanged();
}

void VoiceEngine::setExportNotShown(std::optional<QString> path) {
    exportNotShown_ = std::move(path);
    emit exportNotShownChanged();
}

void VoiceEngine::setClipURL(std::optional<QString> url) {
    clipURL_ = std::move(url);
    emit clipURLChanged();
    if (exportNotShown_) setExportNotShown(std::nullopt);
}

void VoiceEngine::setClipDuration(double seconds) {
    clipDuration_ = seconds;
    emit clipDurationChanged();
}

void VoiceEngine::setErrorMessage(std::optional<QString> message) {
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void VoiceEngine::setMicDenied(bool denied) {
    micDenied_ = denied;
    emit micDeniedChanged();
}

void VoiceEngine::setDetectedPitch(float hz) {
    detectedPitch_ = hz;
    emit detectedPitchChanged();
}

void VoiceEngine::setCloneValue(std::optional<CloneTarget> target) {
    clone_ = std::move(target);
    emit cloneChanged();
}

void VoiceEngine::setIsConverting(bool on) {
    isConverting_ = on;
    emit isConvertingChanged();
}

void VoiceEngine::setIsStreamStarting(bool on) {
    isStreamStarting_ = on;
    emit isStreamStartingChanged();
}

// Settings.

void VoiceEngine::setCallMode(bool on) {
    callMode_ = on;
    emit callModeChanged();
    defaults_.setBool(kCallModeKey, on);
    restartForDeviceChange();
}

void VoiceEngine::setHearMyself(bool on) {
    hearMyself_ = on;
    emit hearMyselfChanged();
    defaults_.setBool(kHearMyselfKey, on);
    restartForDeviceChange();
}

void VoiceEngine::setInputUID(std::optional<QString> uid) {
    inputUID_ = std::move(uid);
    emit inputUIDChanged();
    // No choice is stored as a missing key, which readSettings reads back as an empty optional.
    if (inputUID_) defaults_.setString(kInputUIDKey, *inputUID_);
    else defaults_.removeObject(kInputUIDKey);
    restartForDeviceChange();
}

void VoiceEngine::setOutputUID(std::optional<QString> uid) {
    outputUID_ = std::move(uid);
    emit outputUIDChanged();
    if (outputUID_) defaults_.setString(kOutputUIDKey, *outputUID_);
    else defaults_.removeObject(kOutputUIDKey);
    restartForDeviceChange();
}

void VoiceEngine::setBypass(bool on) {
    bypass_ = on;
    emit bypassChanged();
    liveFlags_->bypass.store(on, std::memory_order_relaxed);
    if (cloneQueue_) {
        // Samples queued before the switch are dropped, so they aren't heard after it. The cushion
        // then becomes 20 ms for bypass or 80 ms for the cloned voice.
        cloneQueue_->clear();
        cloneQueue_->setCushionSeconds(on ? 0.02 : 0.08);
    }
    applyVoiceToChains();
}

void VoiceEngine::setVoice(const Voice& voice) {
    voice_ = voice;
    if (clone_) {
        // The clone goes before the restart and before the voice is applied; while it is set,
        // applyVoiceToChains would pick the natural voice.
        setCloneValue(std::nullopt);
        restartForDeviceChange();
    }
    applyVoiceToChains();
}

// Either object marks a running path: the output engine, or the sample queue of a cloned voice.
// Playback resets the meter on stopping only when both are absent.
bool VoiceEngine::liveRuns() const { return liveOutEngine_ != nullptr || cloneQueue_ != nullptr; }

float VoiceEngine::rms(const PcmBuffer& buffer) {
    if (buffer.channelCount() == 0) return 0;
    return rms(buffer.channel(0), buffer.frameLength());
}

float VoiceEngine::rms(const float* samples, std::size_t frameLength) {
    if (!samples || frameLength == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < frameLength; ++i) {
        const double s = samples[i];
        sum += s * s;
    }
    // An RMS of 0.1 is -20 dB and gives (-20 + 50) / 50 = 0.6. Silence is floored to -120 dB,
    // which keeps the logarithm finite and clamps to 0.
    const double level = std::max(std::sqrt(sum / static_cast<double>(frameLength)), 1e-6);
    const double db = 20.0 * std::log10(level);
    return static_cast<float>(std::clamp((db + 50.0) / 50.0, 0.0, 1.0));
}
