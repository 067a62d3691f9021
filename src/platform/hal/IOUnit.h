#pragma once

#include "IOBufferList.h"

#include <cstdint>
#include <memory>

// An input/output unit on one sound-server device: the program's own stand-in for a hardware
// output unit. Setup goes step by step (enable I/O, choose the device, read and set formats,
// install a callback, initialise), each step answering a status (0 = success, otherwise the
// sound server's error number). Callbacks run on the unit's own stream thread.
//
// Elements follow the usual convention: element 1 is the input (microphone) side, element 0
// the output side. On the input element the input scope is the device side and the output
// scope the program's side; on the output element the input scope is what the program renders.
// Plain C++ only: this header is used on real-time threads.
namespace hal {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

enum class Scope { global, input, output };

// Standard format: 32-bit float samples, one buffer per channel (deinterleaved).
struct StreamFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
};

struct TimeStamp {
    double sampleTime = 0;   // frames since the unit started
    std::uint64_t hostTime = 0;  // steady clock, nanoseconds
};

// Input callback: samples are ready; the callback pulls them with IOUnit::render. ioData is null.
// Render callback: fill ioData with `frames` frames.
using IOCallback = OSStatus (*)(void* context, std::uint32_t* actionFlags, const TimeStamp* time,
                                std::uint32_t bus, std::uint32_t frames, IOBufferList* ioData);

class IOUnit {
public:
    virtual ~IOUnit() = default;  // disposes of the unit

    virtual OSStatus setEnableIO(Scope scope, std::uint32_t element, bool enabled) = 0;
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    virtual OSStatus streamFormat(Scope scope, std::uint32_t element, StreamFormat& out) = 0;
    virtual OSStatus setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) = 0;
    virtual OSStatus setMaximumFramesPerSlice(std::uint32_t frames) = 0;
    virtual OSStatus setInputCallback(IOCallback callback, void* context) = 0;
    virtual OSStatus setRenderCallback(IOCallback callback, void* context) = 0;
    virtual OSStatus initialize() = 0;
    virtual OSStatus uninitialize() = 0;
    virtual OSStatus start() = 0;
    virtual OSStatus stop() = 0;
    // Inside the input callback: copies the captured frames into ioData in the program-side
    // format.
    virtual OSStatus render(std::uint32_t* actionFlags, const TimeStamp* time, std::uint32_t bus,
                            std::uint32_t frames, IOBufferList* ioData) = 0;

    // Buffer underruns (output) and overruns (input) the sound server reported so far.
    virtual std::uint64_t xruns() const { return 0; }
    // Whether the sound server ended the unit's stream (it failed, was killed, or its device
    // went away): no callback comes any more. Safe from any thread.
    virtual bool streamEnded() const { return false; }
};

// Makes units; absent when the backend cannot drive any device.
class IOComponent {
public:
    virtual ~IOComponent() = default;
    // A new unit into `out`; a non-zero status when it cannot be made.
    virtual OSStatus newInstance(std::unique_ptr<IOUnit>& out) = 0;
};

// Status numbers of the unit layer itself (the sound server's own errors are small positive
// numbers).
namespace status {
constexpr OSStatus ok = 0;
constexpr OSStatus tooManyFramesToProcess = -10874;
constexpr OSStatus invalidProperty = -10879;
constexpr OSStatus invalidParameter = -10878;
constexpr OSStatus invalidElement = -10877;
constexpr OSStatus uninitialized = -10867;
constexpr OSStatus formatNotSupported = -10868;
constexpr OSStatus invalidPropertyValue = -10851;
}  // namespace status

}  // namespace hal
