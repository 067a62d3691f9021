// The pitch and formant shifter on Rubber Band's R3 engine in real-time mode.
//
// Window: the short window. Measured here at 48 kHz on a voiced test signal (bench/chain):
//   short window:    about 4-5 % of a core per channel; 48 ms from input to output for +6.5
//                    semitones, 61 ms for -4; steady voiced pitch within 0.1 cent.
//   standard window: about 15 % of a core per channel; 72 ms for +6.5, 97 ms for -4;
//                    pitch as accurate.
// The standard window follows the spectral envelope better on low voices (below about
// 180 Hz the short window only partly moves or preserves the formants), but it costs three
// times as much and would add 25-35 ms of delay to a live voice, so the short window it is.

// Pitch is shifted the way a phase vocoder does it: the stretcher stretches time by the
// pitch scale (pitch unchanged, formants moved by the formant scale), and a resampler then
// plays that back at the scale's rate, which restores the length and moves pitch and
// formants by the scale. The stretcher's own resampler would do the second step, but in
// real-time mode it rebuilds its filter for every output sample and doubles its work while
// it fades over each change of ratio, which the modulator makes every 5 ms: that was about 40 %
// of the shifter's time. libsamplerate's fastest sinc converter does the same step for a
// fraction of that, follows any ratio at once and holds back fewer samples (20-30, the
// stretcher's own 30-45).
//
// The stretcher works in hops and hands out output in bursts, while a render call must give
// back exactly as many samples as it brings. Output therefore goes through a FIFO per
// channel sized at creation. At the first process call the stretcher is primed with its
// preferred start pad of silence and its start delay is dropped from its output. Whenever
// the FIFO holds fewer samples than a call needs, the call's output starts with silence:
// for the first calls, while the stretcher's delay fills, and now and then after them while
// its hops settle (measured at 480-frame calls: gaps of 1 to 480 samples over the first
// 60-400 ms, and at +12 semitones a sample or two every other call up to 1.3 s). The FIFO
// hands out each sample as soon as it holds it, so those calls also set the delay: it is the
// stretcher's own, and samples held at the start (the start delay kept, or silence) only
// take the place of silence that would have come out anyway.
//
// The stretcher keeps its output in step with its input times the time ratio, but it
// rounds at every change of ratio; under vibrato (a change every 5 ms) that leaves it a few
// samples a second ahead, which the FIFO would gather as delay (about 10 ms a minute), and it
// ran the FIFO so close to empty that a few samples now and then came out as silence. So
// while the shift moves, the FIFO's lowest fill over each quarter second is held between 16
// and 128 samples: outside that, the time ratio is moved by at most 0.2 % (the tempo of the
// stretch, never the pitch) until it is back, and it is exact again inside. Render calls
// longer than 1024 frames (sound servers run at quanta up to 4096 to save power) meet the
// stretcher's bursts with a whole call's worth at once, and a call that lands between two
// bursts finds the FIFO short by hundreds of samples, more the larger the call and the faster
// the shift moves: for them the band grows with the square of the call's length and the
// largest correction in proportion to it, so at 4096 frames the fill is held between 256 and
// 2048 samples and the ratio moved by up to 0.8 % (measured: a smaller band or correction
// still ran dry under a vibrato of 2 semitones). Calls of up to 1024 frames keep the
// band and the delay as they were. A steady shift neither gathers delay nor runs dry, and its
// ratio stays exact (at a ratio of exactly 1 the stretcher gives back its input almost
// unchanged); should it still run dry once the output flows, it is steered back like a
// moving one.

#include "mivo_shifter.h"
#include "ShifterWindow.h"

#include <rubberband/RubberBandStretcher.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using RubberBand::RubberBandStretcher;

constexpr size_t kChunk = 4096;  // most samples handed to the stretcher or resampler at once

// While the shift moves, the FIFO's lowest fill is steered towards a slack whenever it leaves
// [slack / 4, 2 slack] over a window of a quarter second. The slack is kSlack samples, and
// the largest correction kMaxCorrection, for calls of up to kSteadyCall frames; both grow
// with larger calls.
constexpr long kSlack = 64;
constexpr double kMaxCorrection = 0.002;
constexpr size_t kSteadyCall = 1024;

