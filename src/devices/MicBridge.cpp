/*
 * Passes mono float samples from a writer to a reader through a ring buffer that evens out their
 * timing. write mixes its channels down and appends; read holds back until the cushion is filled,
 * then copies samples out and pads with silence. readIndex_ and count_ describe the ring and
 * change together under lock_. Both sides also drop old samples to keep the delay bounded.
 */
#include "MicBridge.h"

#include <algorithm>
#include <cstring>
#include <mutex>

// At 48000 Hz with a cushion of 0.125 s, the ring holds 48000 samples, the cushion is 6000 and the
// watch period 24000. Eight cushions leave room for write's cap at six to act before the ring is
// full. lowWater_ starts at the capacity, so the first real fill level replaces it.
MicBridge::MicBridge(double sampleRate, double cushion)
    : capacity_(std::max(1, static_cast<int>(std::max(8.0 * cushion, 0.5) * sampleRate))),
      cushion_(std::max(0, static_cast<int>(sampleRate * cushion))),
      storage_(new float[static_cast<std::size_t>(capacity_)]),
      scratch_(new float[scratchCapacity]),
      watch_(std::max(1, static_cast<int>(0.5 * sampleRate))),
      lowWater_(capacity_) {}

int MicBridge::count() {
    std::lock_guard g(lock_);
    return count_;
}

bool MicBridge::primed() {
    std::lock_guard g(lock_);
    return primed_;
}

namespace {
// Frames a buffer can hold for its channel count.
std::uint32_t framesIn(const IOBuffer& b) {
    const std::uint32_t ch = std::max<std::uint32_t>(1, b.numberChannels);
    // A buffer of 4096 bytes with 2 channels holds 512 frames. A null data pointer gives 0, which
    // makes write drop the whole block.
    return b.data ? b.dataByteSize / static_cast<std::uint32_t>(sizeof(float) * ch) : 0;
}
}  // namespace

void MicBridge::write(const IOBufferList& list, std::uint32_t frames) {
    int n = static_cast<int>(std::min<std::uint32_t>(frames, scratchCapacity));
    if (list.numberBuffers == 0) return;
    const std::uint32_t buffers = std::min(list.numberBuffers, IOBufferList::kMaxBuffers);
    // Never read past what a buffer holds.
    for (std::uint32_t b = 0; b < buffers; ++b) n = std::min<int>(n, static_cast<int>(framesIn(list.buffers[b])));
    if (n <= 0) return;

    // The mix is made before the lock is taken, to keep the reader's wait short. scratch_ is thus
    // unprotected, and only one thread may write at a time.
    float* scratch = scratch_.get();
    if (buffers == 1) {
        const IOBuffer& b = list.buffers[0];
        const std::uint32_t ch = b.numberChannels;
        const float* in = static_cast<const float*>(b.data);
        // Averaging instead of summing keeps full-scale channels within full scale.
        const float scale = 1.0f / static_cast<float>(std::max<std::uint32_t>(ch, 1));
        for (int i = 0; i < n; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < ch; ++c) sum += in[static_cast<std::size_t>(i) * ch + c];
            scratch[i] = sum * scale;
        }
    } else {
        const float scale = 1.0f / static_cast<float>(buffers);
        for (int i = 0; i < n; ++i) {
            float sum = 0;
            for (std::uint32_t b = 0; b < buffers; ++b) sum += static_cast<const float*>(list.buffers[b].data)[i];
            scratch[i] = sum * scale;
        }
    }

    std::lock_guard g(lock_);
    for (int i = 0; i < n; ++i) {
        storage_[static_cast<std::size_t>((readIndex_ + count_) % capacity_)] = scratch[i];
        // When the ring is full, the slot just written was the oldest sample, so the read position
        // moves on by one and the count stays.
        if (count_ < capacity_)
            ++count_;
        else
            readIndex_ = (readIndex_ + 1) % capacity_;
    }
    // Latency cap (only with a cushion; without one it would drop everything).
    if (cushion_ > 0 && count_ > 6 * cushion_) {
        // Skips the oldest samples and keeps the newest two cushions. With a cushion of 6000, a
        // count of 36256 exceeds 36000, so 24256 are skipped and 12000 remain.
        readIndex_ = (readIndex_ + (count_ - 2 * cushion_)) % capacity_;
        count_ = 2 * cushion_;
    }
}

void MicBridge::read(IOBufferList& list, std::uint32_t frames) {
    if (list.numberBuffers == 0 || !list.buffers[0].data) return;
    const int want = static_cast<int>(std::min(frames, framesIn(list.buffers[0])));
    auto* out = static_cast<float*>(list.buffers[0].data);
    int n = 0;
    {
        std::lock_guard g(lock_);
        if (!primed_ && count_ >= cushion_) primed_ = true;
        if (primed_) {
            n = std::min(count_, want);
            // The samples may wrap past the end of the ring. With capacity 48000, position 47900
            // and n 256, 100 come from the end and 156 from the start.
            const int first = std::min(n, capacity_ - readIndex_);
            std::memcpy(out, storage_.get() + readIndex_, sizeof(float) * static_cast<std::size_t>(first));
            std::memcpy(out + first, storage_.get(), sizeof(float) * static_cast<std::size_t>(n - first));
            readIndex_ = (readIndex_ + n) % capacity_;
            count_ -= n;
            lowWater_ = std::min(lowWater_, count_);
            watched_ += n;
            if (watched_ >= watch_) {
                // If the fill stayed above the cushion for the whole watch period, the surplus is
                // only delay. With a cushion of 6000 and a low mark of 8000, 5000 samples are
                // dropped, which would have put that low mark at 3000, half a cushion.
                if (cushion_ > 0 && lowWater_ > cushion_) {
                    const int drop = std::min(count_, lowWater_ - cushion_ / 2);
                    readIndex_ = (readIndex_ + drop) % capacity_;
                    count_ -= drop;
                }
                lowWater_ = capacity_;
                watched_ = 0;
            }
        }
        // After a shortfall, reading pauses until the cushion has filled again, giving one longer
        // gap rather than many short ones. The watch starts over, as its low mark belongs to the
        // interrupted run.
        if (n < want) {
            primed_ = false;
            lowWater_ = capacity_;
            watched_ = 0;
        }
    }
    if (n < want) std::memset(out + n, 0, sizeof(float) * static_cast<std::size_t>(want - n));
    const std::uint32_t buffers = std::min(list.numberBuffers, IOBufferList::kMaxBuffers);
    // The other buffers get a copy of the first, silence included, each limited to what it can
    // hold.
    for (std::uint32_t b = 1; b < buffers; ++b) {
        IOBuffer& other = list.buffers[b];
        const int m = std::min(want, static_cast<int>(framesIn(other)));
        if (m > 0) std::memcpy(other.data, out, sizeof(float) * static_cast<std::size_t>(m));
    }
}
