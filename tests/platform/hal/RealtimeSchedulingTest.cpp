#include "platform/hal/RealtimeScheduling.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

namespace {

// Runs `body` in a child process and gives back how it ended: its exit status, or minus the
// signal that ended it.
template <typename Body>
int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1000;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

int policyNow() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

constexpr int kNotPermitted = 77;

}  // namespace

// A real-time thread that never blocks (it spins on something a normal thread holds, or runs
// away) reaches the real-time CPU limit. With a hard limit of 0.4 s set as RealtimeKit asks,
// it must be warned and dropped to normal priority before the kernel kills the process, and
// so again the next time it is made real-time and runs away.
TEST(RealtimeScheduling, ARunawayRealtimeThreadIsDroppedToNormalPriorityNotKilled) {
    const int ended = inChild([] {
        rlimit limit{400'000, 400'000};
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return 3;
        for (unsigned round = 1; round <= 2; ++round) {
            if (RealtimeScheduling::makeRealtime(gettid()) == RealtimeScheduling::Outcome::refused)
                return kNotPermitted;
            if (policyNow() != SCHED_FIFO) return 4;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (policyNow() != SCHED_OTHER) {
                if (std::chrono::steady_clock::now() > deadline) return 5;
            }
            if (RealtimeScheduling::demotions() != round) return 6;
        }
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return 7;
        return 0;
    });
    if (ended == kNotPermitted) GTEST_SKIP() << "real-time scheduling is not permitted here";
    EXPECT_EQ(ended, 0) << (ended < 0 ? "ended by signal " : "exit status ") << std::abs(ended);
}

// The same signal from the ordinary CPU-time limit, on a normal thread, keeps its default
// action.
TEST(RealtimeScheduling, TheCpuLimitSignalOnANormalThreadStillEndsTheProcess) {
    const int ended = inChild([] {
        RealtimeScheduling::makeRealtime(-1);  // sets nothing up for a thread
        std::thread([] { RealtimeScheduling::makeRealtime(gettid()); }).join();
        if (policyNow() != SCHED_OTHER) return 3;
        raise(SIGXCPU);
        return 0;
    });
    EXPECT_EQ(ended, -SIGXCPU);
}
