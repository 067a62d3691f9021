#pragma once

#include <cstdint>

// The buffers an I/O unit hands to its callbacks: one entry per buffer, each with its channel
// count (more than one when the samples are interleaved), its size in bytes and its memory.
// Fixed size, so callbacks never allocate.
struct IOBuffer {
    std::uint32_t numberChannels = 1;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

struct IOBufferList {
    static constexpr std::uint32_t kMaxBuffers = 16;
    std::uint32_t numberBuffers = 0;
    IOBuffer buffers[kMaxBuffers];
};
