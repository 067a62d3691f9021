#include "PitchTracker.h"

#include <cmath>

namespace {
// The analysis rate the decimation aims at.
constexpr double kNominalAnalysisRate = 12000.0;
constexpr float kEnergyGate = 1e-5f;
constexpr float kThreshold = 0.15f;
constexpr int kJumpGateAfter = 11;
constexpr float kMaxJumpOctaves = 0.8f;
constexpr float kSmoothing = 0.03f;
}  // namespace

void PitchTracker::reset(double sampleRate) {
    const double q = sampleRate / kNominalAnalysisRate;
    // Rounded half away from zero, at least 1 (also for a rate that is no number).
    decimation_ = q >= 1.0 ? static_cast<int>(std::lround(std::fmin(q, 1e6))) : 1;
    // Lags count analysis samples at the real rate: read at the nominal 12 kHz, a 200 Hz
    // voice at 44.1 kHz would read 218 Hz.
    analysisRate_ = sampleRate > 0 && std::isfinite(sampleRate) ? float(sampleRate / decimation_)
                                                                : float(kNominalAnalysisRate);
    accumulator_ = 0;
    accumulated_ = 0;
    write_ = 0;
    filled_ = 0;
    sinceAnalysis_ = 0;
    detections_ = 0;
    smoothedHz_ = 0;
}

void PitchTracker::analyze(const float* samples, int frames) {
    for (int i = 0; i < frames; ++i) {
        accumulator_ += samples[i];
        accumulated_ += 1;
        if (accumulated_ < decimation_) continue;
        ring_[write_] = accumulator_ / static_cast<float>(accumulated_);
        write_ = (write_ + 1) % ringSize;
        filled_ = filled_ + 1 < ringSize ? filled_ + 1 : ringSize;
        accumulator_ = 0;
        accumulated_ = 0;
        sinceAnalysis_ += 1;
        if (filled_ == ringSize && sinceAnalysis_ >= analysisInterval) {
            sinceAnalysis_ = 0;
            detect();
        }
    }
}

void PitchTracker::detect() {
    for (int k = 0; k < ringSize; ++k) ordered_[k] = ring_[(write_ + k) % ringSize];
    const float* r = ordered_.data();

    float energy = 0;
    for (int k = 0; k < window; ++k) energy += r[k] * r[k];
    if (!(energy / window > kEnergyGate)) return;

    float running = 0;
    int candidate = 0;
    for (int t = 1; t <= maxLag; ++t) {
        float d = 0;
        for (int k = 0; k < window; ++k) {
            const float diff = r[k] - r[k + t];
            d += diff * diff;
        }
        running += d;
        const float value = running > 0 ? d * static_cast<float>(t) / running : 1.0f;
        difference_[t] = value;
        if (candidate == 0 && t >= minCandidate + 1) {
            const float previous = difference_[t - 1];
            // The curve has dipped below the threshold and turned upward again.
            if (previous < kThreshold && previous < value) candidate = t - 1;
        }
    }
    if (candidate < minCandidate) return;

    const float x = std::log2(analysisRate_ / static_cast<float>(candidate));
    if (detections_ >= kJumpGateAfter && std::fabs(x - logPitch_) > kMaxJumpOctaves) return;
    detections_ += 1;
    if (detections_ == 1)
        logPitch_ = x;
    else
        logPitch_ += kSmoothing * (x - logPitch_);
    smoothedHz_ = std::exp2(logPitch_);
}
