#include "PlayerNode.h"

#include "AudioFile.h"
#include "FormatConverter.h"
#include "PcmBuffer.h"
#include "RenderEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
constexpr std::uint32_t kReadFrames = 2048;

void waitFor(sem_t* semaphore, long nanoseconds) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += nanoseconds;
    while (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    while (sem_timedwait(semaphore, &deadline) == -1 && errno == EINTR) {
    }
}
}  // namespace

struct PlayerNode::Schedule {
    QString path;
    Completion completion;
    AudioFormat format;  // the node's output format
    std::uint32_t capacity = 0;
    std::unique_ptr<float[]> ring;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> readerDone{false};
    std::atomic<bool> renderedAll{false};
    std::atomic<bool> quit{false};
    sem_t wake;
    sem_t produced;
    std::thread thread;

    Schedule() {
        sem_init(&wake, 0, 0);
        sem_init(&produced, 0, 0);
    }
    ~Schedule() {
        quit.store(true);
        sem_post(&wake);
        if (thread.joinable()) thread.join();
        sem_destroy(&wake);
        sem_destroy(&produced);
    }

    std::uint64_t space() const { return capacity - (written.load() - read.load()); }

    void push(const PcmBuffer& buffer) {
        std::uint32_t offset = 0;
        while (offset < buffer.frameLength() && !quit.load()) {
            const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(buffer.frameLength() - offset, space()));
            if (n == 0) {
                waitFor(&wake, 10'000'000);
                continue;
            }
            const std::uint64_t w = written.load();
            for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
                float* dst = ring.get() + std::size_t(c) * capacity;
                const float* src = buffer.channel(std::min(c, buffer.channelCount() - 1)) + offset;
                std::uint32_t at = std::uint32_t(w % capacity);
                for (std::uint32_t f = 0; f < n; ++f) {
                    dst[at] = src[f];
                    if (++at == capacity) at = 0;
                }
            }
            written.store(w + n);
            sem_post(&produced);
            offset += n;
        }
    }
};

PlayerNode::PlayerNode() : AudioNode(0) {}

PlayerNode::~PlayerNode() { stop(); }

void PlayerNode::scheduleFile(const AudioFile& file, Completion completion) {
    // Open once here so that a file that can't be read fails now, not on the reader thread.
    { AudioFile check(file.url()); }
    stopReader();
    auto schedule = std::make_unique<Schedule>();
    schedule->path = file.url();
    schedule->completion = std::move(completion);
    schedule_ = std::move(schedule);
    played_.store(0);
    if (resourcesAllocated()) startReader();
}

void PlayerNode::startReader() {
    Schedule* s = schedule_.get();
    if (!s || s->thread.joinable()) return;
    s->format = outputFormat(0);
    s->capacity = std::max<std::uint32_t>(std::uint32_t(s->format.sampleRate()), 16384);
    s->ring = std::make_unique<float[]>(std::size_t(s->capacity) * s->format.channelCount());
    s->thread = std::thread(&PlayerNode::readerLoop, s);
    active_.store(s);
}

void PlayerNode::stopReader() {
    active_.store(nullptr);
    if (engine()) engine()->waitForRenderIdle();
    schedule_.reset();
}

void PlayerNode::readerLoop(Schedule* s) {
    try {
        AudioFile file(s->path);
        const AudioFormat fileFormat = file.processingFormat();
        PcmBuffer input(fileFormat, kReadFrames);
        std::unique_ptr<FormatConverter> converter;
        std::unique_ptr<PcmBuffer> converted;
        if (fileFormat != s->format) {
            converter = std::make_unique<FormatConverter>(fileFormat, s->format, kReadFrames);
            converted = std::make_unique<PcmBuffer>(s->format, converter->maxOutputFrames(kReadFrames));
        }
        while (!s->quit.load()) {
            file.read(input);
            if (input.frameLength() == 0) break;
            if (converter) {
                converter->convert(input, *converted);
                s->push(*converted);
            } else {
                s->push(input);
            }
        }
        if (converter && !s->quit.load()) {
            float* out[AudioFormat::kMaxChannels];
            for (std::uint32_t c = 0; c < s->format.channelCount(); ++c) out[c] = converted->channel(c);
            for (;;) {
                const std::uint32_t n = converter->flush(out, converted->frameCapacity());
                if (n == 0) break;
                converted->setFrameLength(n);
                s->push(*converted);
            }
        }
    } catch (...) {
        // A file that stops being readable ends the schedule where it broke.
    }
    s->readerDone.store(true);
    sem_post(&s->produced);
    while (!s->quit.load()) {
        if (s->renderedAll.load()) {
            if (s->completion) {
                try {
                    s->completion();
                } catch (...) {
                }
            }
            return;
        }
        waitFor(&s->wake, 10'000'000);
    }
}

void PlayerNode::play() {
    if (schedule_ && resourcesAllocated()) startReader();
    playing_.store(true);
}

void PlayerNode::pause() { playing_.store(false); }

void PlayerNode::stop() {
    playing_.store(false);
    stopReader();
    played_.store(0);
}

void PlayerNode::allocateResources(std::uint32_t) {
    Schedule* s = schedule_.get();
    if (!s) return;
    if (s->thread.joinable() && s->format != outputFormat(0)) {
        // the output format changed: start the file again in the new format
        auto again = std::make_unique<Schedule>();
        again->path = s->path;
        again->completion = std::move(s->completion);
        active_.store(nullptr);
        schedule_ = std::move(again);
        played_.store(0);
    }
    startReader();
}

void PlayerNode::deallocateResources() {}

int PlayerNode::render(std::uint32_t frames, const AudioTimeStamp&, AudioBufferList& out) {
    Schedule* s = active_.load();
    std::uint32_t n = 0;
    if (s && playing_.load(std::memory_order_relaxed) && !s->renderedAll.load(std::memory_order_relaxed)) {
        const bool offline = engine() && engine()->manualRenderingMode() == ManualRenderingMode::offline;
        std::uint64_t r = s->read.load(std::memory_order_relaxed);
        std::uint64_t available = s->written.load(std::memory_order_acquire) - r;
        while (offline && available < frames && !s->readerDone.load()) {
            waitFor(&s->produced, 50'000'000);
            available = s->written.load(std::memory_order_acquire) - r;
        }
        if (offline) available = s->written.load(std::memory_order_acquire) - r;
        n = std::uint32_t(std::min<std::uint64_t>(frames, available));
        const std::uint32_t channels = std::min(out.numberBuffers, s->format.channelCount());
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* src = s->ring.get() + std::size_t(c) * s->capacity;
            float* dst = out[c].data;
            std::uint32_t at = std::uint32_t(r % s->capacity);
            for (std::uint32_t f = 0; f < n; ++f) {
                dst[f] = src[at];
                if (++at == s->capacity) at = 0;
            }
        }
        s->read.store(r + n, std::memory_order_release);
        played_.fetch_add(n, std::memory_order_relaxed);
        if (s->readerDone.load() && s->read.load() == s->written.load()) s->renderedAll.store(true);
        sem_post(&s->wake);
    }
    for (std::uint32_t c = 0; c < out.numberBuffers; ++c)
        if (out[c].data && n < frames) std::memset(out[c].data + n, 0, (frames - n) * sizeof(float));
    return RenderStatus::noErr;
}
