/*
 * Feeds the stall watch ten simulated seconds of render callbacks and adds up the frames it
 * reports as lost. The callback times are passed in, so nothing waits on a real clock. Lateness
 * that is made up again must go unreported, while a gap that stays must be reported once and soon.
 */
#include "cloning/OutputStallWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

// Render callbacks every 10 ms (up to 7 ms late) on a simulated clock.
TEST(OutputStallWatch, ReportsOnlyWhatTheOutputFellBehindForGood) {
    struct Row {
        const char* name;
        int stalls;        // at 4 s, then every 3 s
        int stallTicks;    // callbacks each stall misses
        bool catchesUp;    // the first callback after takes what the missed ones would have
        double frameRate;  // frames the output takes per second of the clock
        std::size_t behind;
    };
    for (const Row& row : {Row{"steady, with late callbacks", 0, 0, false, 48'000, 0},
                           Row{"a stall of 60 ms", 1, 6, false, 48'000, 2'880},
                           Row{"two stalls", 2, 6, false, 48'000, 2 * 2'880},
                           Row{"a late wake that catches up", 1, 6, true, 48'000, 0},
                           Row{"an output a little ahead of the clock", 0, 0, false, 48'048, 0}}) {
        SCOPED_TRACE(row.name);
        OutputStallWatch watch(48'000);
        const auto start = OutputStallWatch::Clock::time_point{};
        const auto frames = std::uint32_t(std::lround(row.frameRate / 100));
        std::size_t behind = 0;
        int reports = 0, lastStallEnd = -1;
        for (int tick = 0; tick < 1'000; ++tick) {
            // Splits the time from tick 400 on into periods of 300 ticks. Tick 703 gives stall 1
            // and into 3, so a row with two stalls of six ticks skips it and resumes at 706.
            const int stall = tick >= 400 ? (tick - 400) / 300 : -1;
            const int into = tick >= 400 ? (tick - 400) % 300 : -1;
            if (stall >= 0 && stall < row.stalls && into < row.stallTicks) continue;
            const bool resuming = stall >= 0 && stall < row.stalls && into == row.stallTicks;
            if (resuming) lastStallEnd = tick;
            // A catching-up callback takes its own 480 frames and the six missed blocks, 3,360 in
            // all, which leaves no lasting gap.
            const std::uint32_t take = resuming && row.catchesUp ? frames * std::uint32_t(1 + row.stallTicks) : frames;
            // Repeatable jitter from 0 to 6,999 µs, such as 919 µs at tick 1. It stays under the
            // 10 ms spacing, so the times keep rising.
            const auto late = std::chrono::microseconds((tick * 7'919) % 7'000);
            if (const std::size_t b = watch.read(take, start + std::chrono::milliseconds(10 * tick) + late)) {
                behind += b;
                ++reports;
                EXPECT_LE(tick, lastStallEnd + 200) << "reported within two seconds of the stall";
            }
        }
        // The tolerance allows for the jitter: 7 ms at 48 kHz is 336 frames.
        EXPECT_NEAR(double(behind), double(row.behind), 350.0);
        EXPECT_EQ(reports, row.behind > 0 ? row.stalls : 0);
    }
}

}  // namespace
