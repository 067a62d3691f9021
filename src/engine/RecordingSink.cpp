#include "RecordingSink.h"

void RecordingSink::write(const PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    if (!file_) return;
    try {
        file_->write(buffer);
    } catch (...) {
        // A buffer that can't be written is lost; the recording goes on.
    }
}

std::int64_t RecordingSink::framesWritten() const {
    std::lock_guard guard(lock_);
    return file_ ? file_->length() : 0;
}

bool RecordingSink::hasFile() const {
    std::lock_guard guard(lock_);
    return file_ != nullptr;
}

void RecordingSink::setFile(std::unique_ptr<AudioFile> file) {
    std::unique_ptr<AudioFile> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(file_);
        file_ = std::move(file);
    }
}

bool RecordingSink::dropFile() {
    std::unique_ptr<AudioFile> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(file_);
    }
    if (!old) return false;
    try {
        old->close();
    } catch (...) {
        // The samples written stay in the file; a close that fails has no one to report to.
    }
    return true;
}
