#include "StreamResampler.h"

#include <soxr.h>

#include <cstdint>
#include <utility>

std::optional<StreamResampler> StreamResampler::make(double inputRate, double outputRate) {
    const AudioFormat input = AudioFormat::standard(inputRate, 1);
    const AudioFormat output = AudioFormat::standard(outputRate, 1);
    if (!input.isValid() || !output.isValid()) return std::nullopt;

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // High quality, linear phase (the output stays time-aligned with the input).
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
    // Small transform blocks keep the converter's output close behind each 40 ms block
    // instead of arriving in larger bursts; the filter itself is unchanged.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;

    soxr_error_t error = nullptr;
    soxr_t converter = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error || !converter) {
        if (converter) soxr_delete(converter);
        return std::nullopt;
    }
    return StreamResampler(converter, input, output);
}

StreamResampler::StreamResampler(soxr* converter, const AudioFormat& input,
                                 const AudioFormat& output)
    : converter_(converter),
      input_(input),
      output_(output),
      ratio_(output.sampleRate() / input.sampleRate()) {}

StreamResampler::StreamResampler(StreamResampler&& other) noexcept
    : converter_(std::exchange(other.converter_, nullptr)),
      input_(other.input_),
      output_(other.output_),
      ratio_(other.ratio_) {}

StreamResampler& StreamResampler::operator=(StreamResampler&& other) noexcept {
    if (this != &other) {
        if (converter_) soxr_delete(converter_);
        converter_ = std::exchange(other.converter_, nullptr);
        input_ = other.input_;
        output_ = other.output_;
        ratio_ = other.ratio_;
    }
    return *this;
}

StreamResampler::~StreamResampler() {
    if (converter_) soxr_delete(converter_);
}

std::vector<float> StreamResampler::convert(std::span<const float> samples) {
    if (samples.empty() || !converter_) return {};
    try {
        // Room for ratio × n frames (truncated to 32 bits) and 64 more. Whatever the converter
        // produces beyond that stays inside it and comes out with the next block.
        const double room = ratio_ * static_cast<double>(samples.size());
        if (!(room >= 0) || room >= 4294967296.0) return {};
        const std::size_t capacity = static_cast<std::uint32_t>(room) + std::size_t{64};
        std::vector<float> out(capacity);

        // Passing no "input used" counter makes the converter take the whole block; a
        // non-null input never ends the stream, so its state carries on to the next call.
        std::size_t produced = 0;
        if (soxr_process(converter_, samples.data(), samples.size(), nullptr, out.data(), out.size(), &produced))
            return {};
        out.resize(produced <= out.size() ? produced : 0);
        return out;
    } catch (...) {
        return {};
    }
}
