#pragma once

#include "platform/audio/AudioBufferList.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Fixed-capacity ring of mono float samples between one writer (the worker's stream callback
// on the main thread, or the microphone callback under Natural voice) and the output's
// real-time render callback. Reading starts only once `cushionSeconds` of audio are queued,
// and after every short read output stays silent until the cushion has built up again.
//
// Single producer, single consumer, no lock: neither side ever waits for the other, so a
// real-time reader never spins on a writer of normal priority that was preempted mid-write.
// Both sides count positions in the stream (64 bits, never wrapping); the writer owns the
// write position and the reader the read position. What is dropped (trim, clear, the oldest
// samples of a full ring) is only marked; the reader skips it at its next read. A full ring
// still takes every write, overwriting the oldest: the reader checks after copying whether
// the writer lapped it meanwhile and then copies again from the oldest left. Writing never
// waits. When the writer changes hands (Natural voice on or off), a write that finds the
// other writer still inside one is dropped, never waited for. clear(), trim() and
// setCushionSeconds() may be called from any thread; giveBack() is the reader's.
//
// The storage is allocated once at creation; reading and writing allocate nothing.
class SampleQueue {
public:
    // capacity = seconds × sampleRate, truncated; throws std::invalid_argument unless that
    // is at least one sample.
    SampleQueue(double seconds, double sampleRate);
    SampleQueue(const SampleQueue&) = delete;
    SampleQueue& operator=(const SampleQueue&) = delete;

    void write(const float* samples, std::size_t count);
    void write(std::span<const float> samples) { write(samples.data(), samples.size()); }

    // Gives back up to `samples` of delay that an output which fell behind left in the queue.
    // Only what the queue really gained is taken: the least it held over the second of reading
    // that follows, less the least it held over the seconds before (what the writer lost
    // meanwhile, or a trim already dropped, is not taken twice). That much is then cut out of
    // the blocks written steadily: only from their quiet stretches (below -40 dB), at most
    // 20 ms at a time and never more than half of a stretch, so the cut is not heard, and never
    // below half the cushion. Audio without pauses keeps the delay until it pauses. Forgotten
    // when the queue is cleared or runs dry. Real-time safe.
    void giveBack(std::size_t samples);
    // Writes like write(), taking out the delay given back.
    void writeSteadily(const float* samples, std::size_t count);

    // Empties the ring (what was written before the call); whether reading has started is
    // left as it is.
    void clear();

    // Drops the oldest samples until at most `limit` are queued, so a burst after a stall,
    // or a writer that runs a little faster than the reader, cannot keep adding delay.
    void trim(std::size_t limit);

    // Fills every buffer of `buffers` (each with room for `frames` floats) with the same
    // `frames` samples: the queued audio times `gain` once primed, silence for whatever is
    // missing. Does nothing when the list has no buffer or its first buffer has no data.
    void read(AudioBufferList& buffers, std::uint32_t frames, float gain);

    // Seconds that must be queued before reading starts (again). Set by the owner.
    void setCushionSeconds(double seconds);
    double cushionSeconds() const;

    std::size_t capacity() const { return capacity_; }
    double sampleRate() const { return sampleRate_; }
    std::size_t count() const;
    bool primed() const;

private:
    // The writer's side: held while a writer is inside a write (see the contract above).
    class Writing;
    void append(const float* samples, std::size_t count);
    void raiseDropTo(std::uint64_t position);
    std::size_t takeExcess(std::size_t most);
    // The reader's side.
    void noteRead(std::size_t n, std::size_t left);
    void forgetLows();

    const std::size_t capacity_;
    const double sampleRate_;
    static constexpr int kCopyAttempts = 4;
    // Slots are read and written with relaxed atomics: a reader that was lapped may read a
    // slot while it is overwritten, and then takes its copy back.
    const std::unique_ptr<std::atomic<float>[]> storage_;
    std::atomic<std::uint64_t> written_{0};  // the writer's position: samples ever written
    std::atomic<std::uint64_t> read_{0};     // the reader's position, after its last read
    std::atomic<std::uint64_t> dropTo_{0};   // everything before it is dropped
    std::atomic<bool> writing_{false};       // a writer is inside a write
    std::atomic<std::uint32_t> clears_{0};   // calls of clear(), for the reader to forget its lows
    std::atomic<bool> primed_{false};        // written by the reader
    std::atomic<double> cushionSeconds_{0};
    std::atomic<std::size_t> excess_{0};     // delay still to take out (see giveBack)

    // Delay given back (see giveBack); the reader's alone.
    static constexpr std::size_t kUnseen = SIZE_MAX;
    static constexpr std::size_t kLowSeconds = 4;  // seconds of lows kept
    std::size_t lows_[kLowSeconds] = {};  // the least count after a read, second by second
    std::size_t lowsKept_ = 0;
    std::size_t low_ = kUnseen;           // in the current second
    std::size_t readThisSecond_ = 0;
    std::size_t offered_ = 0;             // given back; the second after is still watched
    std::size_t lowBefore_ = 0;
    std::size_t lowAfter_ = kUnseen;
    std::size_t readAfter_ = 0;
    std::uint32_t clearsSeen_ = 0;
};
