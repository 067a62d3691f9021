#pragma once

#include "AudioBufferList.h"
#include "AudioFormat.h"

#include <cstdint>
#include <memory>

// A buffer of samples in the standard format: one float channel per channel of its format,
// frameCapacity frames each, allocated once at creation. frameLength says how many frames
// hold data. Render-path header.
class PcmBuffer {
public:
    // Throws AudioEngineException for an invalid format or a capacity of 0.
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Sets the length (clamped to the capacity) and the byte size of every buffer of the list.
    void setFrameLength(std::uint32_t frames);

    float* channel(std::uint32_t i) { return data_.get() + std::size_t(i) * capacity_; }
    const float* channel(std::uint32_t i) const { return data_.get() + std::size_t(i) * capacity_; }
    std::uint32_t channelCount() const { return format_.channelCount(); }

    // The list over this buffer's memory; byte sizes follow frameLength.
    AudioBufferList& bufferList() { return list_; }
    const AudioBufferList& bufferList() const { return list_; }
    // A fresh list over this buffer's memory with byte sizes for `frames` frames.
    AudioBufferList listForFrames(std::uint32_t frames);

    void clear();  // zeros over the whole capacity, frameLength unchanged

private:
    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::unique_ptr<float[]> data_;
    AudioBufferList list_;
};
