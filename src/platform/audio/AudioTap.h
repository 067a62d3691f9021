#pragma once

#include "AudioBufferList.h"
#include "AudioFormat.h"
#include "PcmBuffer.h"

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

// Handler of a tap: a buffer of the tapped bus's output and the time of its first frame.
using TapBlock = std::function<void(const PcmBuffer& buffer, const AudioTimeStamp& when)>;

// Carries a node's rendered output from the render thread to a handler thread in buffers of
// a fixed size. The render thread only copies into a single-producer ring and posts a
// semaphore (no allocation, no lock); a slow handler makes the ring overflow (those frames
// are dropped and counted) but never blocks rendering. Each buffer's time is the sample time
// its first frame was rendered at, also after dropped frames.
class AudioTap {
public:
    AudioTap(const AudioFormat& format, std::uint32_t bufferSize, TapBlock block);
    ~AudioTap();  // delivers what is complete (for at most half a second), then stops the handler thread
    AudioTap(const AudioTap&) = delete;
    AudioTap& operator=(const AudioTap&) = delete;

    const AudioFormat& format() const { return format_; }
    std::uint32_t bufferSize() const { return bufferSize_; }
    std::uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    const TapBlock& block() const { return block_; }

    // Render thread. With `mayWait` (offline rendering) a full ring waits for the handler
    // instead of dropping, so an offline render taps every frame.
    void push(const AudioBufferList& list, std::uint32_t frames, double sampleTime, bool mayWait = false);

private:
    void run();

    AudioFormat format_;
    std::uint32_t bufferSize_;
    TapBlock block_;
    std::uint32_t capacity_;  // frames in the ring
    std::unique_ptr<float[]> ring_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<double> firstSampleTime_{0};
    std::atomic<bool> haveTime_{false};
    // Where the ring's frames stop following on in time (after dropped frames): from ring
    // position `at` on, a frame's time is firstSampleTime_ + its position + `offset`.
    struct TimeMark {
        std::uint64_t at;
        double offset;
    };
    static constexpr std::uint32_t kMarks = 64;
    TimeMark marks_[kMarks]{};
    std::atomic<std::uint64_t> marksWritten_{0};
    std::atomic<std::uint64_t> marksRead_{0};
    double writeOffset_ = 0;  // render thread: the offset of the latest mark
    std::atomic<bool> quit_{false};
    sem_t semaphore_;
    sem_t spaceFreed_;
    std::thread thread_;
};
