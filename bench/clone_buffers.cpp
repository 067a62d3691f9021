// Figures of the live-cloning buffers and the level measurement: resampler accuracy, delay
// and cost per 40 ms block, sample-queue and collector cost per real-time call, and the cost
// of measuring one tap buffer.
#include "cloning/SampleCollector.h"
#include "cloning/SampleQueue.h"
#include "cloning/StreamResampler.h"
#include "engine/VoiceEngine.h"

#include "signals/Signals.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Feeds ten seconds of a 1 kHz sine through one resampler in 40 ms blocks and compares the output
// with what the rate ratio predicts. If `make` gives nothing for a pair of rates, a flag line is
// printed and the remaining pairs still run.
void resampler(double from, double to) {
    const std::string name = "resampler_" + std::to_string(int(from)) + "_to_" +
                             std::to_string(int(to));
    auto r = StreamResampler::make(from, to);
    if (!r) {
        std::printf("%s_failed: 1 flag\n", name.c_str());
        return;
    }
    const std::size_t block = std::size_t(from * 0.04);
    // Whole-number division leaves out a partial last block: 48 kHz gives 480000 / 1920 = 250
    // blocks.
    const std::size_t blocks = std::size_t(10 * from) / block;
    std::vector<float> in(block), out;
    std::size_t first = 0, largest = 0, smallest = SIZE_MAX;
    double busy = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < block; ++i) {
            // The phase comes from the index over the whole signal, so the sine runs on across
            // block edges; a jump there would disturb the frequency measured below.
            in[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(b * block + i) / from));
        }
        const auto start = Clock::now();
        const std::vector<float> y = r->convert(in);
        busy += secondsSince(start);
        if (b == 0) first = y.size();
        // The first block is kept out of this range because a resampler can hold samples back
        // while its filter fills.
        if (b > 0) largest = std::max(largest, y.size()), smallest = std::min(smallest, y.size());
        out.insert(out.end(), y.begin(), y.end());
    }
    const double perBlock = r->ratio() * double(block);
    const double expected = r->ratio() * double(blocks * block);
    // Skips the first 0.1 s of output, 1600 samples at 16 kHz, to keep the start-up out of the
    // frequency.
    const double f = testsignal::crossingFrequency(out, std::size_t(0.1 * to), out.size(), to);
    std::printf("%s_first_block: %zu samples (of %.0f)\n", name.c_str(), first, perBlock);
    // Missing samples as time at the output rate: 624 instead of 640 at 16 kHz is 1 ms.
    std::printf("%s_first_block_shortfall: %.2f ms\n", name.c_str(), (perBlock - first) / to * 1e3);
    std::printf("%s_later_blocks: %zu..%zu samples\n", name.c_str(), smallest, largest);
    std::printf("%s_frequency_error: %.3f ppm\n", name.c_str(), (f - 1000.0) / 1000.0 * 1e6);
    // Nothing flushes the resampler at the end, so samples it still holds count as a shortfall.
    std::printf("%s_length_error_10s: %.3f %%\n", name.c_str(), (double(out.size()) - expected) / expected * 100);
    std::printf("%s_cost_per_block: %.1f us\n", name.c_str(), busy / double(blocks) * 1e6);
}

void queue() {
    SampleQueue q(30, 48'000);
    q.setCushionSeconds(0.08);
    std::vector<float> block(512, 0.25f), left(512), right(512);
    AudioBufferList buffers;
    buffers.numberBuffers = 2;
    buffers[0] = {1, 512 * sizeof(float), left.data()};
    buffers[1] = {1, 512 * sizeof(float), right.data()};
    // Ten blocks are 5120 samples, above the 0.08 s cushion of 3840 at 48 kHz. Each timed round
    // then writes as many samples as it asks to read.
    for (int i = 0; i < 10; ++i) q.write(block);
    constexpr int kRounds = 200'000;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        q.write(block);
        q.read(buffers, 512, 1.0f);
    }
    std::printf("sample_queue_write_and_read_512_stereo: %.0f ns\n", secondsSince(start) / kRounds * 1e9);

    SampleCollector c;
    std::vector<float> mic(480, 0.25f);
    start = Clock::now();
    constexpr int kAppends = 100;
    double busy = 0;
    for (int round = 0; round < 2'000; ++round) {
        start = Clock::now();
        for (int i = 0; i < kAppends; ++i) c.append(mic);
        busy += secondsSince(start);
        // Draining stays outside the timed part and limits the backlog to 100 x 480 = 48000
        // samples.
        c.drain();
    }
    std::printf("sample_collector_append_480: %.0f ns\n", busy / (2'000.0 * kAppends) * 1e9);
}

void level() {
    std::vector<float> tap(1024);
    for (std::size_t i = 0; i < tap.size(); ++i) tap[i] = float(0.1 * std::sin(double(i) * 0.1));
    constexpr int kRounds = 200'000;
    // Volatile makes each result count, so the compiler can't drop the loop as unused work.
    volatile float sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) sink = sink + VoiceEngine::rms(tap.data(), tap.size());
    std::printf("rms_1024_frames: %.0f ns\n", secondsSince(start) / kRounds * 1e9);
}

}  // namespace

int main() {
    resampler(48'000, 16'000);
    resampler(44'100, 16'000);
    resampler(24'000, 48'000);
    resampler(24'000, 44'100);
    queue();
    level();
}
