#pragma once

#include "platform/audio/AudioFormat.h"
#include "platform/hal/AudioHardware.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class MicBridge;

// An output unit on one device that pulls its samples from a render function on the
// device's output thread. Made configured and initialised but not started; releasing it
// stops and disposes the unit.
class DeviceOutput {
public:
    static constexpr std::uint32_t kMaximumFrames = 4096;
    // Fills `frames` frames of the list; answers a status (0 = rendered).
    using Render = std::function<std::int32_t(std::uint32_t frames, IOBufferList* list)>;

    // Throws VoiceEngineError.
    DeviceOutput(std::uint32_t device, const AudioFormat& format, Render render);
    ~DeviceOutput();
    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;

    // The format this output renders in.
    const AudioFormat& format() const { return format_; }
    // The format to render in for a device: standard stereo at its nominal rate, 48000 Hz when
    // that cannot be read or is not above 0.
    static AudioFormat format(std::uint32_t device);
    static void check(hal::OSStatus status, const QString& step);
    // An output that plays what `bridge` holds (the hear-myself monitor beside the main output).
    static std::unique_ptr<DeviceOutput> playing(std::shared_ptr<MicBridge> bridge, std::uint32_t device,
                                                 const AudioFormat& format);

    std::unique_ptr<hal::IOUnit> unit;
    Render render;

    static hal::OSStatus renderCallback(void* context, std::uint32_t* flags, const hal::TimeStamp* time,
                                        std::uint32_t bus, std::uint32_t frames, IOBufferList* ioData);

private:
    AudioFormat format_;
};
