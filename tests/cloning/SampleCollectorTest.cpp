/*
 * Checks the buffer that gathers recorded samples: how the cap decides whether a block is taken,
 * that draining returns the samples in order and makes room again, and that appending does not
 * allocate. Fullness is tested before a block is added, so the count may end up above the cap,
 * within a fixed reserve.
 */
#include "cloning/SampleCollector.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Values rise by one, so a lost, repeated or misplaced sample shows in the comparison.
std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SampleCollector, TakesWholeBlocksUntilTheCapThenDrops) {
    SampleCollector collector;
    // One sample short of the cap, so the next block of 512 still gets in: 479,999 + 512 =
    // 480,511.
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
    // A null pointer adds nothing, even with a count of 5.
    collector.append(nullptr, 5);
    collector.append(ramp(2, 4));
    EXPECT_EQ(collector.drain(), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(collector.drain().empty());
}

TEST(SampleCollector, FillingItToTheCapAllocatesNothing) {
    // 20 ms blocks at 44.1 kHz up to the cap, then the largest block on top, then more.
    SampleCollector collector;
    const std::vector<float> block(882, 0.5f);
    const std::vector<float> largest(SampleCollector::maxBlock, 0.25f);
    {
        // The blocks and the collector are built before this scope, so their own allocations are
        // not counted.
        AllocationCounter::Scope scope;
        while (collector.count() + block.size() < SampleCollector::cap) collector.append(block.data(), block.size());
        // The loop above stops just below the cap, so this block is still accepted and reaches
        // into the reserve.
        collector.append(largest.data(), largest.size());
        collector.append(block.data(), block.size());  // dropped
        EXPECT_EQ(scope.allocations(), 0u);
        EXPECT_EQ(scope.locks(), 0u);
    }
    EXPECT_GE(collector.count(), SampleCollector::cap);
    EXPECT_LE(collector.count(), SampleCollector::cap + SampleCollector::maxBlock);

    // Draining keeps the room: filling it again allocates nothing either.
    collector.drain();
    AllocationCounter::Scope scope;
    while (collector.count() < SampleCollector::cap) collector.append(largest.data(), largest.size());
    EXPECT_EQ(scope.allocations(), 0u);
}

TEST(SampleCollector, OfABlockLargerThanTheRoomOnlyWhatFitsIsKept) {
    SampleCollector collector;
    const std::vector<float> bulk(SampleCollector::cap - 1, 0.25f);
    collector.append(bulk);
    const std::vector<float> huge = ramp(SampleCollector::maxBlock * 3, 1);
    AllocationCounter::Scope scope;
    collector.append(huge);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(collector.count(), SampleCollector::reserve);
    const auto drained = collector.drain();
    EXPECT_EQ(drained[SampleCollector::cap - 1], 1.0f);
    // The ramp starts at 1, so its last kept value equals the number of samples kept: the reserve
    // less the cap - 1 already there.
    EXPECT_EQ(drained.back(), float(SampleCollector::reserve - SampleCollector::cap + 1));
}

}  // namespace
