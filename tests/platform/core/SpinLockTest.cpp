/*
 * Checks that SpinLock excludes other threads and works with std::lock_guard, without touching the
 * heap or a counted lock.
 */
#include "platform/core/SpinLock.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpinLock, KeepsThreadsOutOfEachOthersWay) {
    SpinLock lock;
    long counter = 0;  // plain on purpose: only the lock protects it
    constexpr int kThreads = 4, kRounds = 200'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Unprotected increments would overwrite each other and leave less than 800000.
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(SpinLock, TryLockFailsWhileHeldAndTakesNoMutex) {
    SpinLock lock;
    AllocationCounter::Scope scope;
    ASSERT_TRUE(lock.try_lock());
    // A second attempt on the same thread fails as well: the lock isn't recursive, and trying
    // doesn't wait.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    { std::lock_guard guard(lock); }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
}

}  // namespace
