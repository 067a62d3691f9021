#pragma once

#include "DeviceOutput.h"
#include "platform/audio/RenderEngine.h"
#include "platform/hal/AudioHardware.h"

#include <cstdint>
#include <memory>
#include <optional>

// Plays a rendering engine that is not in manual rendering to a device through a
// DeviceOutput: the engine's chosen output device, else the system default output. The
// engine's configuration-change notification fires (on the main thread) when that device
// goes away, or, when the engine follows the default output, when the default output moves.
class DeviceOutputDriver : public OutputDriver {
public:
    // Makes every rendering engine play through DeviceOutputDriver.
    static void install();

    // Throws VoiceEngineError when there is no output device or the output cannot be made.
    DeviceOutputDriver(std::optional<std::uint32_t> device, RenderEngine& engine);
    ~DeviceOutputDriver() override;

    AudioFormat format() const override { return output_->format(); }
    void start(Render render) override;
    void stop() override;

    std::uint32_t device() const { return device_; }

private:
    std::shared_ptr<hal::AudioHardware> hardware_;
    std::uint32_t device_ = 0;
    Render render_;
    std::unique_ptr<DeviceOutput> output_;
    hal::ListenerID aliveListener_ = 0;
    hal::ListenerID defaultListener_ = 0;
};
