#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// The boundaries no exception may cross: callbacks of C libraries (the sound server's stream
// callbacks, the resampler's pull) and the entry points of real-time rendering. An exception
// caught there becomes the caller's failure value (an error status, silence) and is counted,
// since a real-time thread can't write a log line.
namespace CallbackGuard {

inline std::atomic<std::uint64_t> caughtCount{0};

// Exceptions stopped at a boundary since the program started.
inline std::uint64_t caught() { return caughtCount.load(std::memory_order_relaxed); }

// Runs `f`; answers `onThrow` when it throws.
template <class F, class R>
R run(F&& f, R onThrow) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        caughtCount.fetch_add(1, std::memory_order_relaxed);
        return onThrow;
    }
}

}  // namespace CallbackGuard
