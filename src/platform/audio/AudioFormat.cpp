/*
 * Turns a format into message text, dropping decimals for whole rates: 48000 prints as "48000 Hz",
 * 22050.5 as "22050.500 Hz".
 */
#include "AudioFormat.h"

#include <cmath>
#include <cstdio>

std::string AudioFormat::description() const {
    char text[96];
    if (std::floor(sampleRate_) == sampleRate_)
        std::snprintf(text, sizeof text, "%u ch, %.0f Hz, float32", channelCount_, sampleRate_);
    else
        std::snprintf(text, sizeof text, "%u ch, %.3f Hz, float32", channelCount_, sampleRate_);
    return text;
}
