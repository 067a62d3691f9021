/*
 * Keeps the channels one after another in a single float block and hands out buffer lists that
 * point into it. setFrameLength() updates the stored list, while listForFrames() returns an
 * adjusted copy, so a caller can ask for a shorter block without changing the stored length.
 */
#include "PcmBuffer.h"

#include "AudioEngineException.h"

#include <algorithm>
#include <cstring>

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    if (!format.isValid())
        throw AudioEngineException(AudioEngineException::kName,
                                   "A buffer can't be made in the format " + format.description() + ".");
    if (frameCapacity == 0)
        throw AudioEngineException(AudioEngineException::kName, "A buffer needs room for at least one frame.");
    // make_unique zeroes the samples. Two channels of 512 frames take 1024 floats, with channel 1
    // starting at index 512.
    data_ = std::make_unique<float[]>(std::size_t(capacity_) * format.channelCount());
    list_.numberBuffers = format.channelCount();
    for (std::uint32_t i = 0; i < list_.numberBuffers; ++i) {
        list_[i].numberChannels = 1;
        list_[i].data = channel(i);
        list_[i].dataByteSize = 0;
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    length_ = std::min(frames, capacity_);
    for (std::uint32_t i = 0; i < list_.numberBuffers; ++i) {
        // The pointers are set again because bufferList() gives out a writable list, in which a
        // caller may have redirected them.
        list_[i].data = channel(i);
        list_[i].dataByteSize = length_ * sizeof(float);
    }
}

AudioBufferList PcmBuffer::listForFrames(std::uint32_t frames) {
    AudioBufferList list = list_;
    frames = std::min(frames, capacity_);
    for (std::uint32_t i = 0; i < list.numberBuffers; ++i) {
        list[i].data = channel(i);
        list[i].dataByteSize = frames * sizeof(float);
    }
    return list;
}

void PcmBuffer::clear() {
    std::memset(data_.get(), 0, std::size_t(capacity_) * format_.channelCount() * sizeof(float));
}
