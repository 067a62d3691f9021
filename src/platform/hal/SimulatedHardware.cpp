/*
 * Stands in for the audio system in memory: a device table, I/O units with callbacks, and a clock
 * that moves when a test calls advance or deliverInput. Samples queued by feedInput reach a
 * running input unit, whose callback fetches them with render; a running output unit has its
 * render callback pulled, and the result accumulates for rendered. Units register with the
 * hardware on construction and deregister on destruction, so the hardware has to outlive them. A
 * unit is started after initialize, which sizes its buffers from the formats and slice limit set
 * before. Steps armed through failStep make the matching unit or component call return the chosen
 * status early.
 */
#include "SimulatedHardware.h"

#include <algorithm>
#include <utility>

namespace hal {

// A unit of the simulated system; the test clock drives its callbacks.
class SimulatedIOUnit : public IOUnit {
public:
    explicit SimulatedIOUnit(SimulatedHardware& hw) : hw_(hw) {
        // Slices up to this many frames are then resized in deliver without allocating.
        pending_.reserve(16384);
        hw_.attach(this);
    }
    ~SimulatedIOUnit() override { hw_.detach(this); }

    OSStatus setEnableIO(Scope scope, std::uint32_t element, bool enabled) override {
        if (auto f = hw_.failure("setEnableIO")) return *f;
        // Output starts out enabled and input disabled, so a capture unit has to switch both: with
        // the two enabled together, neither isInputRunning nor isOutputRunning holds and advance
        // leaves the unit idle.
        if (scope == Scope::input && element == 1) inputEnabled_ = enabled;
        else if (scope == Scope::output && element == 0) outputEnabled_ = enabled;
        else return status::invalidElement;
        return 0;
    }
    OSStatus setCurrentDevice(AudioObjectID device) override {
        if (auto f = hw_.failure("setCurrentDevice")) return *f;
        // The previous device stays current when the new one is unknown.
        if (!hw_.spec(device)) return 5;  // no such entity
        device_ = device;
        return 0;
    }
    // Element 1 is the capture side and element 0 the playback side. Input scope of 1 and output
    // scope of 0 report the device's own format; the opposite scopes report the client format
    // stored by setStreamFormat. Even the client formats need a current device that still exists.
    OSStatus streamFormat(Scope scope, std::uint32_t element, StreamFormat& out) override {
        if (auto f = hw_.failure("streamFormat")) return *f;
        const auto* s = hw_.spec(device_);
        if (!s) return 5;
        if (element == 1 && scope == Scope::input) {
            // A device without input channels reports a rate of 0 as well, whatever rate its spec
            // holds.
            const std::uint32_t ch = s->inputChannels.value_or(0);
            out = {ch > 0 ? s->inputSampleRate : 0.0, ch};
        } else if (element == 0 && scope == Scope::output) {
            out = {s->nominalSampleRate.value_or(0), s->outputChannels.value_or(0)};
        } else if (element == 1 && scope == Scope::output) {
            out = inputClient_;
        } else if (element == 0 && scope == Scope::input) {
            out = outputClient_;
        } else {
            return status::invalidElement;
        }
        return 0;
    }
    OSStatus setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) override {
        if (auto f = hw_.failure("setStreamFormat")) return *f;
        // The channel limit matters because pull gives each channel a buffer of its own in an
        // IOBufferList. This check precedes the scope check, so a bad format on a bad scope yields
        // formatNotSupported.
        if (format.sampleRate <= 0 || format.channelCount == 0 || format.channelCount > IOBufferList::kMaxBuffers)
            return status::formatNotSupported;
        if (element == 1 && scope == Scope::output) inputClient_ = format;
        else if (element == 0 && scope == Scope::input) outputClient_ = format;
        else return status::invalidProperty;
        return 0;
    }
    OSStatus setMaximumFramesPerSlice(std::uint32_t frames) override {
        // Takes effect on the buffers at the next initialize, so it belongs before that call.
        maxFrames_ = frames;
        return 0;
    }
    OSStatus setInputCallback(IOCallback cb, void* ctx) override {
        if (auto f = hw_.failure("setInputCallback")) return *f;
        inputCb_ = cb;
        inputCtx_ = ctx;
        return 0;
    }
    OSStatus setRenderCallback(IOCallback cb, void* ctx) override {
        if (auto f = hw_.failure("setRenderCallback")) return *f;
        renderCb_ = cb;
        renderCtx_ = ctx;
        return 0;
    }
    OSStatus initialize() override {
        if (auto f = hw_.failure("initialize")) return *f;
        const StreamFormat& f = inputEnabled_ ? inputClient_ : outputClient_;
        // One block holds the channels one after another, maxFrames_ samples each: with 4096
        // frames and 2 channels it has 8192 floats, and channel 1 begins at index 4096.
        scratch_.assign(static_cast<std::size_t>(maxFrames_) * std::max(1u, f.channelCount), 0.0f);
        initialized_ = true;
        return 0;
    }
    OSStatus uninitialize() override {
        // Also stops the unit, whereas stop leaves it initialized and ready for another start.
        initialized_ = false;
        started_ = false;
        return 0;
    }
    OSStatus start() override {
        if (!initialized_) return status::uninitialized;
        // Nothing resets ended_, so a unit whose stream has ended can't be restarted, even after a
        // new initialize; a fresh unit is needed.
        if (ended_) return 5;
        if (auto f = hw_.failure("start")) return *f;
        started_ = true;
        return 0;
    }
    OSStatus stop() override {
        started_ = false;
        return 0;
    }
    // Hands out the slice that deliver is holding, so it works from within the input callback:
    // outside it pendingFrames_ is 0 and a request for frames is refused. Each call reads from the
    // start of the slice.
    OSStatus render(std::uint32_t*, const TimeStamp*, std::uint32_t bus, std::uint32_t frames,
                    IOBufferList* io) override {
        if (auto f = hw_.failure("render")) return *f;
        if (bus != 1 || !io || frames > pendingFrames_) return status::invalidParameter;
        for (std::uint32_t b = 0; b < io->numberBuffers; ++b) {
            auto* out = static_cast<float*>(io->buffers[b].data);
            const std::uint32_t ch = std::max(1u, io->buffers[b].numberChannels);
            // dataByteSize has to cover the request: 512 frames in a two-channel buffer need 4096
            // bytes.
            if (!out || io->buffers[b].dataByteSize < frames * ch * sizeof(float)) return status::invalidParameter;
            // The captured signal is mono, so each frame's sample is copied to every channel of
            // the buffer, interleaved where it has more than one.
            for (std::uint32_t i = 0; i < frames; ++i)
                for (std::uint32_t c = 0; c < ch; ++c) out[i * ch + c] = pending_[i];
        }
        return 0;
    }

