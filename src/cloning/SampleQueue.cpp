#include "SampleQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

std::size_t capacityFor(double seconds, double sampleRate) {
    const double samples = seconds * sampleRate;
    if (!std::isfinite(samples) || samples < 1.0 ||
        samples > static_cast<double>(SIZE_MAX / sizeof(float))) {
        throw std::invalid_argument("SampleQueue needs room for at least one sample");
    }
    return static_cast<std::size_t>(samples);
}

}  // namespace

SampleQueue::SampleQueue(double seconds, double sampleRate)
    : m_capacity(capacityFor(seconds, sampleRate)),
      m_sampleRate(sampleRate),
      m_storage(new float[m_capacity]) {}

void SampleQueue::write(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(m_lock);
    // Same result as appending one by one: of a block longer than the ring only its last
    // `capacity` samples survive, and every sample beyond free room drops the oldest.
    std::size_t skip = count > m_capacity ? count - m_capacity : 0;
    const float* src = samples + skip;
    std::size_t n = count - skip;
    std::size_t writeIndex = (m_readIndex + m_count + skip) % m_capacity;
    std::size_t first = std::min(n, m_capacity - writeIndex);
    std::memcpy(m_storage.get() + writeIndex, src, first * sizeof(float));
    std::memcpy(m_storage.get(), src + first, (n - first) * sizeof(float));

    const std::size_t total = m_count + count;
    if (total <= m_capacity) {
        m_count = total;
    } else {
        m_readIndex = (m_readIndex + (total - m_capacity)) % m_capacity;
        m_count = m_capacity;
    }
}

void SampleQueue::clear() {
    std::lock_guard guard(m_lock);
    m_readIndex = 0;
    m_count = 0;
}

void SampleQueue::read(AudioBufferList& buffers, std::uint32_t frames, float gain) {
    if (buffers.numberBuffers == 0 || !buffers[0].data) return;
    float* out = buffers[0].data;
    std::size_t n = 0;
    {
        std::lock_guard guard(m_lock);
        if (!m_primed &&
            static_cast<double>(m_count) >= m_cushionSeconds * m_sampleRate) {
            m_primed = true;
        }
        if (m_primed) {
            n = std::min<std::size_t>(m_count, frames);
            std::size_t first = std::min(n, m_capacity - m_readIndex);
            const float* ring = m_storage.get();
            for (std::size_t i = 0; i < first; ++i) out[i] = ring[m_readIndex + i] * gain;
            for (std::size_t i = first; i < n; ++i) out[i] = ring[i - first] * gain;
            m_readIndex = (m_readIndex + n) % m_capacity;
            m_count -= n;
        }
        if (n < frames && m_cushionSeconds > 0) m_primed = false;
    }
    std::fill(out + n, out + frames, 0.0f);
    const std::uint32_t count = std::min(buffers.numberBuffers, AudioBufferList::kMaxBuffers);
    for (std::uint32_t b = 1; b < count; ++b) {
        float* other = buffers[b].data;
        if (other && other != out) std::memcpy(other, out, frames * sizeof(float));
    }
}

void SampleQueue::setCushionSeconds(double seconds) {
    std::lock_guard guard(m_lock);
    m_cushionSeconds = seconds;
}

double SampleQueue::cushionSeconds() const {
    std::lock_guard guard(m_lock);
    return m_cushionSeconds;
}

std::size_t SampleQueue::count() const {
    std::lock_guard guard(m_lock);
    return m_count;
}

bool SampleQueue::primed() const {
    std::lock_guard guard(m_lock);
    return m_primed;
}
