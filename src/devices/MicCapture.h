#pragma once

#include "MicBridge.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/hal/AudioHardware.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The microphone input unit on one device: captures mono float at the device's own rate and
// writes every block into its ring buffer, first handing it to `onAudio` when that is set.
// Made configured and initialised but not started; releasing it stops and disposes the unit.
class MicCapture {
public:
    static constexpr std::uint32_t kBufferFrames = 8192;
    static constexpr double kCushion = 0.02;

    // Throws VoiceEngineError.
    explicit MicCapture(std::uint32_t device);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // "Couldn't " + step + " (error " + status + ")." for a non-zero status.
    static void check(hal::OSStatus status, const QString& step);

    double sampleRate = 0;
    std::unique_ptr<hal::IOUnit> unit;
    std::shared_ptr<MicBridge> bridge;
    std::unique_ptr<PcmBuffer> buffer;
    // Called on the input thread with each captured block before it goes into the bridge.
    // Set it before the unit starts.
    std::function<void(PcmBuffer&)> onAudio;

    // The input callback (input thread); public for the unit layer and tests.
    static hal::OSStatus inputCallback(void* context, std::uint32_t* flags, const hal::TimeStamp* time,
                                       std::uint32_t bus, std::uint32_t frames, IOBufferList* ioData);
};