    bool streamEnded() const override { return ended_; }
    void endStream() {
        ended_ = true;
        started_ = false;
    }

    // Test clock.
    bool isInputRunning() const { return started_ && inputEnabled_ && !outputEnabled_; }
    bool isOutputRunning() const { return started_ && outputEnabled_ && !inputEnabled_; }
    AudioObjectID device() const { return device_; }
    bool started() const { return started_; }

    OSStatus deliver(std::uint32_t frames) {
        pending_.resize(frames);
        // The queue belongs to the device, not the unit: two units capturing from one device split
        // its samples between them.
        for (std::uint32_t i = 0; i < frames; ++i) pending_[i] = hw_.nextInputSample(device_);
        pendingFrames_ = frames;
        std::uint32_t flags = 0;
        const TimeStamp ts{sampleTime_, 0};
        // No buffer list is passed; the callback has to call render for the samples. Without a
        // callback the slice is consumed and counts as success.
        const OSStatus s = inputCb_ ? inputCb_(inputCtx_, &flags, &ts, 1, frames, nullptr) : 0;
        // Closes the window in which render may read. The clock moves on even if the callback
        // failed, so the next time stamp still follows the frames delivered.
        pendingFrames_ = 0;
        sampleTime_ += frames;
        return s;
    }
    void pull(std::uint32_t frames) {
        const std::uint32_t ch = outputClient_.channelCount;
        // Output recorded earlier is kept as long as the channel count is the same; a change of
        // count discards it.
        if (output_.size() != ch) output_.assign(ch, {});
        for (std::uint32_t done = 0; done < frames;) {
            // No callback is asked for more than maxFrames_, the room each channel has in
            // scratch_: 1000 frames with a limit of 400 become calls for 400, 400 and 200.
            const std::uint32_t n = std::min(frames - done, maxFrames_);
            IOBufferList list;
            list.numberBuffers = ch;
            for (std::uint32_t c = 0; c < ch; ++c)
                list.buffers[c] = {1, n * static_cast<std::uint32_t>(sizeof(float)),
                                   scratch_.data() + static_cast<std::size_t>(c) * maxFrames_};
            std::uint32_t flags = 0;
            const TimeStamp ts{sampleTime_, 0};
            // A missing callback counts as a failure, and a failed call is recorded as silence, so
            // the output stays as long as the time that passed.
            const OSStatus s = renderCb_ ? renderCb_(renderCtx_, &flags, &ts, 0, n, &list) : -1;
            for (std::uint32_t c = 0; c < ch; ++c) {
                // Read through the list, not scratch_, so a callback that points a buffer at
                // memory of its own is recorded correctly.
                const float* p = static_cast<const float*>(list.buffers[c].data);
                for (std::uint32_t i = 0; i < n; ++i) output_[c].push_back(s == 0 ? p[i] : 0.0f);
            }
            sampleTime_ += n;
            done += n;
        }
    }
    std::vector<std::vector<float>> output_;

private:
    SimulatedHardware& hw_;
    bool inputEnabled_ = false, outputEnabled_ = true, initialized_ = false, started_ = false, ended_ = false;
    AudioObjectID device_ = 0;
    StreamFormat inputClient_{}, outputClient_{};
    std::uint32_t maxFrames_ = 4096;
    IOCallback inputCb_ = nullptr, renderCb_ = nullptr;
    void *inputCtx_ = nullptr, *renderCtx_ = nullptr;
    std::vector<float> pending_, scratch_;
    std::uint32_t pendingFrames_ = 0;
    double sampleTime_ = 0;
};

