#pragma once

#include <cstdint>

// The signal work of the grain unit: breath noise that follows the voice's loudness, creak
// pulses near 48 per second that briefly duck the signal, and a soft saturation, all scaled
// by one amount from 0 to 1. Touched only by the render thread (and by prepare before it).
class GrainDSP {
public:
    float sampleRate = 48000;
    float envelope = 0;
    float creakEnvelope = 1;
    int32_t creakCountdown = 0;
    float noiseState = 0;
    uint32_t seed = 0x9E3779B9u;

    // Back to the state of a fresh start at `rate`; the noise generator keeps its place.
    void prepare(float rate);

    // Processes `frames` frames of `inputCount` input and `outputCount` output channels
    // (deinterleaved; in place when the pointers are the same). At an amount of 0.001 or
    // less (or no number) the input passes through untouched and no state changes.
    void process(const float* const* input, int inputCount, float* const* output, int outputCount,
                 int frames, float amount);

    // One step of the 32-bit xorshift generator (shifts 13, 17, 5); the new state is the draw.
    static uint32_t xorshift(uint32_t s) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }

private:
    float draw() {
        seed = xorshift(seed);
        return static_cast<float>(seed) / 4294967296.0f;
    }
};
