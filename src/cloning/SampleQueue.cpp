/*
 * Keeps audio in a ring described by a read index and a count; the write position is worked out
 * from the two. Writers append at the end and overwrite the oldest samples when the ring is full,
 * while read() takes from the front once enough is queued. Each primed read also records how
 * little was left, and giveBack() uses those lows to tell later whether the queue really grew.
 * What did grow becomes `excess_`, which writeSteadily() removes from quiet parts of later blocks.
 * One spin lock guards all this shared state.
 */
#include "SampleQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

std::size_t capacityFor(double seconds, double sampleRate) {
    const double samples = seconds * sampleRate;
    // Checked before the storage is allocated, so a bad size never reaches new[]. At least one
    // sample is required because positions are taken modulo the capacity.
    if (!std::isfinite(samples) || samples < 1.0 ||
        samples > static_cast<double>(SIZE_MAX / sizeof(float))) {
        throw std::invalid_argument("SampleQueue needs room for at least one sample");
    }
    return static_cast<std::size_t>(samples);
}

// Cuts of writeSteadily.
constexpr float kQuietLevel = 0.01f;  // -40 dB
constexpr double kShortestQuietSeconds = 0.004;
constexpr double kLongestCutSeconds = 0.02;  // out of one quiet stretch
constexpr double kFloorOfCushion = 0.5;

}  // namespace

SampleQueue::SampleQueue(double seconds, double sampleRate)
    : capacity_(capacityFor(seconds, sampleRate)),
      sampleRate_(sampleRate),
      storage_(new float[capacity_]) {}

void SampleQueue::write(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(lock_);
    appendLocked(samples, count);
}

void SampleQueue::appendLocked(const float* samples, std::size_t count) {
    if (count == 0) return;
    // Same result as appending one by one: of a block longer than the ring only its last
    // `capacity` samples survive, and every sample beyond free room drops the oldest.
    std::size_t skip = count > capacity_ ? count - capacity_ : 0;
    const float* src = samples + skip;
    std::size_t n = count - skip;
    // With capacity 10, read index 2 and 4 held, a block of 8 starts at 6: four samples go to 6..9
    // and four wrap to 0..3. The total of 12 is 2 too many, so the read index moves to 4 and the
    // count becomes 10.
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

void SampleQueue::giveBack(std::size_t samples) {
    std::lock_guard guard(lock_);
    if (samples == 0 || !primed_) return;
    std::size_t before = low_;
    for (std::size_t i = 0; i < lowsKept_; ++i) before = std::min(before, lows_[i]);
    if (before == kUnseen) return;  // nothing read yet to compare with
    // An earlier offer still being watched keeps its lower starting level; the offers add up and
    // the second of watching starts again.
    lowBefore_ = offered_ > 0 ? std::min(lowBefore_, before) : before;
    offered_ = std::min(capacity_, offered_ + samples);
    lowAfter_ = kUnseen;
    readAfter_ = 0;
}

// After a primed read of `n` samples: keeps the lows, and settles what was given back once a
// second has been read since.
void SampleQueue::noteReadLocked(std::size_t n) {
    // Time is counted in samples read, not by a clock: at 48 kHz a second ends once 48,000 samples
    // have been taken.
    const auto second = static_cast<std::size_t>(sampleRate_);
    low_ = std::min(low_, count_);
    readThisSecond_ += n;
    if (readThisSecond_ >= second) {
        std::memmove(lows_ + 1, lows_, (kLowSeconds - 1) * sizeof(lows_[0]));
        lows_[0] = low_;
        lowsKept_ = std::min(lowsKept_ + 1, kLowSeconds);
        low_ = kUnseen;
        readThisSecond_ = 0;
    }
    if (offered_ == 0) return;
    lowAfter_ = std::min(lowAfter_, count_);
    readAfter_ += n;
    if (readAfter_ < second) return;
    // If the low was 480 before and 1440 after, the gain is 960; of 1200 offered only 960 become
    // excess.
    const std::size_t gained = lowAfter_ > lowBefore_ ? lowAfter_ - lowBefore_ : 0;
    excess_ = std::min(capacity_, excess_ + std::min(offered_, gained));
    offered_ = 0;
    lowAfter_ = kUnseen;
    readAfter_ = 0;
}

// Used when the ring is emptied or runs dry: lows from before say nothing about the level after it
// fills again.
void SampleQueue::forgetLowsLocked() {
    lowsKept_ = 0;
    low_ = kUnseen;
    readThisSecond_ = 0;
    offered_ = 0;
    lowAfter_ = kUnseen;
    readAfter_ = 0;
    excess_ = 0;
}

void SampleQueue::writeSteadily(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::lock_guard guard(lock_);
    // With a cushion of 0.25 s at 48 kHz the floor is 6000 samples; holding 7000 with an excess of
    // 2000 leaves room to cut 1000.
    const auto floor = static_cast<std::size_t>(kFloorOfCushion * cushionSeconds_ * sampleRate_);
    // Before a block comes the queue is at its lowest: what it holds above the floor may go.
    std::size_t room = std::min(excess_, count_ > floor ? count_ - floor : 0);
    if (room == 0) {
        appendLocked(samples, count);
        return;
    }
    const auto shortest = std::max<std::size_t>(2, static_cast<std::size_t>(kShortestQuietSeconds * sampleRate_));
    const auto longestCut = std::max<std::size_t>(1, static_cast<std::size_t>(kLongestCutSeconds * sampleRate_));
    std::size_t kept = 0;  // samples before `kept` are written or cut
    std::size_t i = 0;
    while (i < count && room > 0) {
        if (std::fabs(samples[i]) >= kQuietLevel) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < count && std::fabs(samples[end]) < kQuietLevel) ++end;
        const std::size_t run = end - i;
        if (run >= shortest) {
            // The middle of the stretch goes; its quiet edges stay on either side.
            const std::size_t cut = std::min({room, run / 2, longestCut});
            // A quiet run of 600 from index 100 with ample room loses 300: samples 250..549 go and
            // 150 remain on each side.
            const std::size_t from = i + (run - cut) / 2;
            appendLocked(samples + kept, from - kept);
            kept = from + cut;
            room -= cut;
            excess_ -= cut;
        }
        i = end;
    }
    appendLocked(samples + kept, count - kept);
}

void SampleQueue::clear() {
    std::lock_guard guard(lock_);
    readIndex_ = 0;
    count_ = 0;
    forgetLowsLocked();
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
        // With a cushion of 0 this holds even for an empty queue, so reading starts at once, and a
        // short read does not end it.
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
            noteReadLocked(n);
        }
        // Staying silent until the cushion is full again makes an underrun one gap instead of many
        // short ones.
        if (n < frames && cushionSeconds_ > 0) {
            primed_ = false;
            forgetLowsLocked();
        }
    }
    std::fill(out + n, out + frames, 0.0f);
    const std::uint32_t count = std::min(buffers.numberBuffers, AudioBufferList::kMaxBuffers);
    for (std::uint32_t b = 1; b < count; ++b) {
        float* other = buffers[b].data;
        // A buffer may be the first one again; memcpy must not be given overlapping memory.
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
