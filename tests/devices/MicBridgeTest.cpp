/*
 * Checks how MicBridge stores written audio as mono and hands it out again. Reads stay silent
 * until a cushion of samples is held, and do so again after a read that came up short. Writes are
 * limited per call, and a backlog that grows too large is cut back to the newest samples. Most
 * signals are ramps, in which each value tells its own position, so a lost, repeated or misplaced
 * sample shows in the numbers.
 */
#include "devices/MicBridge.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Mono list over a vector.
IOBufferList monoList(std::vector<float>& v) {
    IOBufferList l;
    l.numberBuffers = 1;
    l.buffers[0] = {1, static_cast<std::uint32_t>(v.size() * sizeof(float)), v.data()};
    return l;
}

std::vector<float> ramp(int n, float start = 1) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// The buffer is filled with -99 first, so a sample that read() leaves alone can't pass for
// silence.
std::vector<float> readMono(MicBridge& b, int frames) {
    std::vector<float> out(frames, -99.0f);
    IOBufferList l = monoList(out);
    b.read(l, frames);
    return out;
}

}  // namespace

// The capacity is the larger of half a second and eight cushions: 24000 against 8 * 960 = 7680 in
// the first case, 24000 against 8 * 4800 = 38400 in the last.
TEST(MicBridge, SizesFollowRateAndCushion) {
    struct Case {
        double rate, cushion;
        int capacity, cushionSamples;
    } cases[] = {
        {48000, 0.02, 24000, 960},
        {48000, 0.03, 24000, 1440},
        {16000, 0.02, 8000, 320},
        {48000, 0.1, 38400, 4800},  // eight cushions are more than half a second
    };
    for (const auto& c : cases) {
        MicBridge b(c.rate, c.cushion);
        EXPECT_EQ(b.capacity(), c.capacity) << c.rate << " " << c.cushion;
        EXPECT_EQ(b.cushion(), c.cushionSamples) << c.rate << " " << c.cushion;
    }
}

TEST(MicBridge, DownmixesInterleavedAndPerChannelListsAlike) {
    const int frames = 1000;
    // One interleaved stereo buffer, left 1 right 0.
    std::vector<float> interleaved(frames * 2);
    // Even positions are the left channel; the odd ones keep their 0 as the right channel.
    for (int i = 0; i < frames; ++i) interleaved[2 * i] = 1.0f;
    IOBufferList one;
    one.numberBuffers = 1;
    one.buffers[0] = {2, static_cast<std::uint32_t>(interleaved.size() * sizeof(float)), interleaved.data()};
    // The same signal as two single-channel buffers.
    std::vector<float> left(frames, 1.0f), right(frames, 0.0f);
    IOBufferList two;
    two.numberBuffers = 2;
    two.buffers[0] = {1, frames * 4u, left.data()};
    two.buffers[1] = {1, frames * 4u, right.data()};

    for (IOBufferList* list : {&one, &two}) {
        MicBridge b(48000, 0.02);
        // The channels are averaged: (1 + 0) / 2 = 0.5. 1000 frames also exceed the cushion of
        // 960, so a single read gets them all.
        b.write(*list, frames);
        ASSERT_EQ(b.count(), frames);
        const auto out = readMono(b, frames);
        for (float v : out) ASSERT_FLOAT_EQ(v, 0.5f);
    }
}

TEST(MicBridge, WriteStoresAtMost16384Frames) {
    MicBridge b(48000, 0.3);  // cushion 14400, ring and cap far away
    auto in = ramp(20000);
    b.write(monoList(in), 20000);
    // The limit keeps the start of the block and drops its end, unlike the latency cap, which
    // keeps the newest samples.
    EXPECT_EQ(b.count(), 16384);
    const auto out = readMono(b, 16384);
    EXPECT_EQ(out.front(), 1.0f);
    EXPECT_EQ(out.back(), 16384.0f);
}

