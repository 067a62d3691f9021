#pragma once

#include "AudioNode.h"

#include <semaphore.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class AudioFile;
class FormatConverter;

// Plays scheduled files. A reader thread decodes the file, converts it to the node's output
// format and fills a ring that the render thread reads without locking; the completion runs
// on that thread once every frame of the file has been rendered. In offline rendering the
// render thread waits for the reader instead of rendering silence, so exports never skip.
class PlayerNode : public AudioNode {
public:
    using Completion = std::function<void()>;

    PlayerNode();
    ~PlayerNode() override;
    std::string name() const override { return "player"; }

    // Schedules the whole of `file` (opened again by its location); throws PlatformError
    // when it can't be read. The player holds one schedule: a new one replaces the last.
    void scheduleFile(const AudioFile& file, Completion completion = {});
    void play();
    // Stops playback and forgets the schedule; the completion doesn't run.
    void stop();
    void pause();
    bool isPlaying() const { return playing_.load(); }
    // Frames of the schedule rendered so far.
    std::int64_t framesPlayed() const { return played_.load(); }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override;
    bool convertsFormat() const override { return true; }
    void allocateResources(std::uint32_t maxFrames) override;
    void deallocateResources() override;

private:
    struct Schedule;
    void startReader();
    void stopReader();
    static void readerLoop(Schedule* schedule);

    std::unique_ptr<Schedule> schedule_;
    std::atomic<Schedule*> active_{nullptr};
    std::atomic<bool> playing_{false};
    std::atomic<std::int64_t> played_{0};
};
