#pragma once

#include <atomic>

// Two flags the cloned-voice real-time callbacks read without a lock. Written on the main
// thread; a reader may see a change one block late. Atomic (relaxed) so the unlocked reads
// are well defined; they are lock-free and cost the same as plain loads.
struct LiveFlags {
    // Cloned-voice audio is being produced (kept equal to the engine's isLive).
    std::atomic<bool> playing{true};
    // Natural voice is on in the cloned-voice live path (kept equal to the engine's bypass).
    std::atomic<bool> bypass{false};

    static_assert(std::atomic<bool>::is_always_lock_free);
};
