#pragma once

#include <array>
#include <cstdint>

// Tracks the pitch of a mono voice: the input is averaged down to about 12 kHz, kept in a
// ring of the latest 680 analysis samples, and every 240 of them the period is estimated
// with a cumulative-mean-normalised difference over whole lags 30 to 199 (60 to 400 Hz at
// 12 kHz; lags are read at the real analysis rate, the sample rate over the decimation). Accepted
// detections are smoothed in the log domain. Real-time safe: fixed arrays, no allocation.
class PitchTracker {
public:
    static constexpr int ringSize = 680;
    static constexpr int window = 480;     // samples compared per lag
    static constexpr int maxLag = 200;
    static constexpr int minCandidate = 30;
    static constexpr int analysisInterval = 240;

    // Starts over for a new sample rate; the detected pitch goes back to 0.
    void reset(double sampleRate);
    // Feeds `frames` mono samples.
    void analyze(const float* samples, int frames);
    // The smoothed pitch in Hz; 0 until the first detection after a reset.
    float smoothedHz() const { return smoothedHz_; }
    int decimation() const { return decimation_; }
    // Analysis samples per second: the sample rate divided by the decimation.
    float analysisRate() const { return analysisRate_; }
    // Detections accepted since the last reset.
    int detections() const { return detections_; }

private:
    void detect();

    int decimation_ = 4;
    float analysisRate_ = 12000.0f;
    float accumulator_ = 0;
    int accumulated_ = 0;
    std::array<float, ringSize> ring_{};
    int write_ = 0;
    int filled_ = 0;
    int sinceAnalysis_ = 0;
    std::array<float, maxLag + 1> difference_{};
    float logPitch_ = 0;
    int detections_ = 0;
    float smoothedHz_ = 0;
    std::array<float, ringSize> ordered_{};  // the ring, oldest first, during a detection
};
