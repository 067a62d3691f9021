#pragma once

#include <cstdint>

// Plain views of sample memory as render callbacks, effect units and nodes see it.
// Render-path header: std and plain C++ only.

// One buffer of 32-bit float samples: one channel of a deinterleaved stream, or
// numberChannels interleaved channels.
struct AudioBuffer {
    std::uint32_t numberChannels = 1;
    std::uint32_t dataByteSize = 0;
    float* data = nullptr;

    std::uint32_t frames() const {
        return numberChannels == 0 ? 0 : dataByteSize / (sizeof(float) * numberChannels);
    }
};

// A fixed-size list of buffers (one per channel for the standard deinterleaved format).
// It is a value: copying it copies the pointers, never the samples.
struct AudioBufferList {
    static constexpr std::uint32_t kMaxBuffers = 16;

    std::uint32_t numberBuffers = 0;
    AudioBuffer buffers[kMaxBuffers];

    AudioBuffer& operator[](std::uint32_t i) { return buffers[i]; }
    const AudioBuffer& operator[](std::uint32_t i) const { return buffers[i]; }
};

// Time of the first frame of a render call, in frames of the rendering format.
struct AudioTimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
};

using RenderActionFlags = std::uint32_t;

// Statuses the render path reports (the values the audio-unit world uses).
namespace RenderStatus {
constexpr int noErr = 0;
constexpr int noConnection = -10876;       // missing input, pull buffer or too many frames
constexpr int tooManyFramesToProcess = -10874;
constexpr int cannotDoInCurrentContext = -10863;
constexpr int invalidParameter = -10878;
constexpr int renderFailed = -10879;  // a render function threw
}  // namespace RenderStatus
