/*
 * Plays one file at a time by passing samples from a reader thread to the render call through a
 * ring buffer. A scheduled file waits until render resources exist; then the reader starts
 * decoding into the ring, and render() copies out of it while the node is playing. When the reader
 * has finished and the ring is empty, render() raises a flag and the reader thread runs the
 * completion. Ending a schedule takes two steps: takeSchedule() under the control mutex, then
 * finish() after its release, because finish() joins a thread that may still need that mutex.
 */
#include "PlayerNode.h"

#include "AudioFile.h"
#include "FormatConverter.h"
#include "PcmBuffer.h"
#include "RenderEngine.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr std::uint32_t kReadFrames = 2048;

// The player whose completion this thread is running, if any; cleared when that player is
// destroyed from inside its own completion.
thread_local const void* completingPlayer = nullptr;

// sem_timedwait takes an absolute CLOCK_REALTIME time with nanoseconds below one second, hence the
// carry: 0.995 s plus 10 ms gives 1,005,000,000 ns, which becomes one more second and 5,000,000
// ns. The result doesn't tell a post from a timeout, so callers test their condition again.
void waitFor(sem_t* semaphore, long nanoseconds) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += nanoseconds;
    while (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    // A signal may interrupt the wait; the deadline is absolute, so trying again doesn't lengthen
    // it.
    while (sem_timedwait(semaphore, &deadline) == -1 && errno == EINTR) {
    }
}
}  // namespace

// State shared by the reader, the render call and the control calls for one file. `written` and
// `read` are running frame totals, not ring positions: only the reader advances the first and only
// render() the second, which is what lets the ring work without a lock.
struct PlayerNode::Schedule {
    QString path;
    Completion completion;
    AudioFormat format;  // the node's output format
    std::uint32_t capacity = 0;
    // One block of `capacity` floats per channel, so channel c starts at c * capacity.
    std::unique_ptr<float[]> ring;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    // Set after the last push, so whoever sees it true can take `written` as final.
    std::atomic<bool> readerDone{false};
    std::atomic<bool> renderedAll{false};
    std::atomic<bool> quit{false};
    // Posted when render() frees room, while `produced` is posted when the reader adds frames;
    // end() posts both.
    sem_t wake;
    sem_t produced;
    std::thread thread;

    Schedule() {
        sem_init(&wake, 0, 0);
        sem_init(&produced, 0, 0);
    }
    // The reader loops until it is told to quit, so end() must come before the join, and the
    // semaphores go only after the thread has stopped using them.
    ~Schedule() {
        end();
        if (thread.joinable()) thread.join();
        sem_destroy(&wake);
        sem_destroy(&produced);
    }
    void end() {
        quit.store(true);
        sem_post(&wake);
        sem_post(&produced);
    }

    // Free frames in the ring: with a capacity of 48000, 50000 written and 10000 read, 40000 are
    // waiting and 8000 fit.
    std::uint64_t space() const { return capacity - (written.load() - read.load()); }

    // Blocks until the whole buffer is in the ring, in as many pieces as the free room dictates.
    // When quit is set, the rest of the buffer is dropped.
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
                // A buffer with fewer channels than the ring repeats its last one, so mono fills
                // both sides of a stereo ring.
                const float* src = buffer.channel(std::min(c, buffer.channelCount() - 1)) + offset;
                std::uint32_t at = std::uint32_t(w % capacity);
                for (std::uint32_t f = 0; f < n; ++f) {
                    dst[at] = src[f];
                    if (++at == capacity) at = 0;
                }
            }
            // Published after the samples are in place, so a render call that sees the new total
            // also sees the audio behind it.
            written.store(w + n);
            sem_post(&produced);
            offset += n;
        }
    }
};

PlayerNode::PlayerNode() : AudioNode(0) {}

PlayerNode::~PlayerNode() {
    stop();
    // A completion on another thread may still be inside stop() or scheduleFile(); its own
    // thread's completion (the player released from inside it) is the one not waited for.
    const bool fromOwnCompletion = completingPlayer == this;
    // The completion this thread is inside is still counted in completing_; waiting for zero would
    // then wait for itself.
    const int own = fromOwnCompletion ? 1 : 0;
    while (completing_.load() > own) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tells readerLoop(), further up this thread's stack, that the player is gone.
    if (fromOwnCompletion) completingPlayer = nullptr;
    std::lock_guard lock(control_);
    // A thread can't join itself, so the one running this destructor is detached before its
    // schedule is destroyed.
    for (auto& s : retired_)
        if (s->thread.joinable() && s->thread.get_id() == std::this_thread::get_id()) s->thread.detach();
    retired_.clear();
}

void PlayerNode::scheduleFile(const AudioFile& file, Completion completion) {
    // Open once here so that a file that can't be read fails now, not on the reader thread.
    { AudioFile check(file.url()); }
    auto schedule = std::make_unique<Schedule>();
    schedule->path = file.url();
    schedule->completion = std::move(completion);
    std::unique_ptr<Schedule> previous;
    {
        std::lock_guard lock(control_);
        previous = takeSchedule();
        schedule_ = std::move(schedule);
        played_.store(0);
        if (resourcesAllocated()) startReader();
    }
    finish(std::move(previous));
}

