#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class ActiveChains;

// The 5 ms modulator: a repeating timer on a thread of its own ("MivoAudio.modulator") that
// first fires at once and then every 5 ms, and modulates the live and playback chains at the
// seconds elapsed since `created`. It holds the chains' slots, not their owner, and runs
// until it is destroyed.
class Modulator {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* label = "MivoAudio.modulator";
    static constexpr std::chrono::milliseconds interval{5};

    Modulator(std::shared_ptr<ActiveChains> chains, Clock::time_point created);
    ~Modulator();
    Modulator(const Modulator&) = delete;
    Modulator& operator=(const Modulator&) = delete;

    // Ticks so far.
    std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

private:
    void run();

    std::shared_ptr<ActiveChains> chains_;
    Clock::time_point created_;
    std::atomic<std::uint64_t> ticks_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
