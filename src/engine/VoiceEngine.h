#pragma once

#include <cstddef>

// The audio engine. So far only the level measurement the audio taps use.
class VoiceEngine {
public:
    // Level 0 to 1 of one buffer's first channel (pass channel 0 and the frame length; other
    // channels do not count): RMS floored at 1e-6, then linear in decibels from -50 dBFS
    // (0) to 0 dBFS (1). No samples, or no float data, give 0. No state; any thread.
    static float rms(const float* firstChannel, std::size_t frameLength);
};
