#pragma once

#include <cstdint>
#include <vector>

// Stereo reverberator after Jezar's public-domain Freeverb: eight damped feedback comb
// filters in parallel and four series all-pass filters per channel, the right channel's
// delays spread by 23 samples. Delay lengths are the original 44.1 kHz tunings scaled to
// the sample rate. Memory is made in prepare(); process() allocates nothing.
class Freeverb {
public:
    struct Settings {
        float roomSize = 0.5f;  // 0..1, feedback of the combs
        float damping = 0.5f;   // 0..1, high-frequency loss in the combs
        float width = 1.0f;     // 0..1, stereo width of the wet signal
    };

    void prepare(double sampleRate);
    void setSettings(const Settings& settings);
    void reset();
    // Adds nothing dry: writes the wet signal of (inL, inR) into (wetL, wetR).
    void process(const float* inL, const float* inR, float* wetL, float* wetR, std::uint32_t frames);

private:
    struct Comb {
        std::vector<float> buffer;
        std::uint32_t index = 0;
        float store = 0;
        inline float process(float input, float feedback, float damp1, float damp2) {
            const float output = buffer[index];
            store = output * damp2 + store * damp1;
            buffer[index] = input + store * feedback;
            if (++index == buffer.size()) index = 0;
            return output;
        }
    };
    struct Allpass {
        std::vector<float> buffer;
        std::uint32_t index = 0;
        inline float process(float input) {
            const float buffered = buffer[index];
            const float output = buffered - input;
            buffer[index] = input + buffered * 0.5f;
            if (++index == buffer.size()) index = 0;
            return output;
        }
    };

    Comb combL_[8], combR_[8];
    Allpass allpassL_[4], allpassR_[4];
    Settings settings_;
    float feedback_ = 0, damp1_ = 0, damp2_ = 0, wet1_ = 0, wet2_ = 0;
};
