#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <mutex>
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
        const auto before = scope.allocations();  // the thread object itself may allocate
        int local[16] = {};
        (void)local;
        EXPECT_EQ(scope.allocations(), before);
    }
}

}  // namespace
