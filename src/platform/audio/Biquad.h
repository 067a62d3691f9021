/*
 * Computes filter coefficients from a shape and its settings, and applies them to one channel
 * sample by sample. make() derives raw coefficients and divides them by a0; process() and
 * magnitude() both rely on that, taking a0 as 1. Coefficients and state are separate, so several
 * channels can share one set of coefficients while each keeps its own BiquadState.
 */
#pragma once

#include <cmath>
#include <cstdint>

// Second-order IIR sections with the coefficient formulas of R. Bristow-Johnson's "Cookbook
// formulae for audio EQ biquad filter coefficients". Render-path header.
struct BiquadCoefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // normalised by a0

    enum class Shape { lowPass, highPass, lowShelf, highShelf, peaking, bandPass };

    // frequency in Hz, gain in dB (shelves and peaking), bandwidth in octaves (peaking and
    // band-pass). Low- and high-pass are Butterworth (Q = 1/sqrt 2); shelves have slope 1.
    static BiquadCoefficients make(Shape shape, double sampleRate, double frequency, double gainDB,
                                   double bandwidthOctaves);

    // |H(e^jw)| at `frequency`, for tests and displays.
    double magnitude(double sampleRate, double frequency) const;
};

// One channel's filter state (transposed direct form II).
struct BiquadState {
    double z1 = 0, z2 = 0;
    void reset() { z1 = z2 = 0; }
    inline float process(const BiquadCoefficients& k, float x) {
        const double in = x;
        const double y = k.b0 * in + z1;
        // z1 needs the old z2, so it is updated before z2 is overwritten.
        z1 = k.b1 * in - k.a1 * y + z2;
        z2 = k.b2 * in - k.a2 * y;
        return float(y);
    }
};

inline BiquadCoefficients BiquadCoefficients::make(Shape shape, double sampleRate, double frequency, double gainDB,
                                                   double bandwidthOctaves) {
    const double pi = 3.14159265358979323846;
    // Keeps the frequency between 1 Hz and just under half the sample rate, 23952 Hz at 48000 Hz.
    // This way sw stays above zero, which the division by sw further down needs.
    const double f = std::fmin(std::fmax(frequency, 1.0), sampleRate * 0.499);
    const double w0 = 2 * pi * f / sampleRate;
    const double cw = std::cos(w0), sw = std::sin(w0);
    // The square root of the linear gain, as the formulas reach A * A at full effect: 12 dB gives
    // A of about 1.995 and a gain of about 3.98.
    const double A = std::pow(10.0, gainDB / 40.0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (shape) {
    case Shape::lowPass: {
        const double alpha = sw / (2 * (1 / std::sqrt(2.0)));
        // At 0 Hz both the b and the a coefficients sum to 2 * (1 - cw), so the gain there is 1.
        b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = (1 - cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    }
    case Shape::highPass: {
        const double alpha = sw / (2 * (1 / std::sqrt(2.0)));
        b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = (1 + cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    }
    case Shape::lowShelf:
    case Shape::highShelf: {
        const double S = 1.0;
        // With S = 1 the term in A vanishes and alpha is sw / 2 * sqrt(2), whatever the gain.
        const double alpha = sw / 2 * std::sqrt((A + 1 / A) * (1 / S - 1) + 2);
        const double t = 2 * std::sqrt(A) * alpha;
        if (shape == Shape::lowShelf) {
            // The gain is A * A at 0 Hz and falls to 1 at half the sample rate; the high shelf
            // below is the mirror image.
            b0 = A * ((A + 1) - (A - 1) * cw + t);
            b1 = 2 * A * ((A - 1) - (A + 1) * cw);
            b2 = A * ((A + 1) - (A - 1) * cw - t);
            a0 = (A + 1) + (A - 1) * cw + t;
            a1 = -2 * ((A - 1) + (A + 1) * cw);
            a2 = (A + 1) + (A - 1) * cw - t;
        } else {
            b0 = A * ((A + 1) + (A - 1) * cw + t);
            b1 = -2 * A * ((A - 1) + (A + 1) * cw);
            b2 = A * ((A + 1) + (A - 1) * cw - t);
            a0 = (A + 1) - (A - 1) * cw + t;
            a1 = 2 * ((A - 1) - (A + 1) * cw);
            a2 = (A + 1) - (A - 1) * cw - t;
        }
        break;
    }
    case Shape::peaking:
    case Shape::bandPass: {
        // The floor keeps alpha above zero; at zero the band-pass would output nothing and the
        // peak would have no effect.
        const double bw = std::fmax(bandwidthOctaves, 0.05);
        const double alpha = sw * std::sinh(std::log(2.0) / 2 * bw * w0 / sw);
        if (shape == Shape::peaking) {
            // At the centre frequency the gain is (alpha * A) / (alpha / A) = A * A. The band-pass
            // has a gain of 1 there.
            b0 = 1 + alpha * A; b1 = -2 * cw; b2 = 1 - alpha * A;
            a0 = 1 + alpha / A; a1 = -2 * cw; a2 = 1 - alpha / A;
        } else {
            b0 = alpha; b1 = 0; b2 = -alpha;
            a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        }
        break;
    }
    }
    BiquadCoefficients k;
    k.b0 = b0 / a0; k.b1 = b1 / a0; k.b2 = b2 / a0; k.a1 = a1 / a0; k.a2 = a2 / a0;
    return k;
}

inline double BiquadCoefficients::magnitude(double sampleRate, double frequency) const {
    const double w = 2 * 3.14159265358979323846 * frequency / sampleRate;
    // Evaluates numerator and denominator on the unit circle, split into real and imaginary parts.
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double nr = b0 + b1 * c1 + b2 * c2, ni = -(b1 * s1 + b2 * s2);
    const double dr = 1 + a1 * c1 + a2 * c2, di = -(a1 * s1 + a2 * s2);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}
