/*
 * Roughens a signal sample by sample: a loudness follower scales smoothed noise, a countdown
 * restarts a decaying creak pulse, and a tanh stage is blended with the dry signal. One envelope,
 * gate and noise value is shared by all channels of a frame. That state carries over between
 * calls, so a block boundary leaves no seam.
 */
#include "GrainDSP.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void GrainDSP::prepare(float rate) {
    sampleRate = rate;
    envelope = 0;
    creakEnvelope = 1;
    creakCountdown = 0;
    noiseState = 0;
}

void GrainDSP::process(const float* const* input, int inputCount, float* const* output,
                       int outputCount, int frames, float amount) {
    const int n = std::min(inputCount, outputCount);
    if (frames <= 0) return;
    // The negated comparison also sends a NaN amount down this path.
    if (!(amount > 0.001f)) {
        for (int ch = 0; ch < n; ++ch) {
            if (input[ch] != output[ch])
                std::memcpy(output[ch], input[ch], static_cast<size_t>(frames) * sizeof(float));
        }
        return;
    }
    const float a = std::min(amount, 1.0f);
    const float sr = sampleRate;
    const float creakDecay = std::exp(-1.0f / (sr * 0.0035f));
    const float attack = std::exp(-1.0f / (sr * 0.002f));
    const float release = std::exp(-1.0f / (sr * 0.04f));
    const float drive = 1.0f + 7.0f * a;
    const float norm = 1.0f / std::tanh(drive);
    const float dry = 1.0f - 0.55f * a;
    const float wet = 0.55f * a * norm;
    const float divisor = 1.0f + 0.15f * a;
    const float channelDivisor = static_cast<float>(std::max(n, 1));

    for (int i = 0; i < frames; ++i) {
        float sum = 0;
        for (int ch = 0; ch < n; ++ch) sum += input[ch][i];
        const float m = std::fabs(sum / channelDivisor);

        const float k = envelope < m ? attack : release;
        envelope += (m - envelope) * (1.0f - k);

        // The wait is in samples: at 48000 Hz, with both draws at 0.5, it is 48000 / 48 = 1000.
        // The draws vary the rate between 34 and 62 per second and stretch the wait by 0.7 to 1.3.
        if (creakCountdown <= 0) {
            creakEnvelope = 1;
            const float u1 = draw();
            const float u2 = draw();
            creakCountdown = static_cast<int32_t>(sr / (48.0f + 14.0f * (2.0f * u1 - 1.0f)) *
                                                  (1.0f + 0.3f * (2.0f * u2 - 1.0f)));
        }
        creakCountdown -= 1;
        creakEnvelope *= creakDecay;

        const float w = 2.0f * draw() - 1.0f;
        noiseState += (w - noiseState) * 0.45f;

        // Near 1 just after a pulse, then sinking towards 1 - 0.8a; at full amount the level
        // between pulses approaches 0.2.
        const float gate = 1.0f - 0.8f * a * (1.0f - creakEnvelope);
        const float breath = gate * 0.5f * a * envelope * noiseState * 2.2f;
        for (int ch = 0; ch < n; ++ch) {
            const float x = input[ch][i];
            output[ch][i] = (breath + gate * (dry * x + wet * std::tanh(drive * x))) / divisor;
        }
    }
}
