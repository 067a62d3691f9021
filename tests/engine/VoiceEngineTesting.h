/*
 * Gives tests a view of a VoiceEngine's private members and lets them run private steps such as
 * pitchTick and restoreSystemMic directly. It keeps no state: each static function works on the
 * engine passed in. The plain pointers from output, monitor and playEngine don't own what they
 * point to, so they are good only while the engine keeps that part, whereas cloneQueue shares
 * ownership of its queue.
 */
#pragma once

#include "devices/DeviceOutput.h"
#include "engine/RecordingSink.h"
#include "effects/VoiceChain.h"
#include "engine/VoiceEngine.h"

// Reaches the engine's private routing and live parts from tests.
struct VoiceEngineTesting {
    static VoiceEngine::LiveRouting liveRouting(const VoiceEngine& e) { return e.liveRouting(); }
    static void restoreSystemMic(VoiceEngine& e) { e.restoreSystemMic(); }
    static bool switchedDefaultInput(const VoiceEngine& e) { return e.switchedDefaultInput_; }
    static DeviceOutput* output(const VoiceEngine& e) { return e.live_.output.get(); }
    static DeviceOutput* monitor(const VoiceEngine& e) { return e.live_.monitor.get(); }
    static bool hasMic(const VoiceEngine& e) { return e.live_.mic != nullptr; }
    static std::size_t watchers(const VoiceEngine& e) { return e.deviceWatchers_.size(); }
    static RecordingSink& sink(VoiceEngine& e) { return *e.sink_; }
    static void pitchTick(VoiceEngine& e) { e.pitchTick(); }
    static bool recordingFileOpen(const VoiceEngine& e) { return e.sink_->hasFile(); }
    static std::int64_t recordedFrames(const VoiceEngine& e) { return e.sink_->framesWritten(); }
    static std::optional<QString> recordingURL(const VoiceEngine& e) { return e.recordingURL_; }
    static RenderEngine* playEngine(const VoiceEngine& e) { return e.playEngine_.get(); }
    // With no playback chain the answer is nullopt, so this can be asked at any time.
    static std::optional<Voice> playVoice(const VoiceEngine& e) {
        return e.playChain_ ? std::optional<Voice>(e.playChain_->voice()) : std::nullopt;
    }
    // The cloned-voice path.
    static std::shared_ptr<SampleQueue> cloneQueue(const VoiceEngine& e) { return e.cloneQueue_; }
    // An existing timer counts as an open stream.
    static bool streaming(const VoiceEngine& e) { return e.streamTimer_ != nullptr; }
    static bool hasCloneConverters(const VoiceEngine& e) { return e.cloneConverters_.has_value(); }
};
