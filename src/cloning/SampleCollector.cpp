#include "SampleCollector.h"

#include <algorithm>
#include <mutex>

SampleCollector::SampleCollector() { samples_.reserve(reserve); }

void SampleCollector::append(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(lock_);
    if (samples_.size() >= cap) return;
    // Never past the room made at creation: growing would allocate on the microphone thread.
    const std::size_t room = samples_.capacity() - samples_.size();
    samples_.insert(samples_.end(), samples, samples + std::min(count, room));
}

std::vector<float> SampleCollector::drain() {
    // The result is sized outside the lock so the microphone thread never waits on an
    // allocation; if more arrived meanwhile, size again.
    std::vector<float> out;
    for (;;) {
        std::size_t held = count();
        if (out.capacity() < held) out.reserve(held + held / 4);
        std::lock_guard guard(lock_);
        if (samples_.size() <= out.capacity()) {
            out.assign(samples_.begin(), samples_.end());
            samples_.clear();
            return out;
        }
    }
}

std::size_t SampleCollector::count() const {
    std::lock_guard guard(lock_);
    return samples_.size();
}
