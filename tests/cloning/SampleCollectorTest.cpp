#include "cloning/SampleCollector.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SampleCollector, TakesWholeBlocksUntilTheCapThenDrops) {
    SampleCollector collector;
    const std::vector<float> bulk(479'999, 0.25f);
    collector.append(bulk);
    const std::vector<float> block = ramp(512, 1);
    collector.append(block);  // below the cap when tested: taken whole
    EXPECT_EQ(collector.count(), 480'511u);
    collector.append(block);  // at or above the cap: dropped
    EXPECT_EQ(collector.count(), 480'511u);

    const std::vector<float> drained = collector.drain();
    ASSERT_EQ(drained.size(), 480'511u);
    EXPECT_EQ(drained[479'998], 0.25f);
    EXPECT_EQ(std::vector<float>(drained.begin() + 479'999, drained.end()), block);
    EXPECT_EQ(collector.count(), 0u);

    collector.append(block);  // drained: taking blocks again
    EXPECT_EQ(collector.drain(), block);
}

TEST(SampleCollector, DrainGivesEverythingInOrderAndEmpties) {
    SampleCollector collector;
    EXPECT_TRUE(collector.drain().empty());
    collector.append(ramp(3, 1));
    collector.append(nullptr, 5);
    collector.append(ramp(2, 4));
    EXPECT_EQ(collector.drain(), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(collector.drain().empty());
}

TEST(SampleCollector, AppendingWithinTheReserveAllocatesNothing) {
    SampleCollector collector;
    const std::vector<float> block(480, 0.5f);  // 10 ms at 48 kHz
    {
        AllocationCounter::Scope scope;
        for (std::size_t held = 0; held + block.size() <= SampleCollector::reserve;
             held += block.size()) {
            collector.append(block.data(), block.size());
        }
        EXPECT_EQ(scope.allocations(), 0u);
        EXPECT_EQ(scope.locks(), 0u);
    }
    EXPECT_EQ(collector.count(), SampleCollector::reserve);

    // Draining keeps the room: the next 48,000 samples go in without allocating either.
    collector.drain();
    AllocationCounter::Scope scope;
    for (int i = 0; i < 100; ++i) collector.append(block.data(), block.size());
    EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
