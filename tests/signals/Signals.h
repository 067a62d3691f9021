#pragma once

// Generated test signals and independent measurements of them, shared by the DSP and graph
// tests and the benchmarks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsignal {

inline std::vector<float> sine(double hz, double sampleRate, size_t frames, float level = 0.5f) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = level * static_cast<float>(std::sin(2.0 * M_PI * hz * double(i) / sampleRate));
    return out;
}

// A two-pole resonator at `hz` with bandwidth `bandwidth`, applied in place, normalised to
// unity gain at its peak.
inline void resonate(std::vector<float>& x, double hz, double bandwidth, double sampleRate) {
    const double r = std::exp(-M_PI * bandwidth / sampleRate);
    const double theta = 2.0 * M_PI * hz / sampleRate;
    const double a1 = -2.0 * r * std::cos(theta), a2 = r * r;
    const double g = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * theta) + r * r);
    double y1 = 0, y2 = 0;
    for (float& v : x) {
        const double y = g * v - a1 * y1 - a2 * y2;
        y2 = y1;
        y1 = y;
        v = static_cast<float>(y);
    }
}

// A voiced sound: a glottal pulse train at f0 (with a slow, small drift when `drift` is set)
// through the given formants (Hz), scaled to a peak of `peak`.
inline std::vector<float> vowel(double f0, double sampleRate, size_t frames,
                                std::vector<double> formants = {700, 1220, 2600},
                                float peak = 0.5f, bool drift = false) {
    std::vector<float> source(frames);
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        const double hz = drift ? f0 * (1.0 + 0.06 * std::sin(2.0 * M_PI * 0.3 * t) +
                                        0.03 * std::sin(2.0 * M_PI * 1.7 * t))
                                : f0;
        phase += hz / sampleRate;
        phase -= std::floor(phase);
        // Rosenberg-like glottal pulse: open phase 60 % of the period, derivative taken so
        // the spectrum falls off like speech.
        const double open = 0.6;
        double g = phase < open ? 0.5 * (1.0 - std::cos(M_PI * phase / open)) : 0.0;
        if (phase >= open && phase < 0.8) g = std::cos(M_PI * (phase - open) / (2.0 * 0.2));
        source[i] = static_cast<float>(g);
    }
    std::vector<float> d(frames);
    for (size_t i = 1; i < frames; ++i) d[i] = source[i] - source[i - 1];
    std::vector<float> out(frames, 0.0f);
    for (double f : formants) {
        std::vector<float> band = d;
        resonate(band, f, 80.0 + 0.05 * f, sampleRate);
        for (size_t i = 0; i < frames; ++i) out[i] += band[i] * static_cast<float>(1000.0 / f);
    }
    float m = 0;
    for (float v : out) m = std::max(m, std::fabs(v));
    if (m > 0)
        for (float& v : out) v *= peak / m;
    return out;
}

// A pulse train at f0 (flat harmonic spectrum) through one formant at `formantHz`, so the
// spectral envelope has a single clear peak; scaled to a peak of `peak`.
inline std::vector<float> oneFormantVowel(double f0, double sampleRate, size_t frames,
                                          double formantHz, double bandwidth = 250,
                                          float peak = 0.5f) {
    std::vector<float> x(frames, 0.0f);
    double phase = 1.0;
    for (size_t i = 0; i < frames; ++i) {
        phase += f0 / sampleRate;
        if (phase >= 1.0) {
            phase -= 1.0;
            x[i] = 1.0f;
        }
    }
    resonate(x, formantHz, bandwidth, sampleRate);
    float m = 0;
    for (float v : x) m = std::max(m, std::fabs(v));
    if (m > 0)
        for (float& v : x) v *= peak / m;
    return x;
}

