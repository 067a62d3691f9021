#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/core/SpinLock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Fixed-capacity ring of mono float samples between one writer (the worker's stream callback
// on the main thread, or the microphone callback under Natural voice) and the output's
// real-time render callback. Reading starts only once `cushionSeconds` of audio are queued,
// and after every short read output stays silent until the cushion has built up again.
// Writing never waits: when the ring is full the oldest samples are overwritten.
//
// The storage is allocated once at creation; reading and writing allocate nothing, and the
// lock is held only while samples are copied in or out and the indices updated.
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

    // Empties the ring; whether reading has started is left as it is.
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
    void appendLocked(const float* samples, std::size_t count);
    void noteReadLocked(std::size_t n);
    void forgetLowsLocked();

    const std::size_t capacity_;
    const double sampleRate_;
    const std::unique_ptr<float[]> storage_;
    mutable SpinLock lock_;
    std::size_t readIndex_ = 0;
    std::size_t count_ = 0;
    bool primed_ = false;
    double cushionSeconds_ = 0;

    // Delay given back (see giveBack).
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
    std::size_t excess_ = 0;              // delay still to take out
};
