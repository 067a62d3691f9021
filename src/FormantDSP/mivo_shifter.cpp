// The pitch and formant shifter on Rubber Band's R3 engine in real-time mode.
//
// Window: the short window. Measured here at 48 kHz on a voiced test signal (bench/chain):
//   short window:    about 4 % of a core per channel; 49 ms from input to output for +6.5
//                    semitones, 65 ms for -4; steady voiced pitch within 0.1 cent.
//   standard window: about 9-10 % of a core per channel; 74 ms for +6.5, 101 ms for -4;
//                    pitch as accurate.
// The standard window follows the spectral envelope better on low voices (below about
// 180 Hz the short window only partly moves or preserves the formants), but it would take
// the whole stereo chain below five times real time and add 25-35 ms of delay to a live
// voice, so the short window it is.

// The stretcher works in hops and hands out output in bursts, while a render call must give
// back exactly as many samples as it brings. Output therefore goes through a FIFO per
// channel sized at creation. At the first process call the stretcher is primed with its
// preferred start pad of silence and its start delay is dropped from the output, so the delay
// stays the library's own; whenever the FIFO holds fewer samples than a call needs (only
// while the stretcher's delay fills), the call's output starts with silence.

#include "mivo_shifter.h"
#include "ShifterWindow.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using RubberBand::RubberBandStretcher;

constexpr size_t kChunk = 4096;  // most samples handed to the stretcher at once

// The stretcher shifts pitch by stretching time and resampling its output by the inverse of
// the pitch scale. At every change of ratio its resampler searches for a fraction near the
// ratio and lays out one filter phase per step of the fraction's numerator: for an arbitrary
// ratio that is tens of thousands of phases, rebuilt 200 times a second under vibrato or a
// target pitch, and more than it keeps memory for. Ratios are therefore whole multiples of
// 1/4096, exact in binary: the fraction is found at once, has at most a few thousand phases,
// and the step is at most 1 cent (at +14 semitones; 0.4 cent at 0).
constexpr double kRatioGrid = 4096.0;

double gridPitchScale(float semitones) {
    const double ratio = std::round(std::pow(2.0, -double(semitones) / 12.0) * kRatioGrid) / kRatioGrid;
    return 1.0 / std::max(ratio, 1.0 / kRatioGrid);
}

}  // namespace

struct mivo_shifter {
    std::unique_ptr<RubberBandStretcher> stretcher;
    size_t channels = 0;
    float transpose = 0;  // semitones, last set
    float formant = 0;    // semitones, last set
    bool primed = false;
    size_t toDrop = 0;  // start-delay samples still to drop from the stretcher's output

    // Output FIFO: one ring per channel, sharing read position and count.
    std::vector<std::vector<float>> fifo;
    size_t fifoCapacity = 0;
    size_t fifoRead = 0;
    size_t fifoCount = 0;

    std::vector<float> silence;                      // kChunk zeros for priming
    std::vector<const float*> silencePointers;       // one per channel, all at `silence`
    std::vector<std::vector<float>> retrieved;       // kChunk per channel
    std::vector<float*> retrievedPointers;
    std::vector<const float*> chunkIn;
    std::vector<float*> chunkOut;

    void feed(const float* const* in, size_t n) {
        stretcher->process(in, n, false);
        drain();
    }

    // Moves everything the stretcher has ready into the FIFO, dropping the start delay.
    void drain() {
        for (;;) {
            const int available = stretcher->available();
            if (available <= 0) return;
            const size_t room = fifoCapacity - fifoCount + toDrop;
            const size_t want = std::min({static_cast<size_t>(available), kChunk, room});
            if (want == 0) return;  // FIFO full: leave the rest in the stretcher for now
            const size_t got = stretcher->retrieve(retrievedPointers.data(), want);
            if (got == 0) return;
            size_t skip = std::min(toDrop, got);
            toDrop -= skip;
            const size_t keep = got - skip;
            size_t writePos = (fifoRead + fifoCount) % fifoCapacity;
            const size_t first = std::min(keep, fifoCapacity - writePos);
            for (size_t c = 0; c < channels; ++c) {
                const float* src = retrieved[c].data() + skip;
                std::memcpy(fifo[c].data() + writePos, src, first * sizeof(float));
                std::memcpy(fifo[c].data(), src + first, (keep - first) * sizeof(float));
            }
            fifoCount += keep;
        }
    }

    // The library's built-in resampler sizes its filter tables and buffers lazily, on the
    // first blocks at each kind of ratio. Running a few full chunks of silence through the
    // extremes here makes those allocations now rather than on the render thread; the
    // stretcher is then reset, which keeps its memory.
    void warmUp() {
        for (double semitones : {30.0, -30.0, 0.1, 0.0}) {
            stretcher->setPitchScale(gridPitchScale(float(semitones)));
            stretcher->process(silencePointers.data(), kChunk, false);
            for (int available = stretcher->available(); available > 0;
                 available = stretcher->available()) {
                stretcher->retrieve(retrievedPointers.data(),
                                    std::min(static_cast<size_t>(available), kChunk));
            }
        }
        stretcher->setPitchScale(1.0);
        stretcher->reset();
    }