// Makes units that share the one simulated hardware, with two separate ways to fail.
class SimulatedHardware::Component : public IOComponent {
public:
    explicit Component(SimulatedHardware& hw) : hw_(hw) {}
    OSStatus newInstance(std::unique_ptr<IOUnit>& out) override {
        if (auto f = hw_.failure("newInstance")) return *f;
        // Reports success while leaving `out` untouched, so callers can be tested against a
        // missing unit; the status armed for this step is ignored.
        if (hw_.failure("newInstanceNull")) return 0;
        out = std::make_unique<SimulatedIOUnit>(hw_);
        return 0;
    }

private:
    SimulatedHardware& hw_;
};

SimulatedHardware::SimulatedHardware() : component_(std::make_unique<Component>(*this)) {}
SimulatedHardware::~SimulatedHardware() = default;

AudioObjectID SimulatedHardware::addDevice(const DeviceSpec& spec) {
    const AudioObjectID id = nextID_++;
    devices_.emplace_back(id, spec);
    notifyDeviceListChanged();
    return id;
}

// The tables are updated before any notification, so a listener that queries back sees the device
// gone. Units on it keep running; ending their streams is left to endStreams.
void SimulatedHardware::removeDevice(AudioObjectID device) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.first == device; });
    if (it == devices_.end()) return;
    devices_.erase(it);
    if (defaultInput_ == device) defaultInput_ = 0;
    const bool wasDefaultOutput = defaultOutput_ == device;
    if (wasDefaultOutput) defaultOutput_ = 0;
    notifyIsAliveChanged(device);
    if (wasDefaultOutput) notifyDefaultOutputChanged();
    notifyDeviceListChanged();
}

