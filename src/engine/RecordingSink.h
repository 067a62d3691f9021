#pragma once

#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <mutex>

// The open recording file. The live path's raw tap and the cloned-voice microphone callback
// append to it on their own threads; the main thread opens and closes it. One lock guards the
// file and is held for one append, or to swap the file in or out, so a buffer is never written
// into a file that is being closed. Closing (finishing the file) happens outside the lock.
class RecordingSink {
public:
    // Appends `buffer` when a file is open; a write error drops the buffer. Any thread; it
    // allocates nothing beyond what the file library does per write.
    void write(const PcmBuffer& buffer);

    // Main thread: whether a file is open.
    bool hasFile() const;
    // Main thread: makes `file` the open file (a file open before is dropped and closed).
    void setFile(std::unique_ptr<AudioFile> file);
    // Main thread: drops the open file, which closes it; answers whether one was open.
    bool dropFile();
    // Frames appended to the open file so far (0 without one).
    std::int64_t framesWritten() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<AudioFile> file_;
};