// Fundamental frequency of x[from, from + length) by normalised autocorrelation between
// minHz and maxHz with parabolic interpolation around the first strong peak; 0 if unvoiced.
inline double autocorrelationPitch(const std::vector<float>& x, size_t from, size_t length,
                                   double sampleRate, double minHz = 60, double maxHz = 1000) {
    if (from + length > x.size()) return 0;
    const size_t minLag = static_cast<size_t>(sampleRate / maxHz);
    const size_t maxLag = static_cast<size_t>(sampleRate / minHz) + 2;
    if (length <= maxLag * 2) return 0;
    const size_t n = length - maxLag;
    const float* s = x.data() + from;
    std::vector<double> r(maxLag + 1, 0.0);
    double e0 = 0;
    for (size_t k = 0; k < n; ++k) e0 += double(s[k]) * s[k];
    if (e0 <= 0) return 0;
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        double c = 0, e1 = 0;
        for (size_t k = 0; k < n; ++k) {
            c += double(s[k]) * s[k + lag];
            e1 += double(s[k + lag]) * s[k + lag];
        }
        r[lag] = c / std::sqrt(e0 * e1 + 1e-30);
    }
    double best = 0;
    for (size_t lag = minLag + 1; lag < maxLag; ++lag) best = std::max(best, r[lag]);
    if (best < 0.3) return 0;
    for (size_t lag = minLag + 1; lag < maxLag; ++lag) {
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            const double denom = a - 2 * b + c;
            const double shift = denom != 0 ? 0.5 * (a - c) / denom : 0.0;
            return sampleRate / (double(lag) + shift);
        }
    }
    return 0;
}

// Frequency of a sine from its first and last rising zero crossings (linearly interpolated)
// over x[from, to); 0 when fewer than two crossings are found.
inline double crossingFrequency(const std::vector<float>& x, size_t from, size_t to, double sampleRate) {
    to = std::min(to, x.size());
    double first = -1, last = -1;
    int cycles = -1;
    for (size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * sampleRate / (last - first) : 0;
}

inline double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// Magnitude of x[from, from + length) at `hz` (Goertzel with a Hann window).
inline double magnitudeAt(const std::vector<float>& x, size_t from, size_t length, double hz,
                          double sampleRate) {
    const double w = 2.0 * M_PI * hz / sampleRate;
    double re = 0, im = 0;
    for (size_t k = 0; k < length; ++k) {
        const double win = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(k) / double(length - 1));
        const double v = win * x[from + k];
        re += v * std::cos(w * double(k));
        im -= v * std::sin(w * double(k));
    }
    return std::sqrt(re * re + im * im);
}

// Frequency of the spectral envelope's highest peak between loHz and hiHz: the harmonics of
// f0 are measured, the loudest one is found and a parabola through its neighbours' levels in
// decibels places the peak between them.
inline double envelopePeak(const std::vector<float>& x, size_t from, size_t length, double f0,
                           double sampleRate, double loHz, double hiHz) {
    std::vector<double> freq, level;
    for (double f = f0; f <= hiHz + f0; f += f0) {
        freq.push_back(f);
        level.push_back(20.0 * std::log10(magnitudeAt(x, from, length, f, sampleRate) + 1e-12));
    }
    size_t best = 0;
    bool found = false;
    for (size_t i = 0; i < freq.size(); ++i) {
        if (freq[i] < loHz || freq[i] > hiHz) continue;
        if (!found || level[i] > level[best]) best = i, found = true;
    }
    if (!found) return 0;
    if (best == 0 || best + 1 >= freq.size()) return freq[best];
    const double a = level[best - 1], b = level[best], c = level[best + 1];
    const double denom = a - 2 * b + c;
    const double shift = denom < 0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
    return freq[best] + shift * f0;
}

// Deterministic full-scale white noise.
inline std::vector<float> noise(size_t frames, float level = 1.0f, uint32_t seed = 12345) {
    std::vector<float> out(frames);
    for (float& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = level * (2.0f * float(seed >> 8) / float(1u << 24) - 1.0f);
    }
    return out;
}

}  // namespace testsignal