// Needs control_ held. Does nothing without a schedule or when its reader was already started, so
// play() and allocateResources() can both call it.
void PlayerNode::startReader() {
    Schedule* s = schedule_.get();
    if (!s || s->thread.joinable()) return;
    s->format = outputFormat(0);
    // One second of audio at the node's rate, but at least 16384 frames: 48000 Hz gives 48000,
    // 8000 Hz gives 16384.
    s->capacity = std::max<std::uint32_t>(std::uint32_t(s->format.sampleRate()), 16384);
    s->ring = std::make_unique<float[]>(std::size_t(s->capacity) * s->format.channelCount());
    s->thread = std::thread(&PlayerNode::readerLoop, this, s);
    // Published last, because render() uses the format, capacity and ring as soon as it sees the
    // pointer.
    active_.store(s);
}

// Needs control_ held. Clearing active_ before waiting for rendering_ to reach zero ensures that
// no render call still holds the pointer on return. The reader is only told to quit here; finish()
// joins it.
std::unique_ptr<PlayerNode::Schedule> PlayerNode::takeSchedule() {
    active_.store(nullptr);
    // A render call that saw the schedule counted itself in before it looked.
    while (rendering_.load() != 0) std::this_thread::yield();
    if (schedule_) schedule_->end();
    return std::move(schedule_);
}

void PlayerNode::finish(std::unique_ptr<Schedule> schedule) {
    if (schedule && schedule->thread.joinable() && schedule->thread.get_id() == std::this_thread::get_id()) {
        // called from the schedule's own completion: its thread ends once the completion returns
        std::lock_guard lock(control_);
        retired_.push_back(std::move(schedule));
        return;
    }
    schedule.reset();  // joins its reader, which was told to quit
    joinRetired();
}

void PlayerNode::joinRetired() {
    std::vector<std::unique_ptr<Schedule>> done;
    {
        std::lock_guard lock(control_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->thread.joinable() && (*it)->thread.get_id() == std::this_thread::get_id()) {
                ++it;
            } else {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            }
        }
    }
    done.clear();  // joined outside the lock: a finishing completion may still take it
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
        // The converter can hold frames back, so its tail is drained until it gives none;
        // otherwise the end of the file would be missing.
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
    // The post wakes an offline render call waiting for frames that won't come.
    s->readerDone.store(true);
    sem_post(&s->produced);
    while (!s->quit.load()) {
        if (s->renderedAll.load()) {
            // The completion is moved onto this thread's stack: it may end the schedule that
            // held it.
            Completion completion;
            {
                std::lock_guard lock(control_);
                // takeSchedule() sets quit under this same mutex, so either a stop wins and the
                // completion doesn't run, or it is claimed and counted here before the stop
                // proceeds.
                if (!s->quit.load()) completion = std::move(s->completion);
                if (completion) completing_.fetch_add(1);
            }
            if (completion) {
                completingPlayer = this;
                try {
                    completion();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "A player's completion failed: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "A player's completion failed.\n");
                }
                // Destroying the function also destroys what it captured, which may be the last
                // reference to the player, so this has to come before the check below.
                completion = nullptr;
                // Cleared: the completion destroyed this player, so nothing of it is touched.
                if (completingPlayer != this) return;
                completingPlayer = nullptr;
                completing_.fetch_sub(1);
            }
            // The ended thread stays joinable, so a later play() doesn't start the file again.
            return;
        }
        waitFor(&s->wake, 10'000'000);
    }
}

void PlayerNode::play() {
    std::lock_guard lock(control_);
    if (schedule_ && resourcesAllocated()) startReader();
    playing_.store(true);
}

// The schedule and ring stay, so play() goes on at the next frame; meanwhile the reader fills the
// ring until it is full.
void PlayerNode::pause() { playing_.store(false); }

void PlayerNode::stop() {
    std::unique_ptr<Schedule> previous;
    {
        std::lock_guard lock(control_);
        playing_.store(false);
        previous = takeSchedule();
        played_.store(0);
    }
    finish(std::move(previous));
}

void PlayerNode::allocateResources(std::uint32_t) {
    std::unique_ptr<Schedule> previous;
    {
        std::lock_guard lock(control_);
        Schedule* s = schedule_.get();
        if (!s) return;
        // A reader whose format still matches is kept, together with the frames it has buffered.
        if (s->thread.joinable() && s->format != outputFormat(0)) {
            // the output format changed: start the file again in the new format
            auto again = std::make_unique<Schedule>();
            again->path = s->path;
            again->completion = std::move(s->completion);
            previous = takeSchedule();
            schedule_ = std::move(again);
            played_.store(0);
        }
        startReader();
    }
    finish(std::move(previous));
}

void PlayerNode::deallocateResources() {}

int PlayerNode::render(std::uint32_t frames, const AudioTimeStamp&, AudioBufferList& out) {
    // Counted before active_ is read, while takeSchedule() clears active_ before reading the
    // count: at least one side notices the other.
    rendering_.fetch_add(1);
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
        // The reader may have pushed its last frames and set readerDone after the previous count,
        // so the total is read once more.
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
        // Hands the frames back to the reader only after they are copied, since it may overwrite
        // them at once.
        s->read.store(r + n, std::memory_order_release);
        played_.fetch_add(n, std::memory_order_relaxed);
        if (s->readerDone.load() && s->read.load() == s->written.load()) s->renderedAll.store(true);
        sem_post(&s->wake);
    }
    rendering_.fetch_sub(1);
    // What the ring couldn't give is silence: 512 frames asked and 200 available leaves 312 zeros
    // per channel.
    for (std::uint32_t c = 0; c < out.numberBuffers; ++c)
        if (out[c].data && n < frames) std::memset(out[c].data + n, 0, (frames - n) * sizeof(float));
    return RenderStatus::noErr;
}
