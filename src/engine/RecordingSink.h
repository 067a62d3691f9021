#pragma once

#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"

#include <memory>
#include <mutex>

// The open recording file that the live path's raw tap appends to. The tap's thread writes
// under the lock; the main thread opens and closes the file under the same lock, so a buffer
// is never written into a file that is being closed.
class RecordingSink {
public:
    // Appends the buffer when a file is open; a write error is dropped (the buffer is lost,
    // the recording goes on).
    void write(const PcmBuffer& buffer) {
        std::lock_guard<std::mutex> hold(lock);
        if (!file) return;
        try {
            file->write(buffer);
        } catch (...) {
        }
    }

    bool hasFile() {
        std::lock_guard<std::mutex> hold(lock);
        return file != nullptr;
    }

    // Makes `next` the open file (none closes the current one).
    void setFile(std::unique_ptr<AudioFile> next) {
        std::unique_ptr<AudioFile> old;
        {
            std::lock_guard<std::mutex> hold(lock);
            old = std::move(file);
            file = std::move(next);
        }
        // `old` closes here, outside the lock.
    }

    std::mutex lock;
    std::unique_ptr<AudioFile> file;
};