TEST(MicBridge, PrimesOnACushionAndUnprimesOnAShortRead) {
    MicBridge b(48000, 0.02);  // cushion 960
    auto block = ramp(480);
    b.write(monoList(block), 480);
    auto out = readMono(b, 256);
    EXPECT_EQ(out, std::vector<float>(256, 0.0f)) << "silent while priming";
    EXPECT_EQ(b.count(), 480) << "priming reads take nothing";

    b.write(monoList(block), 480);  // 960 held
    out = readMono(b, 512);
    EXPECT_TRUE(b.primed());
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[479], 480.0f);
    // The second block starts its ramp at 1 again, so sample 480 shows the join between the two
    // writes.
    EXPECT_EQ(out[480], 1.0f);
    EXPECT_EQ(b.count(), 448);

    // Drain to 300, then read 512: 300 samples and 212 zeros, unprimed.
    readMono(b, 148);
    ASSERT_EQ(b.count(), 300);
    out = readMono(b, 512);
    EXPECT_NE(out[299], 0.0f);
    for (int i = 300; i < 512; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_FALSE(b.primed());

    // Silent again until 960 are held.
    b.write(monoList(block), 480);
    out = readMono(b, 100);
    EXPECT_EQ(out, std::vector<float>(100, 0.0f));
    b.write(monoList(block), 480);
    out = readMono(b, 100);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(MicBridge, LatencyCapKeepsTheNewestTwoCushions) {
    MicBridge b(48000, 0.02);  // cushion 960: cap at 5760
    const int total = 6 * 960 + 1;
    auto in = ramp(total);
    for (int done = 0; done < total;) {
        // Eleven blocks of 500 and a last one of 261 make 5761 samples. Only the last write goes
        // over the cap of 5760, by one sample, and that cuts the backlog to 1920.
        const int n = std::min(500, total - done);
        IOBufferList l;
        l.numberBuffers = 1;
        l.buffers[0] = {1, static_cast<std::uint32_t>(n * 4), in.data() + done};
        b.write(l, n);
        done += n;
    }
    EXPECT_EQ(b.count(), 2 * 960);
    const auto out = readMono(b, 2 * 960);
    // The 1920 newest of 5761 samples begin at 5761 - 1920 + 1 = 3842.
    EXPECT_EQ(out.front(), static_cast<float>(total - 2 * 960 + 1));
    EXPECT_EQ(out.back(), static_cast<float>(total));
}

// A writer and a reader on one clock, each moving its own block size of a ramp; the reader
// stalls for `stall` frames at one second. Returns what the reader got (zeros before priming).
struct Traffic {
    std::vector<float> delivered;
    int countAtEnd = 0;
};
// Each step of the clock is one frame at 48 kHz, and a write comes before a read that falls on the
// same step. A stall of 2880 with reads of 480 skips six reads, which leaves 2880 extra samples in
// the bridge. The ramp ends at 144000 after three seconds, which a float still holds exactly, so
// jumps() can compare for equality.
Traffic runTraffic(MicBridge& b, int writeBlock, int readBlock, int stall, int seconds = 3) {
    Traffic t;
    float next = 1;
    std::vector<float> block;
    for (int clock = 0; clock < seconds * 48000; ++clock) {
        if (clock % writeBlock == 0) {
            block = ramp(writeBlock, next);
            next += float(writeBlock);
            b.write(monoList(block), std::uint32_t(writeBlock));
        }
        const bool stalled = clock >= 48000 && clock < 48000 + stall;
        if (clock % readBlock == 0 && !stalled) {
            const auto got = readMono(b, readBlock);
            t.delivered.insert(t.delivered.end(), got.begin(), got.end());
        }
    }
    t.countAtEnd = b.count();
    return t;
}

// The places where the delivered ramp does not go on by one (after the first real sample).
int jumps(const std::vector<float>& x) {
    int n = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] != 0 && x[i] != x[i - 1] + 1) ++n;
    return n;
}

