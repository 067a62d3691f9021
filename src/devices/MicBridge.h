#pragma once

#include "platform/core/SpinLock.h"
#include "platform/hal/IOBufferList.h"

#include <cstdint>
#include <memory>

// Mono ring buffer that hands samples from one real-time thread to another. Reading starts
// once a cushion is held; every short read unprimes it, so after an underrun the reader gets
// silence until a full cushion is there again. The writer never waits: on overflow the
// oldest samples go, and after any write at most six cushions are held (more is cut back to
// two). Delay that a stall left behind is given back: when for half a second of reading the
// bridge never held less than a whole cushion after a read, the oldest samples go down to
// half a cushion (what a steady reader leaves), so a writer that ran on while the reader
// stalled does not add its backlog to the delay for good. write and read allocate nothing
// and hold the lock only while copying.
class MicBridge {
public:
    static constexpr int scratchCapacity = 16384;

    // cushion in seconds.
    MicBridge(double sampleRate, double cushion);
    MicBridge(const MicBridge&) = delete;
    MicBridge& operator=(const MicBridge&) = delete;

    // Mixes `frames` frames of the list down to mono and appends them (at most 16384 per call).
    // One buffer is read as interleaved with its channel count; several as one channel each.
    void write(const IOBufferList& list, std::uint32_t frames);
    // Fills `frames` frames of every buffer of the list with the same mono signal: held samples,
    // then zeros.
    void read(IOBufferList& list, std::uint32_t frames);

    int capacity() const { return capacity_; }
    int cushion() const { return cushion_; }
    // Held samples and whether reading has started (for inspection).
    int count();
    bool primed();

private:
    const int capacity_;
    const int cushion_;
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<float[]> scratch_;
    SpinLock lock_;
    int readIndex_ = 0;
    int count_ = 0;
    bool primed_ = false;
    // The least count a primed read left during the current watch, and the frames read in it.
    const int watch_;
    int lowWater_;
    int watched_ = 0;
};
