/*
 * Holds the process-wide hardware object and the registry of change listeners. A notify call
 * collects the matching IDs under the registry's lock and posts one job to the main thread, which
 * looks up each ID again and calls its listener with the lock released. Jobs share ownership of
 * the registry, so they can outlive the hardware object.
 */
#include "AudioHardware.h"

#include "PulseAudioHardware.h"
#include "platform/core/MainThread.h"

namespace hal {

namespace {
std::mutex gSharedLock;
std::shared_ptr<AudioHardware> gShared;
}  // namespace

AudioHardware::~AudioHardware() {
    std::lock_guard g(listeners_->lock);
    listeners_->byID.clear();
}

std::shared_ptr<AudioHardware> AudioHardware::shared() {
    std::lock_guard g(gSharedLock);
    if (!gShared) gShared = std::make_shared<PulseAudioHardware>();
    return gShared;
}

void AudioHardware::setShared(std::shared_ptr<AudioHardware> hardware) {
    // Declared outside the locked block so that the replaced object, if this was its last owner,
    // is destroyed after gSharedLock is released. Its destructor can then take time or call
    // shared() without a deadlock.
    std::shared_ptr<AudioHardware> old;
    {
        std::lock_guard g(gSharedLock);
        old = std::move(gShared);
        gShared = std::move(hardware);
    }
}

ListenerID AudioHardware::add(Kind kind, AudioObjectID device, std::function<void()> listener) {
    if (!listener) return 0;
    std::lock_guard g(listeners_->lock);
    // IDs count up from 1 and aren't reused, so a stale handle can't remove a newer listener.
    const ListenerID id = listeners_->next++;
    listeners_->byID[id] = {kind, device, std::make_shared<std::function<void()>>(std::move(listener))};
    return id;
}

ListenerID AudioHardware::addDeviceListListener(std::function<void()> listener) {
    return add(Kind::deviceList, 0, std::move(listener));
}

ListenerID AudioHardware::addIsAliveListener(AudioObjectID device, std::function<void()> listener) {
    if (!deviceExists(device)) return 0;
    return add(Kind::isAlive, device, std::move(listener));
}

ListenerID AudioHardware::addDefaultOutputListener(std::function<void()> listener) {
    return add(Kind::defaultOutput, 0, std::move(listener));
}

void AudioHardware::removeListener(ListenerID id) {
    std::lock_guard g(listeners_->lock);
    listeners_->byID.erase(id);
}

void AudioHardware::notifyDeviceListChanged() { deliver(Kind::deviceList, 0); }

void AudioHardware::notifyIsAliveChanged(AudioObjectID device) { deliver(Kind::isAlive, device); }

void AudioHardware::notifyDefaultOutputChanged() { deliver(Kind::defaultOutput, 0); }

void AudioHardware::deliver(Kind kind, AudioObjectID device) {
    std::vector<ListenerID> ids;
    {
        std::lock_guard g(listeners_->lock);
        for (const auto& [id, l] : listeners_->byID)
            if (l.kind == kind && l.device == device) ids.push_back(id);
    }
    if (ids.empty()) return;
    // Each listener is looked up again when it runs, so one removed meanwhile (or with the
    // hardware object) is not called.
    MainThread::post([listeners = listeners_, ids = std::move(ids)] {
        for (ListenerID id : ids) {
            std::shared_ptr<std::function<void()>> fn;
            {
                std::lock_guard g(listeners->lock);
                auto it = listeners->byID.find(id);
                if (it == listeners->byID.end()) continue;
                // This copy keeps the function alive even if it removes its own listener while
                // running. Calling it unlocked lets it add or remove listeners.
                fn = it->second.fn;
            }
            (*fn)();
        }
    });
}

}  // namespace hal
