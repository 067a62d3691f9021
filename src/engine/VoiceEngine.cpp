#include "VoiceEngine.h"

#include <algorithm>
#include <cmath>

float VoiceEngine::rms(const PcmBuffer& buffer) {
    if (buffer.channelCount() == 0) return 0;
    return rms(buffer.channel(0), buffer.frameLength());
}

float VoiceEngine::rms(const float* samples, std::size_t frameLength) {
    if (!samples || frameLength == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < frameLength; ++i) {
        const double s = samples[i];
        sum += s * s;
    }
    const double level = std::max(std::sqrt(sum / static_cast<double>(frameLength)), 1e-6);
    const double db = 20.0 * std::log10(level);
    return static_cast<float>(std::clamp((db + 50.0) / 50.0, 0.0, 1.0));
}