// Accepts any id, including 0 for no default, without looking it up. Only a changed output default
// is announced.
void SimulatedHardware::setDefaultDevice(Scope scope, AudioObjectID device) {
    AudioObjectID& current = scope == Scope::input ? defaultInput_ : defaultOutput_;
    const bool moved = current != device;
    current = device;
    if (moved && scope == Scope::output) notifyDefaultOutputChanged();
}

// Losing the server sets the devices and defaults aside, and its return restores them under the
// same ids. Meanwhile isAlive answers false for them and defaultDevice gives no answer. Setting
// the current state again does nothing.
void SimulatedHardware::setServerRunning(bool running) {
    if (running == serverRunning_) return;
    serverRunning_ = running;
    if (!running) {
        ++serverLosses_;
        awayDevices_ = std::move(devices_);
        devices_.clear();
        // Remembered for the return, while the live defaults drop to 0 before listeners are told.
        awayInput_ = std::exchange(defaultInput_, 0);
        awayOutput_ = std::exchange(defaultOutput_, 0);
        for (const auto& d : awayDevices_) notifyIsAliveChanged(d.first);
        if (awayOutput_) notifyDefaultOutputChanged();
    } else {
        devices_ = std::move(awayDevices_);
        awayDevices_.clear();
        defaultInput_ = awayInput_;
        defaultOutput_ = awayOutput_;
        if (defaultOutput_) notifyDefaultOutputChanged();
    }
    notifyDeviceListChanged();
}

// Stays armed until clearFailures, for every unit. A status of 0 counts too: the call then reports
// success without doing its work.
void SimulatedHardware::failStep(const std::string& step, OSStatus status) { failures_[step] = status; }
void SimulatedHardware::clearFailures() { failures_.clear(); }

void SimulatedHardware::endStreams(AudioObjectID device) {
    for (auto* u : units_)
        if (u->started() && u->device() == device) u->endStream();
}

std::optional<OSStatus> SimulatedHardware::failure(const std::string& step) const {
    auto it = failures_.find(step);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// The pointer leads into devices_, so use it before the device list changes.
const SimulatedHardware::DeviceSpec* SimulatedHardware::spec(AudioObjectID device) const {
    for (const auto& [id, s] : devices_)
        if (id == device) return &s;
    return nullptr;
}

void SimulatedHardware::attach(SimulatedIOUnit* unit) { units_.insert(unit); }
void SimulatedHardware::detach(SimulatedIOUnit* unit) { units_.erase(unit); }

int SimulatedHardware::liveUnits() const { return static_cast<int>(units_.size()); }
int SimulatedHardware::startedUnits() const {
    return static_cast<int>(std::count_if(units_.begin(), units_.end(), [](auto* u) { return u->started(); }));
}

// Drops what has been read before appending, so the queue doesn't grow with old samples: with 100
// fed and 60 read, feeding 50 more leaves 90 to come.
void SimulatedHardware::feedInput(AudioObjectID device, const std::vector<float>& samples) {
    auto& q = input_[device];
    q.samples.erase(q.samples.begin(), q.samples.begin() + std::ptrdiff_t(q.read));
    q.read = 0;
    q.samples.insert(q.samples.end(), samples.begin(), samples.end());
}

float SimulatedHardware::nextInputSample(AudioObjectID device) {
    auto it = input_.find(device);
    // An empty or drained queue gives silence, so capture never stalls for lack of samples.
    if (it == input_.end() || it->second.read >= it->second.samples.size()) return 0.0f;
    return it->second.samples[it->second.read++];
}

// Runs inputs before outputs within each slice, so a render callback can already use what was
// captured in the same slice. `slice` has to be above 0 for time to move; 1000 frames in slices of
// 480 run as 480, 480 and 40.
void SimulatedHardware::advance(std::uint32_t frames, std::uint32_t slice) {
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(frames - done, slice);
        // Walking a copy keeps the loops steady if a callback attaches a unit, which then joins
        // from the next slice.
        const std::vector<SimulatedIOUnit*> units(units_.begin(), units_.end());
        for (auto* u : units)
            if (u->isInputRunning()) u->deliver(n);
        for (auto* u : units)
            if (u->isOutputRunning()) u->pull(n);
        done += n;
    }
}