// Shifts beyond four octaves either way are clamped: the resampler takes ratios up to 16.
constexpr float kMaxSemitones = 48.0f;

double pitchScale(float semitones) {
    return std::pow(2.0, double(std::clamp(semitones, -kMaxSemitones, kMaxSemitones)) / 12.0);
}

}  // namespace

struct mivo_shifter {
    std::unique_ptr<RubberBandStretcher> stretcher;
    std::vector<SRC_STATE*> resamplers;  // one per channel, all fed alike
    size_t channels = 0;
    float transpose = 0;  // semitones, last set
    float formant = 0;    // semitones, last set
    double scale = 1.0;   // pitch scale in use: the stretcher's time ratio
    double correction = 0;  // relative cut of the time ratio that steers the FIFO's fill
    long lowest = 0;        // least FIFO fill after a call in this window; < 0: lacking
    size_t windowFed = 0;   // input samples in this window
    size_t largestCall = 0; // most samples emitted at once in this window
    bool flowing = false;   // a call has been served in full since the start
    bool ranDry = false;    // a call lacked samples in this window once the output flowed
    size_t window = 0;      // input samples per window
    bool moved = false;     // the scale changed in this window
    bool primed = false;
    size_t toDrop = 0;  // start-delay samples still to drop from the stretcher's output

    // Output FIFO: one ring per channel, sharing read position and count.
    std::vector<std::vector<float>> fifo;
    size_t fifoCapacity = 0;
    size_t fifoRead = 0;
    size_t fifoCount = 0;

    std::vector<float> silence;                 // kChunk zeros for priming
    std::vector<const float*> silencePointers;  // one per channel, all at `silence`
    // The stretcher's output not yet resampled: `pendingCount` samples from `pendingStart`.
    std::vector<std::vector<float>> retrieved;  // kChunk per channel
    std::vector<float*> retrievedPointers;
    size_t pendingStart = 0;
    size_t pendingCount = 0;
    std::vector<std::vector<float>> resampled;  // kChunk per channel
    std::vector<const float*> chunkIn;
    std::vector<float*> chunkOut;

    ~mivo_shifter() {
        for (SRC_STATE* r : resamplers) src_delete(r);
    }

    void setScale(double s) {
        moved = moved || s != scale;
        scale = s;
        applyTimeRatio();
        for (SRC_STATE* r : resamplers) src_set_ratio(r, 1.0 / s);
    }

    // Called after every emit: at the end of each window in which the scale moved, moves the
    // time ratio so that the FIFO's lowest fill returns to the band; otherwise the ratio is
    // exact.
    void steer(size_t fed) {
        windowFed += fed;
        largestCall = std::max(largestCall, fed);
        if (windowFed < window) return;
        const double callScale = std::max(1.0, double(largestCall) / double(kSteadyCall));
        const long slack = std::lround(double(kSlack) * callScale * callScale);
        const double most = kMaxCorrection * callScale;
        double wanted = 0;
        if ((moved || ranDry) && (lowest < slack / 4 || lowest > 2 * slack))
            wanted = std::clamp(double(lowest - slack) / double(windowFed), -most, most);
        windowFed = 0;
        largestCall = 0;
        moved = false;
        ranDry = false;
        lowest = static_cast<long>(fifoCount);
        if (wanted == correction) return;
        correction = wanted;
        applyTimeRatio();
    }

    void applyTimeRatio() { stretcher->setTimeRatio(scale * (1.0 - correction)); }

    void feed(const float* const* in, size_t n) {
        stretcher->process(in, n, false);
        drain();
    }

