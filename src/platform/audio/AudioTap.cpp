/*
 * Moves rendered frames through a ring to a handler thread, which delivers them in buffers of a
 * fixed size. push() is the only writer of written_ and run() the only writer of read_; both count
 * frames since the start and are reduced modulo capacity_ just for indexing, so their difference
 * is the fill level. Time marks travel in a second small ring beside the samples. semaphore_ wakes
 * the handler thread, and spaceFreed_ wakes a push() that waits for room.
 */
#include "AudioTap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

AudioTap::AudioTap(const AudioFormat& format, std::uint32_t bufferSize, TapBlock block)
    : format_(format), bufferSize_(std::max<std::uint32_t>(bufferSize, 1)), block_(std::move(block)) {
    // room for about two seconds, at least 16 tap buffers
    capacity_ = std::max<std::uint32_t>(bufferSize_ * 16, std::uint32_t(format.sampleRate() * 2));
    // Each channel has its own stretch of capacity_ floats. At 48000 Hz with 1024-frame buffers
    // the capacity is max(16384, 96000) = 96000 frames.
    ring_ = std::make_unique<float[]>(std::size_t(capacity_) * format.channelCount());
    sem_init(&semaphore_, 0, 0);
    sem_init(&spaceFreed_, 0, 0);
    // The thread starts last because run() uses the ring and both semaphores at once.
    thread_ = std::thread([this] { run(); });
}

AudioTap::~AudioTap() {
    // The flag is set before the post so that the woken thread sees it; the semaphores may be
    // destroyed only after the join.
    quit_.store(true);
    sem_post(&semaphore_);
    if (thread_.joinable()) thread_.join();
    sem_destroy(&semaphore_);
    sem_destroy(&spaceFreed_);
}

void AudioTap::push(const AudioBufferList& list, std::uint32_t frames, double sampleTime, bool mayWait) {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    std::uint64_t r = read_.load(std::memory_order_acquire);
    // A block larger than the whole ring would never fit, so it is not waited for and is dropped
    // below.
    if (mayWait && frames <= capacity_) {
        while (capacity_ - (w - r) < frames && !quit_.load()) {
            // Wakes the handler thread first, so that it makes room without sitting out its
            // timeout.
            sem_post(&semaphore_);
            sem_wait(&spaceFreed_);
            r = read_.load(std::memory_order_acquire);
        }
    }
    const std::uint64_t space = capacity_ - (w - r);
    if (frames > space) {
        dropped_.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    if (!haveTime_.load(std::memory_order_relaxed)) {
        firstSampleTime_.store(sampleTime, std::memory_order_relaxed);
        haveTime_.store(true, std::memory_order_release);
    } else {
        // How far time has run ahead of the ring position. With a first time of 1000 and 5000
        // frames written, a block at 6512 gives 6512 - 1000 - 5000 = 512, the frames dropped
        // before it.
        const double offset = sampleTime - firstSampleTime_.load(std::memory_order_relaxed) - double(w);
        const std::uint64_t m = marksWritten_.load(std::memory_order_relaxed);
        // When the mark ring is full, writeOffset_ stays as it was, so the next push tries again.
        if (offset != writeOffset_ && m - marksRead_.load(std::memory_order_acquire) < kMarks) {
            marks_[m % kMarks] = {w, offset};
            marksWritten_.store(m + 1, std::memory_order_release);
            writeOffset_ = offset;
        }
    }
    const std::uint32_t channels = format_.channelCount();
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* ring = ring_.get() + std::size_t(c) * capacity_;
        const float* src = c < list.numberBuffers ? list[c].data : nullptr;
        std::uint32_t start = std::uint32_t(w % capacity_);
        for (std::uint32_t f = 0; f < frames; ++f) {
            ring[start] = src ? src[f] : 0.0f;
            if (++start == capacity_) start = 0;
        }
    }
    // Published after the samples and the mark, so a reader that sees the new count also sees
    // both.
    written_.store(w + frames, std::memory_order_release);
    // Posts only when a buffer boundary is crossed: with 1024-frame buffers, going from 900 to
    // 1156 posts, going from 100 to 356 doesn't.
    if (w / bufferSize_ != (w + frames) / bufferSize_) sem_post(&semaphore_);
}

void AudioTap::run() {
    PcmBuffer buffer(format_, bufferSize_);
    const std::uint32_t channels = format_.channelCount();
    double offset = 0;
    for (;;) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // Waits at most 20 ms, so the ring and quit_ are also checked without a post.
        deadline.tv_nsec += 20'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        sem_timedwait(&semaphore_, &deadline);
        bool quitting = quit_.load();
        // Removing a tap delivers what is complete, but gives a slow handler no more than
        // half a second for it: the thread that removes the tap waits for this one.
        std::chrono::steady_clock::time_point quitDeadline;
        if (quitting) quitDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            if (!quitting && quit_.load()) {
                quitting = true;
                quitDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            }
            if (quitting && std::chrono::steady_clock::now() > quitDeadline) return;
            const std::uint64_t r = read_.load(std::memory_order_relaxed);
            const std::uint64_t w = written_.load(std::memory_order_acquire);
            // An incomplete buffer stays in the ring; on quitting it is never delivered.
            if (w - r < bufferSize_) break;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float* ring = ring_.get() + std::size_t(c) * capacity_;
                float* dst = buffer.channel(c);
                std::uint32_t start = std::uint32_t(r % capacity_);
                for (std::uint32_t f = 0; f < bufferSize_; ++f) {
                    dst[f] = ring[start];
                    if (++start == capacity_) start = 0;
                }
            }
            buffer.setFrameLength(bufferSize_);
            // The samples are copied by now, so their space is given back before the handler runs
            // and a slow handler doesn't hold it.
            read_.store(r + bufferSize_, std::memory_order_release);
            sem_post(&spaceFreed_);
            // Takes the marks up to the buffer's first frame. A mark further inside this buffer
            // counts from the next one on.
            for (std::uint64_t m = marksRead_.load(std::memory_order_relaxed);
                 m < marksWritten_.load(std::memory_order_acquire) && marks_[m % kMarks].at <= r; ++m) {
                offset = marks_[m % kMarks].offset;
                marksRead_.store(m + 1, std::memory_order_release);
            }
            AudioTimeStamp when;
            if (haveTime_.load(std::memory_order_acquire))
                when.sampleTime = firstSampleTime_.load(std::memory_order_relaxed) + double(r) + offset;
            if (block_) {
                try {
                    block_(buffer, when);
                } catch (...) {
                    // a failing handler loses its buffer; the tap goes on
                }
            }
        }
        if (quitting) return;
    }
}
