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
    : capacity_(capacityFor(seconds, sampleRate)),
      sampleRate_(sampleRate),
      storage_(new float[capacity_]) {}

void SampleQueue::write(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(lock_);
    // Same result as appending one by one: of a block longer than the ring only its last
    // `capacity` samples survive, and every sample beyond free room drops the oldest.
    std::size_t skip = count > capacity_ ? count - capacity_ : 0;
    const float* src = samples + skip;
    std::size_t n = count - skip;
    std::size_t writeIndex = (readIndex_ + count_ + skip) % capacity_;
    std::size_t first = std::min(n, capacity_ - writeIndex);
    std::memcpy(storage_.get() + writeIndex, src, first * sizeof(float));
    std::memcpy(storage_.get(), src + first, (n - first) * sizeof(float));

    const std::size_t total = count_ + count;
    if (total <= capacity_) {
        count_ = total;
    } else {
        readIndex_ = (readIndex_ + (total - capacity_)) % capacity_;
        count_ = capacity_;
    }
}

void SampleQueue::clear() {
    std::lock_guard guard(lock_);
    readIndex_ = 0;
    count_ = 0;
}

void SampleQueue::trim(std::size_t limit) {
    std::lock_guard guard(lock_);
    if (count_ <= limit) return;
    readIndex_ = (readIndex_ + (count_ - limit)) % capacity_;
    count_ = limit;
}

void SampleQueue::read(AudioBufferList& buffers, std::uint32_t frames, float gain) {
    if (buffers.numberBuffers == 0 || !buffers[0].data) return;
    float* out = buffers[0].data;
    std::size_t n = 0;
    {
        std::lock_guard guard(lock_);
        if (!primed_ &&
            static_cast<double>(count_) >= cushionSeconds_ * sampleRate_) {
            primed_ = true;
        }
        if (primed_) {
            n = std::min<std::size_t>(count_, frames);
            std::size_t first = std::min(n, capacity_ - readIndex_);
            const float* ring = storage_.get();
            for (std::size_t i = 0; i < first; ++i) out[i] = ring[readIndex_ + i] * gain;
            for (std::size_t i = first; i < n; ++i) out[i] = ring[i - first] * gain;
            readIndex_ = (readIndex_ + n) % capacity_;
            count_ -= n;
        }
        if (n < frames && cushionSeconds_ > 0) primed_ = false;
    }
    std::fill(out + n, out + frames, 0.0f);
    const std::uint32_t count = std::min(buffers.numberBuffers, AudioBufferList::kMaxBuffers);
    for (std::uint32_t b = 1; b < count; ++b) {
        float* other = buffers[b].data;
        if (other && other != out) std::memcpy(other, out, frames * sizeof(float));
    }
}

void SampleQueue::setCushionSeconds(double seconds) {
    std::lock_guard guard(lock_);
    cushionSeconds_ = seconds;
}

double SampleQueue::cushionSeconds() const {
    std::lock_guard guard(lock_);
    return cushionSeconds_;
}

std::size_t SampleQueue::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

bool SampleQueue::primed() const {
    std::lock_guard guard(lock_);
    return primed_;
}