    void prime() {
        primed = true;
        size_t pad = stretcher->getPreferredStartPad();
        toDrop = stretcher->getStartDelay();
        while (pad > 0) {
            const size_t n = std::min(pad, kChunk);
            feed(silencePointers.data(), n);
            pad -= n;
        }
    }

    // Writes n samples per channel at offset `at` of the outputs: silence for what the FIFO
    // lacks, then the FIFO's oldest samples.
    void emit(float* const* outputs, size_t at, size_t n) {
        const size_t lacking = n > fifoCount ? n - fifoCount : 0;
        const size_t take = n - lacking;
        const size_t first = std::min(take, fifoCapacity - fifoRead);
        for (size_t c = 0; c < channels; ++c) {
            float* out = outputs[c] + at;
            std::fill(out, out + lacking, 0.0f);
            std::memcpy(out + lacking, fifo[c].data() + fifoRead, first * sizeof(float));
            std::memcpy(out + lacking + first, fifo[c].data(), (take - first) * sizeof(float));
        }
        fifoRead = (fifoRead + take) % fifoCapacity;
        fifoCount -= take;
    }
};

mivo_shifter* mivoShifterCreate(int32_t channels, double sampleRate, ShifterWindow window) {
    if (channels < 1 || !(sampleRate >= 8000.0 && sampleRate <= 192000.0)) return nullptr;
    RubberBandStretcher::Options options =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
        RubberBandStretcher::OptionFormantPreserved |
        // The modulator moves the pitch every 5 ms (vibrato, target pitch).
        RubberBandStretcher::OptionPitchHighConsistency |
        RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionChannelsApart;
    if (window == ShifterWindow::shortWindow) options |= RubberBandStretcher::OptionWindowShort;

    auto shifter = std::make_unique<mivo_shifter>();
    shifter->channels = static_cast<size_t>(channels);
    shifter->stretcher = std::make_unique<RubberBandStretcher>(
        static_cast<size_t>(std::lround(sampleRate)), shifter->channels, options);
    shifter->stretcher->setMaxProcessSize(kChunk);

    const size_t c = shifter->channels;
    shifter->fifoCapacity = 4 * kChunk + 2 * shifter->stretcher->getSamplesRequired() +
                            2 * shifter->stretcher->getPreferredStartPad();
    shifter->fifo.assign(c, std::vector<float>(shifter->fifoCapacity, 0.0f));
    shifter->silence.assign(kChunk, 0.0f);
    shifter->silencePointers.assign(c, shifter->silence.data());
    shifter->retrieved.assign(c, std::vector<float>(kChunk, 0.0f));
    for (auto& r : shifter->retrieved) shifter->retrievedPointers.push_back(r.data());
    shifter->chunkIn.assign(c, nullptr);
    shifter->chunkOut.assign(c, nullptr);
    shifter->warmUp();
    return shifter.release();
}

extern "C" {

mivo_shifter* mivo_shifter_create(int32_t channels, double sampleRate) {
    return mivoShifterCreate(channels, sampleRate, ShifterWindow::shortWindow);
}

void mivo_shifter_set(mivo_shifter* handle, float pitchSemitones, float formantSemitones) {
    if (!handle) return;
    if (!std::isfinite(pitchSemitones) || !std::isfinite(formantSemitones)) return;
    if (pitchSemitones == handle->transpose && formantSemitones == handle->formant) return;
    handle->transpose = pitchSemitones;
    handle->formant = formantSemitones;
    handle->stretcher->setPitchScale(gridPitchScale(pitchSemitones));
    // The formant scale is relative to the pitch-shifted signal: formants moved by F
    // semitones from the original while the pitch moves by P is a scale of 2^((F - P)/12).
    handle->stretcher->setFormantScale(std::pow(2.0, (formantSemitones - pitchSemitones) / 12.0));
}

void mivo_shifter_process(mivo_shifter* handle, const float* const* inputs, float* const* outputs,
                          int32_t frames) {
    if (!handle || !inputs || !outputs || frames <= 0) return;
    if (!handle->primed) handle->prime();
    const size_t total = static_cast<size_t>(frames);
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(kChunk, total - done);
        for (size_t c = 0; c < handle->channels; ++c) {
            handle->chunkIn[c] = inputs[c] + done;
            handle->chunkOut[c] = outputs[c];
        }
        // The input is consumed before this stretch of output is written, so both may be
        // the same memory.
        handle->feed(handle->chunkIn.data(), n);
        handle->emit(handle->chunkOut.data(), done, n);
        done += n;
    }
}

void mivo_shifter_destroy(mivo_shifter* handle) {
    delete handle;
}

}  // extern "C"
