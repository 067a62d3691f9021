/*
 * Asks for realtime scheduling on a short-lived worker thread, so the test runner's own thread
 * keeps its policy. The worker records the kernel's view of itself, and the checks run after the
 * join.
 */
#include "platform/hal/RealtimeScheduling.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <thread>

using hal::RealtimeScheduling;

TEST(RealtimeScheduling, AThreadGetsFifoSchedulingWherePermittedAndARefusalIsNoError) {
    pid_t id = 0;
    RealtimeScheduling::Outcome outcome{};
    int policy = -1, priority = -1;
    std::thread worker([&] {
        id = gettid();
        outcome = RealtimeScheduling::makeRealtime(id);
        sched_param param{};
        // The kernel may report the reset-on-fork flag combined with the policy, so it is masked
        // off before comparing.
        policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        if (sched_getparam(0, &param) == 0) priority = param.sched_priority;
    });
    worker.join();
    if (outcome == RealtimeScheduling::Outcome::refused) {
        EXPECT_EQ(policy, SCHED_OTHER);  // nothing half done
    } else {
        EXPECT_EQ(policy, SCHED_FIFO) << RealtimeScheduling::describe(outcome);
        EXPECT_GT(priority, 0);
        EXPECT_LE(priority, RealtimeScheduling::kPriority);
    }
    // Zero and negative ids must be refused.
    EXPECT_EQ(RealtimeScheduling::makeRealtime(0), RealtimeScheduling::Outcome::refused);
    EXPECT_EQ(RealtimeScheduling::makeRealtime(-5), RealtimeScheduling::Outcome::refused);
}
