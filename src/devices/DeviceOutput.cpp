#include "DeviceOutput.h"

#include "MicBridge.h"
#include "UnitStatus.h"
#include "platform/core/VoiceEngineError.h"
#include "platform/audio/AudioBufferList.h"
#include "platform/core/CallbackGuard.h"

using hal::Scope;

void DeviceOutput::check(hal::OSStatus status, const QString& step) { UnitStatus::check(status, step); }

std::unique_ptr<DeviceOutput> DeviceOutput::playing(std::shared_ptr<MicBridge> bridge, std::uint32_t device,
                                                    const AudioFormat& format) {
    return std::make_unique<DeviceOutput>(device, format, [bridge = std::move(bridge)](std::uint32_t frames, IOBufferList* list) {
        bridge->read(*list, frames);
        return 0;
    });
}

AudioFormat DeviceOutput::format(std::uint32_t device) {
    const auto rate = hal::AudioHardware::shared()->nominalSampleRate(device);
    return AudioFormat::standard(rate && *rate > 0 ? *rate : 48000.0, 2);
}

DeviceOutput::DeviceOutput(std::uint32_t device, const AudioFormat& format, Render renderFunction)
    : render(std::move(renderFunction)), format_(format) {
    // The unit stays in a local until each step has passed, so the member never holds a
    // half-prepared one. The destructor would not run for an object whose constructor threw, so
    // cleanup cannot be left to it.
    std::unique_ptr<hal::IOUnit> u = UnitStatus::open(QStringLiteral("The audio output driver isn't available."),
                                                      QStringLiteral("open the output"),
                                                      QStringLiteral("Couldn't open the output."));
    auto step = [&](hal::OSStatus status, const char* what) { UnitStatus::step(u, status, what); };
    step(u->setCurrentDevice(device), "select the output device");
    step(u->setStreamFormat(Scope::input, 0, {format.sampleRate(), format.channelCount()}), "set the output format");
    u->setMaximumFramesPerSlice(kMaximumFrames);
    // The unit keeps a raw pointer to this object as its context, so the object must stay at the
    // same address while callbacks can come; the deleted copy operations help to ensure that.
    step(u->setRenderCallback(&DeviceOutput::renderCallback, this), "connect the output");
    step(u->initialize(), "prepare the output");
    unit = std::move(u);
}

DeviceOutput::~DeviceOutput() { UnitStatus::dispose(unit); }

hal::OSStatus DeviceOutput::renderCallback(void* context, std::uint32_t*, const hal::TimeStamp*, std::uint32_t,
                                           std::uint32_t frames, IOBufferList* ioData) {
    // Without a list there is nothing to fill, so the call counts as rendered.
    if (!ioData) return 0;
    return CallbackGuard::run([&] { return static_cast<DeviceOutput*>(context)->render(frames, ioData); },
                              hal::OSStatus(RenderStatus::renderFailed));
}
