#include "cloning/OutputStallWatch.h"
#include "cloning/SampleQueue.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::vector<float> ramp(std::size_t count, float first = 1) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A buffer list over the given channels, sized for `frames` frames.
AudioBufferList listOver(std::vector<std::vector<float>>& channels, std::uint32_t frames) {
    AudioBufferList list;
    list.numberBuffers = std::uint32_t(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        list[i].data = channels[i].data();
        list[i].dataByteSize = frames * sizeof(float);
    }
    return list;
}

// Reads `frames` samples into one buffer pre-filled with a marker, so untouched output shows.
std::vector<float> readOne(SampleQueue& queue, std::uint32_t frames, float gain = 1) {
    std::vector<std::vector<float>> out{std::vector<float>(frames, -99.0f)};
    AudioBufferList list = listOver(out, frames);
    queue.read(list, frames, gain);
    return out[0];
}

// A queue at 48 kHz with the live path's 0.08 s cushion (3,840 samples).
std::unique_ptr<SampleQueue> cushionedQueue() {
    auto queue = std::make_unique<SampleQueue>(30, 48'000);
    queue->setCushionSeconds(0.08);
    return queue;
}

TEST(SampleQueue, CapacityIsSecondsTimesRateTruncated) {
    struct Row {
        double seconds, rate;
        std::size_t capacity;
    };
    for (const Row& row : {Row{30, 48'000, 1'440'000}, Row{30, 44'100, 1'323'000},
                           Row{0.1, 44'100, 4'410}, Row{0.5, 8, 4},
                           Row{1.9, 1, 1}}) {
        SampleQueue queue(row.seconds, row.rate);
        EXPECT_EQ(queue.capacity(), row.capacity) << row.seconds << " s at " << row.rate;
        EXPECT_EQ(queue.count(), 0u);
        EXPECT_FALSE(queue.primed());
        EXPECT_EQ(queue.cushionSeconds(), 0);
    }
}

TEST(SampleQueue, RejectsAQueueWithoutRoomForOneSample) {
    for (double seconds : {0.0, -1.0, 0.00001, std::nan("")}) {
        EXPECT_THROW(SampleQueue(seconds, 48'000), std::invalid_argument) << seconds;
    }
}

TEST(SampleQueue, FullQueueOverwritesTheOldest) {
    struct Row {
        const char* name;
        std::vector<std::vector<float>> writes;
        std::size_t readAfterFirstWrite;
        std::vector<float> held;  // oldest first
    };
    const Row rows[] = {
        {"six at once", {ramp(6)}, 0, {3, 4, 5, 6}},
        {"three and three", {ramp(3), ramp(3, 4)}, 0, {3, 4, 5, 6}},
        {"one by one", {{1}, {2}, {3}, {4}, {5}, {6}}, 0, {3, 4, 5, 6}},
        {"longer than the ring", {ramp(10)}, 0, {7, 8, 9, 10}},
        {"longer than the ring into a partly full one", {ramp(2), ramp(9, 3)}, 0,
         {8, 9, 10, 11}},
        {"wrapping after a read", {ramp(3), ramp(4, 4)}, 2, {4, 5, 6, 7}},
        {"exactly full", {ramp(4)}, 0, {1, 2, 3, 4}},
        {"not full", {ramp(3)}, 0, {1, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SampleQueue queue(4, 1);  // capacity 4, no cushion
        ASSERT_EQ(queue.capacity(), 4u);
        for (std::size_t i = 0; i < row.writes.size(); ++i) {
            queue.write(row.writes[i]);
            if (i == 0 && row.readAfterFirstWrite) readOne(queue, row.readAfterFirstWrite);
        }
        ASSERT_EQ(queue.count(), row.held.size());
        std::vector<float> expected = row.held;
        expected.resize(4, 0.0f);  // a short read pads with silence
        EXPECT_EQ(readOne(queue, 4), expected);
        EXPECT_EQ(queue.count(), 0u);
    }
}

TEST(SampleQueue, TrimDropsTheOldestDownToTheLimit) {
    struct Row {
        const char* name;
        std::size_t readFirst;  // samples read before the trim, so the ring has wrapped
        std::size_t limit;
        std::vector<float> held;  // oldest first
    };
    const Row rows[] = {
        {"above the limit", 0, 2, {5, 6}},
        {"at the limit", 0, 6, {1, 2, 3, 4, 5, 6}},
        {"below the limit", 0, 10, {1, 2, 3, 4, 5, 6}},
        {"to nothing", 0, 0, {}},
        {"wrapped ring", 4, 3, {8, 9, 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SampleQueue queue(8, 1);
        queue.write(ramp(6));
        if (row.readFirst) {
            readOne(queue, std::uint32_t(row.readFirst));
            queue.write(ramp(4, 7));
        }
        queue.trim(row.limit);
        ASSERT_EQ(queue.count(), row.held.size());
        std::vector<float> expected = row.held;
        expected.resize(8, 0.0f);
        EXPECT_EQ(readOne(queue, 8), expected);
    }
}

TEST(SampleQueue, ReadingStartsOnlyOnceTheCushionIsQueued) {
    struct Row {
        std::size_t queued;
        bool plays;
    };
    for (const Row& row : {Row{3'839, false}, Row{3'840, true}, Row{5'000, true}}) {
        SCOPED_TRACE(row.queued);
        auto owned = cushionedQueue();
        SampleQueue& queue = *owned;
        const std::vector<float> samples = ramp(row.queued);
        queue.write(samples);
        const std::vector<float> out = readOne(queue, 512);
        if (row.plays) {
            EXPECT_EQ(out, std::vector<float>(samples.begin(), samples.begin() + 512));
            EXPECT_EQ(queue.count(), row.queued - 512);
        } else {
            EXPECT_EQ(out, std::vector<float>(512, 0.0f));
            EXPECT_EQ(queue.count(), row.queued);
        }
        EXPECT_EQ(queue.primed(), row.plays);
    }
}

TEST(SampleQueue, ShortReadPadsWithSilenceAndWaitsForANewCushion) {
    auto owned = cushionedQueue();
    SampleQueue& queue = *owned;
    queue.write(ramp(3'840));
    readOne(queue, 3'740);  // primed, 100 samples left
    ASSERT_TRUE(queue.primed());
    ASSERT_EQ(queue.count(), 100u);

    std::vector<float> expected = ramp(100, 3'741);
    expected.resize(512, 0.0f);
    EXPECT_EQ(readOne(queue, 512), expected);
    EXPECT_FALSE(queue.primed());

    // Below the cushion again: silence, and nothing is taken.
    queue.write(ramp(3'839, 1));
    EXPECT_EQ(readOne(queue, 512), std::vector<float>(512, 0.0f));
    EXPECT_EQ(queue.count(), 3'839u);

    queue.write(std::vector<float>{3'840});
    EXPECT_EQ(readOne(queue, 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(queue.primed());
}

TEST(SampleQueue, WithoutACushionAShortReadKeepsPlaying) {
    SampleQueue queue(1, 48'000);
    EXPECT_EQ(readOne(queue, 8), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(queue.primed());  // 0 queued already meets a zero cushion
    queue.write(ramp(3));
    EXPECT_EQ(readOne(queue, 5), (std::vector<float>{1, 2, 3, 0, 0}));
    EXPECT_TRUE(queue.primed());
}

TEST(SampleQueue, EveryBufferOfTheListGetsTheSameSamples) {
    for (std::size_t bufferCount : {2u, 3u}) {
        SCOPED_TRACE(bufferCount);
        SampleQueue queue(1, 48'000);
        queue.write(ramp(300));
        std::vector<std::vector<float>> storage(bufferCount, std::vector<float>(512, -99.0f));
        AudioBufferList list = listOver(storage, 512);
        queue.read(list, 512, 0.5f);

        std::vector<float> expected(512, 0.0f);
        for (std::size_t i = 0; i < 300; ++i) expected[i] = 0.5f * float(i + 1);
        for (const auto& b : storage) EXPECT_EQ(b, expected);
    }
}

TEST(SampleQueue, ClearKeepsAPrimedQueuePrimedUntilTheNextShortRead) {
    auto owned = cushionedQueue();
    SampleQueue& queue = *owned;
    queue.write(ramp(4'000));
    readOne(queue, 512);
    ASSERT_TRUE(queue.primed());

    queue.clear();
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_TRUE(queue.primed());

    queue.write(ramp(10));
    std::vector<float> expected = ramp(10);
    expected.resize(512, 0.0f);
    EXPECT_EQ(readOne(queue, 512), expected);  // still primed: plays below the cushion
    EXPECT_FALSE(queue.primed());
}

TEST(SampleQueue, ReadWithoutABufferTouchesNothing) {
    auto owned = cushionedQueue();
    SampleQueue& queue = *owned;
    queue.write(ramp(4'000));
    AudioBufferList none;
    queue.read(none, 512, 1);
    AudioBufferList nullFirst;
    nullFirst.numberBuffers = 1;
    queue.read(nullFirst, 512, 1);
    EXPECT_EQ(queue.count(), 4'000u);
    EXPECT_FALSE(queue.primed());
}

TEST(SampleQueue, ReadAndWriteAllocateNothingAndTakeNoMutex) {
    auto owned = cushionedQueue();
    SampleQueue& queue = *owned;
    const std::vector<float> block = ramp(480);
    std::vector<std::vector<float>> stereo(2, std::vector<float>(512));
    AudioBufferList list = listOver(stereo, 512);
    const std::vector<float> quiet(7'680, 0.0f);

    AllocationCounter::Scope scope;
    for (int i = 0; i < 20; ++i) {
        queue.write(block.data(), block.size());
        queue.read(list, 512, 1.0f);  // silent, primed, then short reads
    }
    // Delay given back out of the quiet parts of steady writes too.
    for (int i = 0; i < 40; ++i) {
        queue.giveBack(480);
        queue.writeSteadily(i % 2 ? quiet.data() : block.data(), i % 2 ? quiet.size() : block.size());
        queue.read(list, 480, 1.0f);
    }
    queue.clear();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
}

// The live path's output over simulated time: `ahead` samples of silence are queued first,
// then every 10 ms the output's callback takes 480 samples (and tells its stall watch), and
// every 0.16 s the worker's answer brings a block of 7,680 (`lost` fewer just after the stall).
// At 5 s the output stalls for `stallTicks` × 10 ms and then goes on without catching up, as a
// sound server's stream does after an underrun. The answer is a 200 Hz tone, in bursts of
// 0.3 s with 0.4 s of silence between them like speech, or without a pause.
struct SteadyRun {
    std::vector<std::size_t> fills;  // samples queued just before each block
    std::vector<float> out;          // everything read
};

SteadyRun runSteadily(int stallTicks, bool pauses, bool steadily, std::size_t ahead, std::size_t lost) {
    auto queue = cushionedQueue();
    OutputStallWatch watch(48'000);
    SteadyRun run;
    queue->write(std::vector<float>(ahead, 0.0f));
    std::vector<std::vector<float>> out{std::vector<float>(480)};
    AudioBufferList list = listOver(out, 480);
    std::size_t next = 0;
    const auto start = OutputStallWatch::Clock::time_point{};
    for (int tick = 0; tick < 3'000; ++tick) {
        if (tick % 16 == 0) {
            run.fills.push_back(queue->count());
            // The first block after the stall may come short: the writer lost audio too.
            std::vector<float> samples(tick == 512 ? 7'680 - lost : 7'680);
            for (float& x : samples) {
                // The bursts start and end where the tone crosses zero: the answer has no jump.
                const bool on = !pauses || next % 33'600 < 14'400;
                x = on ? float(std::sin(2 * M_PI * 200 * double(next) / 48'000)) : 0.0f;
                ++next;
            }
            if (steadily) queue->writeSteadily(samples.data(), samples.size());
            else queue->write(samples);
        }
        if (tick >= 500 && tick < 500 + stallTicks) continue;
        // Callbacks come up to 7 ms late.
        const auto late = std::chrono::microseconds((tick * 7'919) % 7'000);
        if (const std::size_t behind = watch.read(480, start + std::chrono::milliseconds(10 * tick) + late))
            queue->giveBack(behind);
        queue->read(list, 480, 1.0f);
        run.out.insert(run.out.end(), out[0].begin(), out[0].end());
    }
    return run;
}

// The steepest step between neighbouring samples.
double steepest(const std::vector<float>& x) {
    double most = 0;
    for (std::size_t i = 1; i < x.size(); ++i) most = std::max(most, double(std::fabs(x[i] - x[i - 1])));
    return most;
}

TEST(SampleQueue, DelayAnOutputStallLeftIsGivenBackFromThePauses) {
    struct Row {
        const char* name;
        int stallTicks;
        bool pauses;
        std::size_t ahead;
        std::size_t lost;
        bool givenBack;
    };
    for (const Row& row : {Row{"a stall of 60 ms in speech", 6, true, 3'840, 0, true},
                           Row{"a stall of 200 ms in speech", 20, true, 3'840, 0, true},
                           Row{"a stall in a queue running low", 6, true, 960, 0, true},
                           Row{"a stall while the writer lost 50 ms", 6, true, 3'840, 2'400, true},
                           Row{"a stall in a tone without pauses", 6, false, 3'840, 0, false},
                           Row{"no stall", 0, true, 3'840, 0, false}}) {
        SCOPED_TRACE(row.name);
        const SteadyRun plain = runSteadily(row.stallTicks, row.pauses, false, row.ahead, row.lost);
        const SteadyRun run = runSteadily(row.stallTicks, row.pauses, true, row.ahead, row.lost);
        const std::size_t before = run.fills[25];  // 4 s: before the stall
        // Plain writes keep what the stall left for good.
        EXPECT_EQ(plain.fills.back(), plain.fills[25] + std::size_t(row.stallTicks) * 480 - row.lost);
        if (row.givenBack) {
            // Back within 5 s of the stall, never below half the cushion (1,920 samples).
            const std::size_t floor = 1'920;
            const std::size_t back = std::max(floor, before);
            for (std::size_t i = 62; i < run.fills.size(); ++i) {
                EXPECT_NEAR(double(run.fills[i]), double(back), 10.0) << "block " << i;
                EXPECT_GE(run.fills[i], floor) << "block " << i;
            }
        } else {
            EXPECT_EQ(run.out, plain.out) << "nothing is cut";
        }
        // Every cut falls into silence: the tone never jumps.
        EXPECT_LT(steepest(run.out), 2 * M_PI * 200 / 48'000 * 1.01);
    }
}

// A writer and a reader on two threads: every sample that comes out is one that went in, in
// order, never torn or repeated.
TEST(SampleQueue, ConcurrentWriterAndReaderKeepTheOrder) {
    SampleQueue queue(0.05, 48'000);  // 2,400 samples: the writer laps the reader at times
    queue.setCushionSeconds(0.01);
    constexpr int kTotal = 1'600 * 256;  // whole blocks
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(256);
        for (int next = 1; next <= kTotal;) {
            for (float& s : block) s = float(next++);
            queue.write(block);
            if (next % 4096 < 256) std::this_thread::yield();
        }
        done = true;
    });
    float last = 0;
    bool ordered = true;
    std::vector<std::vector<float>> out{std::vector<float>(300)};
    AudioBufferList list = listOver(out, 300);
    auto take = [&] {
        queue.read(list, 300, 1.0f);
        for (float s : out[0]) {
            if (s == 0) continue;
            if (s <= last) ordered = false;
            last = s;
        }
    };
    while (!done.load()) take();
    writer.join();
    queue.setCushionSeconds(0);  // let the rest out
    while (queue.count() > 0) take();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, float(kTotal));
}

// A writer of normal priority can be preempted in the middle of a write, and on a busy CPU a
// real-time reader does not let it run again: the reader must never wait for it. The writer
// is stopped by a signal whose handler holds it until released, wherever it was, mostly in
// the middle of copying a block; each read must finish meanwhile, with samples in order.
std::atomic<bool> writerHeld{false};
std::atomic<bool> releaseWriter{false};

void holdWriter(int) {
    writerHeld.store(true);
    while (!releaseWriter.load()) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    writerHeld.store(false);
}

TEST(SampleQueue, AReadNeverWaitsForAWriterStoppedMidWrite) {
    struct sigaction action{}, previous{};
    action.sa_handler = holdWriter;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    SampleQueue queue(1, 48'000);  // full after four blocks: every later write laps the oldest
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> block(12'000);
        for (float value = 1; !stop.load(); ++value) {
            std::fill(block.begin(), block.end(), value);
            queue.write(block);
            if (int(value) % 16 == 0) usleep(0);  // where a sanitizer delivers the signal at the latest
        }
    });
    while (queue.count() < queue.capacity()) std::this_thread::yield();

    float last = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        releaseWriter.store(false);
        pthread_kill(writer.native_handle(), SIGUSR2);
        while (!writerHeld.load()) std::this_thread::yield();
        std::vector<float> out;
        auto read = std::async(std::launch::async, [&] {
            out = readOne(queue, 480);
        });
        const bool finished = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        releaseWriter.store(true);
        read.get();
        while (writerHeld.load()) std::this_thread::yield();
        EXPECT_TRUE(finished) << "attempt " << attempt << ": the read waited for the stopped writer";
        for (float s : out) {
            EXPECT_GE(s, last) << "attempt " << attempt;
            EXPECT_GT(s, 0.0f) << "attempt " << attempt;
            last = std::max(last, s);
        }
    }
    stop.store(true);
    writer.join();
    sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
