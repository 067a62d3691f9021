#include "SampleCollector.h"

#include <mutex>

SampleCollector::SampleCollector() { m_samples.reserve(reserve); }

void SampleCollector::append(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(m_lock);
    if (m_samples.size() >= cap) return;
    m_samples.insert(m_samples.end(), samples, samples + count);
}

std::vector<float> SampleCollector::drain() {
    // The result is sized outside the lock so the microphone thread never waits on an
    // allocation; if more arrived meanwhile, size again.
    std::vector<float> out;
    for (;;) {
        std::size_t held = count();
        if (out.capacity() < held) out.reserve(held + held / 4);
        std::lock_guard guard(m_lock);
        if (m_samples.size() <= out.capacity()) {
            out.assign(m_samples.begin(), m_samples.end());
            m_samples.clear();
            return out;
        }
    }
}

std::size_t SampleCollector::count() const {
    std::lock_guard guard(m_lock);
    return m_samples.size();
}
