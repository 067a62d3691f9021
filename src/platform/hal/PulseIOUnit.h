#pragma once

#include "IOUnit.h"
#include "PulseConnection.h"
#include "RealtimeScheduling.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hal {

class PulseAudioHardware;

// An I/O unit on one record stream (input enabled) or one playback stream (output enabled),
// with a connection and thread of its own, so its callback runs on its own stream thread.
// Small buffers: the server is asked for 10 ms fragments, and the stream thread asks for
// real-time scheduling when the unit first starts. Statuses are the server's error
// numbers. The stream is bound to its device: when the device goes, the stream ends (the
// engine watches the device and tears the unit down).
class PulseIOUnit : public IOUnit {
public:
    static constexpr double kFragmentSeconds = 0.010;

    explicit PulseIOUnit(std::shared_ptr<PulseAudioHardware> hardware);
    ~PulseIOUnit() override;

    OSStatus open();  // connects to the server

    OSStatus setEnableIO(Scope scope, std::uint32_t element, bool enabled) override;
    OSStatus setCurrentDevice(AudioObjectID device) override;
    OSStatus streamFormat(Scope scope, std::uint32_t element, StreamFormat& out) override;
    OSStatus setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) override;
    OSStatus setMaximumFramesPerSlice(std::uint32_t frames) override;
    OSStatus setInputCallback(IOCallback callback, void* context) override;
    OSStatus setRenderCallback(IOCallback callback, void* context) override;
    OSStatus initialize() override;
    OSStatus uninitialize() override;
    OSStatus start() override;
    OSStatus stop() override;
    OSStatus render(std::uint32_t* actionFlags, const TimeStamp* time, std::uint32_t bus, std::uint32_t frames,
                    IOBufferList* ioData) override;
    std::uint64_t xruns() const override { return xruns_.load(std::memory_order_relaxed); }
    bool streamEnded() const override { return ended_.load(std::memory_order_acquire); }
    // How the stream thread is scheduled (asked for at the first start).
    std::optional<RealtimeScheduling::Outcome> realtime() const { return realtime_; }

private:
    bool isInput() const { return inputEnabled_ && !outputEnabled_; }
    OSStatus cork(bool corked);
    OSStatus queryDeviceFormat(bool input, StreamFormat& out);
    void onRead(std::size_t bytes);
    void onWrite(std::size_t bytes);
    static void onStreamState(pa_stream* s, void* self);

    std::shared_ptr<PulseAudioHardware> hardware_;
    std::unique_ptr<PulseConnection> conn_;
    bool inputEnabled_ = false;
    bool outputEnabled_ = true;
    AudioObjectID device_ = 0;
    std::string sinkName_, sourceName_;
    std::optional<StreamFormat> inputClientFormat_;   // output scope, element 1
    std::optional<StreamFormat> outputClientFormat_;  // input scope, element 0
    std::uint32_t maxFrames_ = 4096;
    IOCallback inputCallback_ = nullptr;
    void* inputContext_ = nullptr;
    IOCallback renderCallback_ = nullptr;
    void* renderContext_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    std::optional<RealtimeScheduling::Outcome> realtime_;

    // Stream thread only.
    StreamFormat active_{};
    const float* pending_ = nullptr;  // captured frames being handed to the input callback (null: a gap)
    std::uint32_t pendingFrames_ = 0;
    double sampleTime_ = 0;
    std::vector<float> scratch_;  // deinterleaved render buffers, maxFrames_ per channel
    IOBufferList scratchList_;
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<bool> ended_{false};  // the server ended the stream after it was ready
};

class PulseIOComponent : public IOComponent {
public:
    explicit PulseIOComponent(PulseAudioHardware& hardware) : hardware_(hardware) {}
    OSStatus newInstance(std::unique_ptr<IOUnit>& out) override;

private:
    PulseAudioHardware& hardware_;
};

}  // namespace hal