// Unlike advance, passes the callback's status back: the last one if several units capture from
// the device, and 0 if none does.
OSStatus SimulatedHardware::deliverInput(AudioObjectID device, std::uint32_t frames) {
    OSStatus result = 0;
    for (auto* u : units_)  // callbacks neither make nor dispose of units
        if (u->isInputRunning() && u->device() == device) result = u->deliver(frames);
    return result;
}

// Returns a copy of one unit's output, a vector per channel, from the first unit found on the
// device that has been pulled.
std::vector<std::vector<float>> SimulatedHardware::rendered(AudioObjectID device) {
    for (auto* u : units_)
        if (u->device() == device && !u->output_.empty()) return u->output_;
    return {};
}

std::vector<AudioObjectID> SimulatedHardware::deviceIDs() {
    std::vector<AudioObjectID> ids;
    // An unreadable list looks the same to the caller as an empty one.
    if (!listReadable_) return ids;
    for (const auto& d : devices_) ids.push_back(d.first);
    return ids;
}

std::optional<QString> SimulatedHardware::uid(AudioObjectID device) {
    const auto* s = spec(device);
    return s ? s->uid : std::nullopt;
}
std::optional<QString> SimulatedHardware::name(AudioObjectID device) {
    const auto* s = spec(device);
    return s ? s->name : std::nullopt;
}
std::optional<std::uint32_t> SimulatedHardware::channelCount(AudioObjectID device, Scope scope) {
    const auto* s = spec(device);
    if (!s) return std::nullopt;
    if (scope == Scope::input) return s->inputChannels;
    if (scope == Scope::output) return s->outputChannels;
    return std::nullopt;
}
std::optional<DataSource> SimulatedHardware::dataSource(AudioObjectID device) {
    const auto* s = spec(device);
    return s ? s->dataSource : std::nullopt;
}
std::optional<double> SimulatedHardware::nominalSampleRate(AudioObjectID device) {
    const auto* s = spec(device);
    return s ? s->nominalSampleRate : std::nullopt;
}
std::optional<bool> SimulatedHardware::isAlive(AudioObjectID device) {
    // Ids outside the range handed out so far get no answer, while one whose device was removed
    // gets false.
    if (device < 100 || device >= nextID_) return std::nullopt;
    return spec(device) != nullptr;
}
std::optional<AudioObjectID> SimulatedHardware::defaultDevice(Scope scope) {
    // No value means the default can't be read; a value of 0 means there is none.
    if (!defaultsReadable_ || !serverRunning_) return std::nullopt;
    return scope == Scope::input ? defaultInput_ : defaultOutput_;
}
OSStatus SimulatedHardware::setDefaultInputDevice(AudioObjectID device) {
    // A status set for the test wins over the checks. Otherwise the device must exist and have
    // input channels, or the default stays as it was.
    if (setDefaultInputStatus_) return setDefaultInputStatus_;
    const auto* s = spec(device);
    if (!s || s->inputChannels.value_or(0) == 0) return 5;
    defaultInput_ = device;
    return 0;
}
IOComponent* SimulatedHardware::ioComponent() { return componentAvailable_ ? component_.get() : nullptr; }
bool SimulatedHardware::deviceExists(AudioObjectID device) { return spec(device) != nullptr; }

}  // namespace hal
