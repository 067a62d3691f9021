/*
 * Checks that an AllocationCounter scope counts heap allocations, frees and lock operations on the
 * thread that opened it, for as long as it is alive. One test compares the armed thread with
 * another thread; the other runs a table of actions, each in a scope of its own, against what
 * should be counted.
 */
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <QMutex>

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

TEST(AllocationCounter, SeesAllocationsAndLocksOnTheArmedThreadOnly) {
    std::mutex m;
    {
        AllocationCounter::Scope scope;
        std::vector<int> v(100);
        { std::lock_guard lock(m); }
        EXPECT_GE(scope.allocations(), 1u);
        EXPECT_EQ(scope.locks(), 1u);
    }
    {
        AllocationCounter::Scope scope;
        std::thread other([] { std::vector<int> v(100); });
        other.join();
        // The baseline is taken after the join, so the cost of making the thread isn't mistaken
        // for the other thread's vector.
        const auto before = scope.allocations();  // the thread object itself may allocate
        int local[16] = {};
        (void)local;
        EXPECT_EQ(scope.allocations(), before);
    }
}

TEST(AllocationCounter, CountsFreesAndEveryKindOfWait) {
    // Memory made before arming and freed while armed still counts.
    void* early = std::malloc(64);
    std::shared_mutex shared;
    sem_t semaphore;
    // Starting at 1 lets the wait succeed without blocking; it must be counted all the same.
    sem_init(&semaphore, 0, 1);
    QMutex held;
    struct Case {
        const char* what;
        std::function<void()> run;
        bool heap;
        bool lock;
    };
    const std::vector<Case> cases = {
        {"free of earlier memory", [&] { std::free(early); }, true, false},
        {"exclusive shared_mutex", [&] { std::unique_lock l(shared); }, false, true},
        {"shared shared_mutex", [&] { std::shared_lock l(shared); }, false, true},
        {"semaphore wait", [&] { sem_wait(&semaphore); }, false, true},
        {"contended QMutex",
         [&] {
             // The flag makes sure the other thread holds the mutex first, so this thread really
             // has to wait.
             std::atomic<bool> locked{false};
             std::thread holder([&] {
                 held.lock();
                 locked = true;
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 held.unlock();
             });
             while (!locked) std::this_thread::yield();
             held.lock();  // waits on a futex
             held.unlock();
             holder.join();
         },
         false, true},
        {"atomic arithmetic", [&] { std::atomic<int> a{0}; a.fetch_add(1); }, false, false},
    };
    for (const Case& c : cases) {
        // The counts are copied out and checked after the scope has closed, so the checks' own
        // allocations don't disturb them.
        std::uint64_t heap = 0, frees = 0, locks = 0;
        {
            AllocationCounter::Scope scope;
            c.run();
            heap = scope.allocations();
            frees = scope.frees();
            locks = scope.locks();
        }
        if (c.heap) {
            EXPECT_GE(heap, 1u) << c.what;
            EXPECT_GE(frees, 1u) << c.what;
        }
        if (c.lock) {
            EXPECT_GE(locks, 1u) << c.what;
        } else {
            EXPECT_EQ(locks, 0u) << c.what;
        }
        if (!c.heap && !c.lock) {
            EXPECT_EQ(heap, 0u) << c.what;
        }
    }
    sem_destroy(&semaphore);
}

}  // namespace