    // Takes what the stretcher has ready, drops the start delay, and resamples the rest into
    // the FIFO while it has room.
    void drain() {
        for (;;) {
            if (pendingCount == 0) {
                const int available = stretcher->available();
                if (available <= 0) return;
                const size_t got = stretcher->retrieve(
                    retrievedPointers.data(), std::min(static_cast<size_t>(available), kChunk));
                if (got == 0) return;
                const size_t skip = std::min(toDrop, got);
                toDrop -= skip;
                pendingStart = skip;
                pendingCount = got - skip;
                continue;
            }
            const size_t room = std::min(fifoCapacity - fifoCount, kChunk);
            if (room == 0) return;  // FIFO full: the rest waits here and in the stretcher
            long used = 0, made = 0;
            for (size_t c = 0; c < channels; ++c) {
                SRC_DATA data{};
                data.data_in = retrieved[c].data() + pendingStart;
                data.input_frames = static_cast<long>(pendingCount);
                data.data_out = resampled[c].data();
                data.output_frames = static_cast<long>(room);
                data.src_ratio = 1.0 / scale;
                if (src_process(resamplers[c], &data) != 0) return;
                // Every channel gets the same ratio and counts, so they stay in step.
                used = data.input_frames_used;
                made = data.output_frames_gen;
            }
            pendingStart += static_cast<size_t>(used);
            pendingCount -= static_cast<size_t>(used);
            const size_t keep = static_cast<size_t>(made);
            const size_t writePos = (fifoRead + fifoCount) % fifoCapacity;
            const size_t first = std::min(keep, fifoCapacity - writePos);
            for (size_t c = 0; c < channels; ++c) {
                const float* src = resampled[c].data();
                std::memcpy(fifo[c].data() + writePos, src, first * sizeof(float));
                std::memcpy(fifo[c].data(), src + first, (keep - first) * sizeof(float));
            }
            fifoCount += keep;
            if (used == 0 && made == 0) return;
        }
    }

    // Runs a few full chunks of silence through the extremes of the time ratio, so that
    // whatever the stretcher sizes lazily is sized now rather than on the render thread;
    // everything is then reset, which keeps the memory.
    void warmUp() {
        for (double semitones : {30.0, -30.0, 0.1, 0.0}) {
            setScale(pitchScale(float(semitones)));
            stretcher->process(silencePointers.data(), kChunk, false);
            for (int available = stretcher->available(); available > 0;
                 available = stretcher->available()) {
                stretcher->retrieve(retrievedPointers.data(),
                                    std::min(static_cast<size_t>(available), kChunk));
            }
        }
        setScale(1.0);
        moved = false;
        stretcher->reset();
        for (SRC_STATE* r : resamplers) src_reset(r);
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
        if (lacking == 0) flowing = true;
        else if (flowing) ranDry = true;
        lowest = std::min(lowest, lacking ? -static_cast<long>(lacking)
                                          : static_cast<long>(fifoCount));
    }
};

mivo_shifter* mivoShifterCreate(int32_t channels, double sampleRate, ShifterWindow window) {
    if (channels < 1 || !(sampleRate >= 8000.0 && sampleRate <= 192000.0)) return nullptr;
    // The stretcher's pitch scale stays 1: it only stretches time, and the resampler below
    // shifts the pitch.
    RubberBandStretcher::Options options =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
        RubberBandStretcher::OptionFormantPreserved | RubberBandStretcher::OptionThreadingNever |
        RubberBandStretcher::OptionChannelsApart;
    if (window == ShifterWindow::shortWindow) options |= RubberBandStretcher::OptionWindowShort;

    auto shifter = std::make_unique<mivo_shifter>();
    shifter->channels = static_cast<size_t>(channels);
    for (size_t c = 0; c < shifter->channels; ++c) {
        int error = 0;
        SRC_STATE* r = src_new(SRC_SINC_FASTEST, 1, &error);
        if (!r) return nullptr;
        shifter->resamplers.push_back(r);
    }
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
    shifter->resampled.assign(c, std::vector<float>(kChunk, 0.0f));
    shifter->chunkIn.assign(c, nullptr);
    shifter->chunkOut.assign(c, nullptr);
    shifter->window = static_cast<size_t>(sampleRate / 4);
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
    handle->setScale(pitchScale(pitchSemitones));
    // The resampler moves the formants with the pitch: formants moved by F semitones from the
    // original while the pitch moves by P is a scale of 2^((F - P)/12) in the stretcher.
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
        handle->steer(n);
        done += n;
    }
}

void mivo_shifter_destroy(mivo_shifter* handle) {
    delete handle;
}

}  // extern "C"
