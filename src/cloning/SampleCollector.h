#pragma once

#include "platform/core/SpinLock.h"

#include <cstddef>
#include <span>
#include <vector>

// Microphone samples (mono float at the microphone's rate) waiting to be resampled and sent
// to the speech-model worker. Appended on the microphone's real-time thread, drained by the
// main thread. A whole block is appended whenever fewer than `cap` samples are held, so the
// collector holds at most one block more than the cap; later blocks are dropped until it is
// drained. Room for the cap and one block of up to `maxBlock` samples is made up front, so
// appending never allocates; of a larger block only what fits is kept.
class SampleCollector {
public:
    static constexpr std::size_t cap = 480'000;
    static constexpr std::size_t maxBlock = 8192;  // above any microphone buffer
    static constexpr std::size_t reserve = cap + maxBlock;

    SampleCollector();
    SampleCollector(const SampleCollector&) = delete;
    SampleCollector& operator=(const SampleCollector&) = delete;

    void append(const float* samples, std::size_t count);
    void append(std::span<const float> samples) { append(samples.data(), samples.size()); }

    // All held samples in order; the collector is left empty and keeps its room.
    std::vector<float> drain();

    std::size_t count() const;

private:
    mutable SpinLock lock_;
    std::vector<float> samples_;
};
