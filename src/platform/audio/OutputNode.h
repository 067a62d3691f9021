#pragma once

#include "AudioNode.h"

#include <cstdint>
#include <optional>

// The engine's output: what it renders ends here. In manual rendering its format is the
// manual rendering format; otherwise it plays to an output device through the engine's
// output driver (the system default device unless one is chosen).
class OutputNode : public AudioNode {
public:
    OutputNode() : AudioNode(1) {}
    std::string name() const override { return "output"; }

    // The device to play to (a device number of the hardware layer), none = system default.
    // Takes effect at the next start of the engine.
    std::optional<std::uint32_t> device() const { return device_; }
    void setDevice(std::optional<std::uint32_t> device) { device_ = device; }

protected:
    int render(std::uint32_t frames, const AudioTimeStamp& timeStamp, AudioBufferList& out) override {
        return pullInput(0, frames, timeStamp, out);
    }
    bool convertsFormat() const override { return false; }

private:
    std::optional<std::uint32_t> device_;
};
