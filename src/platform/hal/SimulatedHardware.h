#pragma once

#include "AudioHardware.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hal {

class SimulatedIOUnit;

// An in-memory sound system for tests: devices are scripted (any property may be unreadable),
// failures of unit steps can be injected, and units are driven by a test clock (`advance`)
// on the calling thread instead of a stream thread.
class SimulatedHardware : public AudioHardware {
public:
    struct DeviceSpec {
        std::optional<QString> uid;
        std::optional<QString> name;
        std::optional<std::uint32_t> inputChannels = 0;   // none: configuration unreadable
        std::optional<std::uint32_t> outputChannels = 0;
        std::optional<DataSource> dataSource;
        std::optional<double> nominalSampleRate = 48000;
        double inputSampleRate = 48000;  // device-side rate of its input stream
    };

    SimulatedHardware();
    ~SimulatedHardware() override;

    // Scripting (main thread). Adding and removing fire the listeners, as a real system does.
    AudioObjectID addDevice(const DeviceSpec& spec);
    void removeDevice(AudioObjectID device);
    void setDefaultDevice(Scope scope, AudioObjectID device);  // 0: none
    void setDefaultsReadable(bool readable) { defaultsReadable_ = readable; }
    void setDeviceListReadable(bool readable) { listReadable_ = readable; }
    void setComponentAvailable(bool available) { componentAvailable_ = available; }
    void setDefaultInputStatus(OSStatus s) { setDefaultInputStatus_ = s; }
    // The sound server goes away (every device leaves, the defaults cannot be read or set) or
    // comes back with the devices and defaults it had, as a restarted server that restores
    // its stored defaults does. Listeners fire as for a real server.
    void setServerRunning(bool running);
    // Makes the named unit step answer `status` from now on: "newInstance", "setEnableIO",
    // "setCurrentDevice", "streamFormat", "setStreamFormat", "setInputCallback",
    // "setRenderCallback", "initialize", "start", "render". A null-unit creation: "newInstanceNull".
    void failStep(const std::string& step, OSStatus status);
    void clearFailures();
    // The system ends the started streams on `device` as a sound server kills a stream: they
    // get no callbacks any more and report their stream ended.
    void endStreams(AudioObjectID device);

    // Test clock: the microphone units on `device` hear `samples` (per frame, all channels the
    // same), consumed as time advances.
    void feedInput(AudioObjectID device, const std::vector<float>& samples);
    // Runs `frames` frames: every started input unit gets its input callback in slices of
    // `slice` frames, then every started output unit renders in slices and its output is kept.
    void advance(std::uint32_t frames, std::uint32_t slice = 512);
    // One input callback of exactly `frames` frames on the started input units of `device`;
    // answers the callback's status.
    OSStatus deliverInput(AudioObjectID device, std::uint32_t frames);
    // What the started output units on `device` rendered so far, per channel.
    std::vector<std::vector<float>> rendered(AudioObjectID device);
    // Units that exist (made and not yet disposed of) / are started.
    int liveUnits() const;
    int startedUnits() const;

    std::vector<AudioObjectID> deviceIDs() override;
    std::optional<QString> uid(AudioObjectID device) override;
    std::optional<QString> name(AudioObjectID device) override;
    std::optional<std::uint32_t> channelCount(AudioObjectID device, Scope scope) override;
    std::optional<DataSource> dataSource(AudioObjectID device) override;
    std::optional<double> nominalSampleRate(AudioObjectID device) override;
    std::optional<bool> isAlive(AudioObjectID device) override;
    std::optional<AudioObjectID> defaultDevice(Scope scope) override;
    OSStatus setDefaultInputDevice(AudioObjectID device) override;
    bool serverAnswers() override { return serverRunning_; }
    std::uint64_t serverLosses() override { return serverLosses_; }
    IOComponent* ioComponent() override;

    // For the simulated units.
    std::optional<OSStatus> failure(const std::string& step) const;
    const DeviceSpec* spec(AudioObjectID device) const;
    void attach(SimulatedIOUnit* unit);
    void detach(SimulatedIOUnit* unit);
    float nextInputSample(AudioObjectID device);

protected:
    bool deviceExists(AudioObjectID device) override;

private:
    class Component;
    std::vector<std::pair<AudioObjectID, DeviceSpec>> devices_;
    AudioObjectID nextID_ = 100;
    AudioObjectID defaultInput_ = 0, defaultOutput_ = 0;
    bool defaultsReadable_ = true;
    bool listReadable_ = true;
    bool componentAvailable_ = true;
    OSStatus setDefaultInputStatus_ = 0;
    bool serverRunning_ = true;
    std::uint64_t serverLosses_ = 0;
    // What the server had when it went away.
    std::vector<std::pair<AudioObjectID, DeviceSpec>> awayDevices_;
    AudioObjectID awayInput_ = 0, awayOutput_ = 0;
    std::map<std::string, OSStatus> failures_;
    struct PendingInput {
        std::vector<float> samples;
        std::size_t read = 0;  // delivery only moves this, so it frees nothing
    };
    std::map<AudioObjectID, PendingInput> input_;
    std::set<SimulatedIOUnit*> units_;
    std::unique_ptr<Component> component_;
};

}  // namespace hal
