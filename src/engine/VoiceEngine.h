#pragma once

#include "platform/audio/PcmBuffer.h"

#include <cstddef>

// The audio engine. So far only the level measurement the audio taps use.
class VoiceEngine {
public:
    // Level 0 to 1 of a buffer's first channel over its frame length (other channels do not
    // count): RMS floored at 1e-6, then linear in decibels from -50 dBFS (0) to 0 dBFS (1).
    // An empty buffer gives 0. No state; callable on any thread, allocates nothing.
    static float rms(const PcmBuffer& buffer);
    // The same for one channel of samples; no data (null) gives 0.
    static float rms(const float* samples, std::size_t frameLength);
};
