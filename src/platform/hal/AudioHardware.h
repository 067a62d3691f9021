#pragma once

#include "IOUnit.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hal {

// What an output currently plays through.
enum class DataSource { unknown, speaker, headphones, other };

using ListenerID = std::uint64_t;  // 0 = not registered

// The sound system's devices as the program sees them: device numbers in the system's order,
// per device its uid, name, channels per scope, data source, nominal rate and whether it is
// still there; the default devices; listeners for changes. A read that fails answers nothing
// (std::nullopt, an empty list). Listeners run on the main thread; removing one by its handle
// stops every later delivery.
class AudioHardware {
public:
    virtual ~AudioHardware();

    // The process-wide hardware layer (the sound server unless a test installed another).
    static std::shared_ptr<AudioHardware> shared();
    static void setShared(std::shared_ptr<AudioHardware> hardware);

    virtual std::vector<AudioObjectID> deviceIDs() = 0;
    virtual std::optional<QString> uid(AudioObjectID device) = 0;
    virtual std::optional<QString> name(AudioObjectID device) = 0;
    // Channels of the device's streams in `scope` (input or output).
    virtual std::optional<std::uint32_t> channelCount(AudioObjectID device, Scope scope) = 0;
    virtual std::optional<DataSource> dataSource(AudioObjectID device) = 0;
    virtual std::optional<double> nominalSampleRate(AudioObjectID device) = 0;
    virtual std::optional<bool> isAlive(AudioObjectID device) = 0;
    // The default input (scope input) or output (scope output); 0 when there is none.
    virtual std::optional<AudioObjectID> defaultDevice(Scope scope) = 0;
    virtual OSStatus setDefaultInputDevice(AudioObjectID device) = 0;

    // Whether the sound server is there and answers; a layer without a server always does.
    virtual bool serverAnswers() { return true; }
    // How often the connection to the sound server has been lost so far (a count to compare).
    virtual std::uint64_t serverLosses() { return 0; }

    // The unit factory, or null when no device can be driven.
    virtual IOComponent* ioComponent() = 0;

    ListenerID addDeviceListListener(std::function<void()> listener);
    // 0 when the device does not exist.
    ListenerID addIsAliveListener(AudioObjectID device, std::function<void()> listener);
    // The default output device changed.
    ListenerID addDefaultOutputListener(std::function<void()> listener);
    void removeListener(ListenerID id);

protected:
    // Backends call these from any thread; listeners run later on the main thread.
    void notifyDeviceListChanged();
    void notifyIsAliveChanged(AudioObjectID device);
    void notifyDefaultOutputChanged();
    virtual bool deviceExists(AudioObjectID device) = 0;

private:
    enum class Kind { deviceList, isAlive, defaultOutput };
    struct Listener {
        Kind kind;
        AudioObjectID device;  // for isAlive
        std::shared_ptr<std::function<void()>> fn;
    };
    ListenerID add(Kind kind, AudioObjectID device, std::function<void()> listener);
    void deliver(Kind kind, AudioObjectID device);

    // Shared with the deliveries posted to the main thread, which may run after the hardware
    // object is gone: they find no listeners then.
    struct Listeners {
        std::mutex lock;
        std::map<ListenerID, Listener> byID;
        ListenerID next = 1;
    };
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace hal