TEST(MicBridge, AStallsBacklogIsGivenBackAndSteadyTrafficIsLeftWhole) {
    struct Case {
        int writeBlock, readBlock, stall;
        int expectedJumps;
    } cases[] = {
        {480, 480, 0, 0},
        {1024, 256, 0, 0},
        {256, 1024, 0, 0},
        {441, 480, 0, 0},
        // The reader stalls 60 ms: one skip gives the backlog back, where the cap of six
        // cushions (120 ms) would have kept it for good.
        {480, 480, 2880, 1},
        {256, 1024, 2880, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writeBlock << " / " << c.readBlock << " stall " << c.stall);
        MicBridge b(48000, 0.02);  // cushion 960
        const Traffic t = runTraffic(b, c.writeBlock, c.readBlock, c.stall);
        EXPECT_EQ(jumps(t.delivered), c.expectedJumps);
        // For blocks of 1024 and 256 the bound is 960 + 1024 = 1984.
        EXPECT_LE(t.countAtEnd, 960 + std::max(c.writeBlock, c.readBlock)) << "no more than a cushion and a block held";
    }
}

// The cushion is 320 and the cap 1920, so 10000 samples, more than the whole ring of 8000, shrink
// to two cushions: 9361 to 10000.
TEST(MicBridge, SixteenKilohertzBigWriteLeavesTheNewest640) {
    MicBridge b(16000, 0.02);
    auto in = ramp(10000);
    b.write(monoList(in), 10000);
    EXPECT_EQ(b.count(), 640);
    const auto out = readMono(b, 640);
    EXPECT_EQ(out.front(), 9361.0f);
    EXPECT_EQ(out.back(), 10000.0f);
}

TEST(MicBridge, ReadFillsEveryChannelWithTheSameSamples) {
    MicBridge b(48000, 0.02);
    auto in = ramp(960);
    b.write(monoList(in), 960);
    std::vector<float> l(600, -1), r(600, -1);
    IOBufferList stereo;
    stereo.numberBuffers = 2;
    stereo.buffers[0] = {1, 600 * 4, l.data()};
    stereo.buffers[1] = {1, 600 * 4, r.data()};
    b.read(stereo, 600);
    EXPECT_EQ(l, r);
    EXPECT_EQ(l[0], 1.0f);
    EXPECT_EQ(l[599], 600.0f);
}

TEST(MicBridge, NeverTouchesMemoryBeyondABuffer) {
    // With a cushion of zero a read is served at once, and the 100 samples are not cut away
    // although every multiple of the cushion is zero.
    MicBridge b(48000, 0.0);
    std::vector<float> small(100, 1.0f);
    IOBufferList l = monoList(small);
    b.write(l, 4096);  // the list holds only 100 frames
    EXPECT_EQ(b.count(), 100);
    std::vector<float> out(50, -1);
    IOBufferList o = monoList(out);
    b.read(o, 4096);
    EXPECT_EQ(out, std::vector<float>(50, 1.0f));
    IOBufferList empty;
    b.write(empty, 10);
    b.read(empty, 10);
    // 50 of the 100 samples are left: the read took only what its buffer could hold, and the empty
    // lists changed nothing.
    EXPECT_EQ(b.count(), 50);
}

TEST(MicBridge, WriteAndReadAllocateNothingAndTakeNoMutex) {
    MicBridge b(48000, 0.02);
    std::vector<float> l(512, 0.25f), r(512, 0.75f), out(512);
    IOBufferList stereo;
    stereo.numberBuffers = 2;
    stereo.buffers[0] = {1, 512 * 4, l.data()};
    stereo.buffers[1] = {1, 512 * 4, r.data()};
    IOBufferList o = monoList(out);
    // Every vector exists before the counting starts. The first read finds 512 samples and stays
    // silent, the second finds 1024 and is served, so the loop covers priming as well as steady
    // reading.
    AllocationCounter::Scope scope;
    for (int i = 0; i < 50; ++i) {
        b.write(stereo, 512);
        b.read(o, 512);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.locks(), 0u);
}
