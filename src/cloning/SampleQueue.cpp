#include "SampleQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Held by a writer for one write. Taking it never waits: a writer that finds it held (the
// other writer, while the writing side changes hands) drops its write.
class SampleQueue::Writing {
public:
    explicit Writing(std::atomic<bool>& flag)
        : flag_(flag), held_(!flag.exchange(true, std::memory_order_acquire)) {}
    ~Writing() {
        if (held_) flag_.store(false, std::memory_order_release);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    explicit operator bool() const { return held_; }

private:
    std::atomic<bool>& flag_;
    const bool held_;
};

SampleQueue::SampleQueue(double seconds, double sampleRate)
    : capacity_(capacityFor(seconds, sampleRate)),
      sampleRate_(sampleRate),
      storage_(new std::atomic<float>[capacity_]) {}

void SampleQueue::write(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    const Writing writing(writing_);
    if (!writing) return;
    append(samples, count);
}

void SampleQueue::raiseDropTo(std::uint64_t position) {
    std::uint64_t now = dropTo_.load(std::memory_order_relaxed);
    while (now < position && !dropTo_.compare_exchange_weak(now, position, std::memory_order_seq_cst)) {
    }
}

void SampleQueue::append(const float* samples, std::size_t count) {
    if (count == 0) return;
    // Same result as appending one by one: of a block longer than the ring only its last
    // `capacity` samples survive, and every sample beyond free room drops the oldest.
    const std::size_t skip = count > capacity_ ? count - capacity_ : 0;
    const float* src = samples + skip;
    const std::size_t n = count - skip;
    const std::uint64_t start = written_.load(std::memory_order_relaxed) + skip;
    // Slots of positions the reader is past are free. In a full ring the oldest go: the mark
    // goes up before their slots are overwritten, so a reader that copied any of them sees
    // the mark when it checks after copying, and takes its copy back.
    if (start + n > read_.load(std::memory_order_acquire) + capacity_) {
        raiseDropTo(start + n - capacity_);
        std::atomic_thread_fence(std::memory_order_release);
    }
    std::atomic<float>* ring = storage_.get();
    std::size_t at = static_cast<std::size_t>(start % capacity_);
    for (std::size_t i = 0; i < n; ++i) {
        ring[at].store(src[i], std::memory_order_relaxed);
        if (++at == capacity_) at = 0;
    }
    written_.store(start + n, std::memory_order_release);
}

void SampleQueue::giveBack(std::size_t samples) {
    if (samples == 0 || !primed_.load(std::memory_order_relaxed)) return;
    std::size_t before = low_;
    for (std::size_t i = 0; i < lowsKept_; ++i) before = std::min(before, lows_[i]);
    if (before == kUnseen) return;  // nothing read yet to compare with
    lowBefore_ = offered_ > 0 ? std::min(lowBefore_, before) : before;
    offered_ = std::min(capacity_, offered_ + samples);
    lowAfter_ = kUnseen;
    readAfter_ = 0;
}

// After a primed read of `n` samples that left `left` queued: keeps the lows, and settles
// what was given back once a second has been read since.
void SampleQueue::noteRead(std::size_t n, std::size_t left) {
    const auto second = static_cast<std::size_t>(sampleRate_);
    low_ = std::min(low_, left);
    readThisSecond_ += n;
    if (readThisSecond_ >= second) {
        std::memmove(lows_ + 1, lows_, (kLowSeconds - 1) * sizeof(lows_[0]));
        lows_[0] = low_;
        lowsKept_ = std::min(lowsKept_ + 1, kLowSeconds);
        low_ = kUnseen;
        readThisSecond_ = 0;
    }
    if (offered_ == 0) return;
    lowAfter_ = std::min(lowAfter_, left);
    readAfter_ += n;
    if (readAfter_ < second) return;
    const std::size_t gained = lowAfter_ > lowBefore_ ? lowAfter_ - lowBefore_ : 0;
    const std::size_t more = std::min(offered_, gained);
    std::size_t excess = excess_.load(std::memory_order_relaxed);
    while (!excess_.compare_exchange_weak(excess, std::min(capacity_, excess + more),
                                          std::memory_order_relaxed)) {
    }
    offered_ = 0;
    lowAfter_ = kUnseen;
    readAfter_ = 0;
}

void SampleQueue::forgetLows() {
    lowsKept_ = 0;
    low_ = kUnseen;
    readThisSecond_ = 0;
    offered_ = 0;
    lowAfter_ = kUnseen;
    readAfter_ = 0;
    excess_.store(0, std::memory_order_relaxed);
}

std::size_t SampleQueue::takeExcess(std::size_t most) {
    std::size_t excess = excess_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t take = std::min(excess, most);
        if (take == 0 || excess_.compare_exchange_weak(excess, excess - take, std::memory_order_relaxed))
            return take;
    }
}

