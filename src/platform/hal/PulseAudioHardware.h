#pragma once

#include "AudioHardware.h"
#include "PulseConnection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hal {

class PulseIOComponent;

// The hardware layer on the sound server's client API. A device is a sink and/or a source:
// the two sides of one duplex node (a sink and a source of the same name), or a sink and the
// source that remaps its monitor, are one device; monitor sources are not devices. uid = the
// sink's (else the source's) name, name = its description, data source = the active port's
// type (else the device's form factor). Device numbers are the program's own, stable while
// the device exists and never reused. The view is kept current from the server's change
// events, one refresh per burst of them, on the connection's own thread (never on a
// stream's); reads are served from it without asking the server. When the server goes away
// the list is empty and the connection is retried.
class PulseAudioHardware : public AudioHardware, public std::enable_shared_from_this<PulseAudioHardware> {
public:
    // `server`: an explicit address, else the client default (PULSE_SERVER).
    explicit PulseAudioHardware(std::optional<std::string> server = std::nullopt);
    ~PulseAudioHardware() override;

    std::vector<AudioObjectID> deviceIDs() override;
    std::optional<QString> uid(AudioObjectID device) override;
    std::optional<QString> name(AudioObjectID device) override;
    std::optional<std::uint32_t> channelCount(AudioObjectID device, Scope scope) override;
    std::optional<DataSource> dataSource(AudioObjectID device) override;
    std::optional<double> nominalSampleRate(AudioObjectID device) override;
    std::optional<bool> isAlive(AudioObjectID device) override;
    std::optional<AudioObjectID> defaultDevice(Scope scope) override;
    OSStatus setDefaultInputDevice(AudioObjectID device) override;
    bool serverAnswers() override { return connected_; }
    std::uint64_t serverLosses() override { return losses_; }
    IOComponent* ioComponent() override;

    struct Device {
        AudioObjectID id = 0;
        std::string uid;
        QString name;
        std::string sink;    // empty: no output side
        std::string source;  // empty: no input side
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        double sinkRate = 0;
        double sourceRate = 0;
        std::optional<DataSource> dataSource;
    };
    std::optional<Device> device(AudioObjectID id);
    const std::optional<std::string>& server() const { return server_; }
    bool isConnected();

protected:
    bool deviceExists(AudioObjectID device) override;

private:
    struct SinkEntry {
        std::uint32_t index;
        std::string name;
        QString description;
        std::uint32_t channels;
        double rate;
        std::optional<DataSource> dataSource;
    };
    struct SourceEntry {
        std::uint32_t index;
        std::string name;
        QString description;
        std::uint32_t channels;
        double rate;
        bool isMonitor;
        std::string masterDevice;
    };
    struct Snapshot {
        std::vector<Device> devices;
        std::string defaultSink;
        std::string defaultSource;
    };

    // Main loop thread (or main loop locked).
    void onContextState(pa_context_state_t state);
    void startRebuild();
    void finishRebuild();
    void publish(Snapshot next);
    void scheduleReconnect();
    void scheduleRebuild();
    void refreshNow();  // waits for a fresh view; construction only

    static void onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self);
    static void onReconnect(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    static void onRebuildTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    std::optional<std::string> server_;
    std::unique_ptr<PulseConnection> conn_;
    std::unique_ptr<PulseIOComponent> component_;

    // Rebuild state (main loop thread).
    bool rebuilding_ = false;
    bool again_ = false;
    int pending_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t completed_ = 0;
    std::vector<SinkEntry> sinks_;
    std::vector<SourceEntry> sources_;
    std::string serverDefaultSink_, serverDefaultSource_;
    pa_time_event* reconnectTimer_ = nullptr;
    pa_time_event* rebuildTimer_ = nullptr;
    bool shuttingDown_ = false;
    std::map<std::string, AudioObjectID> ids_;
    std::atomic<AudioObjectID> nextID_{1};

    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> losses_{0};
    std::mutex snapshotLock_;
    Snapshot snapshot_;
};

}  // namespace hal
