#pragma once

#include "AudioNode.h"

#include <semaphore.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class AudioFile;
class FormatConverter;

// Plays scheduled files. A reader thread decodes the file, converts it to the node's output
// format and fills a ring that the render thread reads without locking; the completion runs
// on that thread once every frame of the file has been rendered, and may call stop(),
// scheduleFile() and play() (a replaced schedule's thread is joined later, never by
// itself). In offline rendering the render thread waits for the reader instead of rendering
// silence, so exports never skip. The control calls may come from any thread; one mutex
// orders them and the render thread never takes it. Destroying the player waits for a
// completion that runs meanwhile (a completion may also drop the last reference itself).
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
    // Takes the schedule off the render thread and out of the node; the caller ends it with
    // finish() once the control mutex is released.
    std::unique_ptr<Schedule> takeSchedule();
    void finish(std::unique_ptr<Schedule> schedule);
    void joinRetired();
    void readerLoop(Schedule* schedule);

    std::mutex control_;                               // guards schedule_ and retired_
    std::unique_ptr<Schedule> schedule_;
    std::vector<std::unique_ptr<Schedule>> retired_;  // ended from their own thread, joined later
    std::atomic<int> rendering_{0};                    // render calls inside render()
    std::atomic<int> completing_{0};                   // completions running; the end waits for them
    std::atomic<Schedule*> active_{nullptr};
    std::atomic<bool> playing_{false};
    std::atomic<std::int64_t> played_{0};
};