void SampleQueue::writeSteadily(const float* samples, std::size_t count) {
    if (!samples || count == 0) return;
    const Writing writing(writing_);
    if (!writing) return;
    const auto floor = static_cast<std::size_t>(kFloorOfCushion * cushionSeconds() * sampleRate_);
    // Before a block comes the queue is at its lowest: what it holds above the floor may go.
    const std::size_t held = this->count();
    std::size_t room = std::min(excess_.load(std::memory_order_relaxed), held > floor ? held - floor : 0);
    if (room == 0) {
        append(samples, count);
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
            // The middle of the stretch goes; its quiet edges stay on either side. What the
            // reader forgot meanwhile (it ran dry or was cleared) is not taken.
            const std::size_t cut = takeExcess(std::min({room, run / 2, longestCut}));
            if (cut == 0) break;
            const std::size_t from = i + (run - cut) / 2;
            append(samples + kept, from - kept);
            kept = from + cut;
            room -= cut;
        }
        i = end;
    }
    append(samples + kept, count - kept);
}

void SampleQueue::clear() {
    raiseDropTo(written_.load(std::memory_order_acquire));
    clears_.fetch_add(1, std::memory_order_release);
}

void SampleQueue::trim(std::size_t limit) {
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    if (written > limit) raiseDropTo(written - limit);
}

void SampleQueue::read(AudioBufferList& buffers, std::uint32_t frames, float gain) {
    if (buffers.numberBuffers == 0 || !buffers[0].data) return;
    float* out = buffers[0].data;
    std::size_t n = 0;
    const double cushion = cushionSeconds_.load(std::memory_order_relaxed);
    bool primed = primed_.load(std::memory_order_relaxed);
    const std::uint32_t clears = clears_.load(std::memory_order_acquire);
    if (clears != clearsSeen_) {
        clearsSeen_ = clears;
        forgetLows();
    }
    const std::atomic<float>* ring = storage_.get();
    std::uint64_t start = read_.load(std::memory_order_relaxed);
    bool copied = false;
    std::size_t left = 0;
    // A copy that the writer lapped (it overwrote the oldest of a full ring meanwhile) is
    // taken back and made again from where the oldest now are; that needs a writer faster
    // than the ring is long, so a few tries are plenty. Should they all be lapped, this
    // call plays silence without counting as a short read.
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        const std::uint64_t written = written_.load(std::memory_order_acquire);
        start = std::min(written, std::max(start, dropTo_.load(std::memory_order_acquire)));
        const std::size_t count = static_cast<std::size_t>(written - start);
        const bool startsNow = !primed && static_cast<double>(count) >= cushion * sampleRate_;
        n = primed || startsNow ? std::min<std::size_t>(count, frames) : 0;
        std::size_t at = static_cast<std::size_t>(start % capacity_);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = ring[at].load(std::memory_order_relaxed) * gain;
            if (++at == capacity_) at = 0;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        copied = n == 0 || dropTo_.load(std::memory_order_relaxed) <= start;
        if (copied) {
            primed = primed || startsNow;
            left = count - n;
        }
    }
    if (!copied) {
        std::fill(out, out + frames, 0.0f);
        n = frames;
    } else {
        if (primed) noteRead(n, left);
        read_.store(start + n, std::memory_order_release);
    }
    if (n < frames && cushion > 0) {
        primed = false;
        forgetLows();
    }
    primed_.store(primed, std::memory_order_relaxed);
    std::fill(out + n, out + frames, 0.0f);
    const std::uint32_t count = std::min(buffers.numberBuffers, AudioBufferList::kMaxBuffers);
    for (std::uint32_t b = 1; b < count; ++b) {
        float* other = buffers[b].data;
        if (other && other != out) std::memcpy(other, out, frames * sizeof(float));
    }
}

void SampleQueue::setCushionSeconds(double seconds) { cushionSeconds_.store(seconds, std::memory_order_relaxed); }

double SampleQueue::cushionSeconds() const { return cushionSeconds_.load(std::memory_order_relaxed); }

std::size_t SampleQueue::count() const {
    const std::uint64_t dropTo = dropTo_.load(std::memory_order_acquire);
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    const std::uint64_t start = std::max(read, dropTo);
    return written > start ? static_cast<std::size_t>(written - start) : 0;
}

bool SampleQueue::primed() const { return primed_.load(std::memory_order_relaxed); }
