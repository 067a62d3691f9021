#include "DeviceOutputDriver.h"

#include "platform/core/VoiceEngineError.h"

void DeviceOutputDriver::install() {
    RenderEngine::setOutputDriverFactory([](std::optional<std::uint32_t> device, RenderEngine& engine) {
        return std::make_unique<DeviceOutputDriver>(device, engine);
    });
}

DeviceOutputDriver::DeviceOutputDriver(std::optional<std::uint32_t> device, RenderEngine& engine)
    : hardware_(hal::AudioHardware::shared()) {
    const auto chosen = device ? device : hardware_->defaultDevice(hal::Scope::output);
    // Device number 0 counts as no device, even when the caller passed it: it throws rather than
    // falling back to the default.
    if (!chosen || *chosen == 0) throw VoiceEngineError(QStringLiteral("No output device is available."));
    device_ = *chosen;
    output_ = std::make_unique<DeviceOutput>(device_, DeviceOutput::format(device_),
                                             [this](std::uint32_t frames, IOBufferList* list) {
                                                 // render_ is looked up on each call, so start can
                                                 // replace it without rebuilding the output. While it
                                                 // is empty the callback answers 0 and writes
                                                 // nothing.
                                                 return render_ ? render_(frames, list) : 0;
                                             });
    RenderEngine* e = &engine;
    aliveListener_ = hardware_->addIsAliveListener(device_, [e, hw = hardware_.get(), id = device_] {
        if (hw->isAlive(id) != true) e->notifyConfigurationChange();
    });
    // An explicitly chosen device stays in use when the system default moves, so only an engine
    // that follows the default listens for it.
    if (!device)
        defaultListener_ = hardware_->addDefaultOutputListener([e, hw = hardware_.get(), id = device_] {
            if (hw->defaultDevice(hal::Scope::output) != id) e->notifyConfigurationChange();
        });
}

DeviceOutputDriver::~DeviceOutputDriver() {
    // Listeners are looked up when delivered, so none runs once removed here.
    hardware_->removeListener(aliveListener_);
    hardware_->removeListener(defaultListener_);
    // Released here, while render_ still exists, because the unit's callback reads it through this
    // object.
    output_.reset();
}

void DeviceOutputDriver::start(Render render) {
    // The unit is stopped first because its callback reads render_ on the output thread, and
    // replacing a std::function during a call is a data race.
    output_->unit->stop();
    render_ = std::move(render);
    DeviceOutput::check(output_->unit->start(), QStringLiteral("start the output"));
}

void DeviceOutputDriver::stop() { output_->unit->stop(); }
