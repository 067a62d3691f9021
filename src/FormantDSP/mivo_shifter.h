#pragma once

// Plain function interface of the pitch and formant shifter used by the formant shifter unit.
// Every call but create and destroy is real-time safe: nothing is allocated, no lock is taken.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mivo_shifter mivo_shifter;

// A new shifter for `channels` deinterleaved float channels at `sampleRate` Hz, pitch and
// formants unshifted. Returns null when the channel count is below 1 or the rate is outside
// 8000 to 192000 Hz.
mivo_shifter* mivo_shifter_create(int32_t channels, double sampleRate);

// Pitch shift in semitones and formant shift in semitones (measured from the original
// voice; 0 keeps the formants where they were whatever the pitch). Does nothing when both
// values equal the last ones set; non-finite values are ignored.
void mivo_shifter_set(mivo_shifter* handle, float pitchSemitones, float formantSemitones);

// Shifts exactly `frames` input samples per channel into exactly `frames` output samples per
// channel. The output lags the input by the shifter's delay, silence until it has filled.
// Inputs and outputs may be the same memory.
void mivo_shifter_process(mivo_shifter* handle, const float* const* inputs, float* const* outputs,
                          int32_t frames);

// Frees the shifter; null is accepted and ignored.
void mivo_shifter_destroy(mivo_shifter* handle);

#ifdef __cplusplus
}
#endif
