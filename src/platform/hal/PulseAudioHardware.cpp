/*
 * Keeps a list of the sound server's devices up to date and answers questions about them. A ready
 * context subscribes to change events and starts a rebuild: three queries fill the sink and source
 * lists and the default names, the last reply merges them into a Snapshot, and publish swaps it in
 * and sends the notifications. Rebuild state belongs to the main loop lock and the snapshot to
 * snapshotLock_; where both are needed, the main loop lock is taken first. Losing the server
 * publishes an empty snapshot and starts a retry timer.
 */
#include "PulseAudioHardware.h"

#include "PulseIOUnit.h"

#include <algorithm>
#include <set>

namespace hal {

namespace {

// Gap before each new connection attempt. The timer fires once, so every failed attempt has to arm
// it again.
constexpr std::chrono::milliseconds kReconnectDelay{500};
// Change events come in bursts (a sink, its monitor, the server's defaults): one refresh
// after the burst spares the server, and so every stream on it, a list query per event.
constexpr std::chrono::milliseconds kCoalesceDelay{40};
// How long setting the default input waits for the server to report it.
constexpr std::chrono::milliseconds kDefaultSettle{2000};

// The active port's type decides first. An unknown type falls through to the form factor property,
// while a known type with no case of its own gives `other` without looking at the property. An
// empty result means the server gave nothing to go by.
std::optional<DataSource> portDataSource(const pa_sink_info* info) {
    if (info->active_port) {
        switch (info->active_port->type) {
        case PA_DEVICE_PORT_TYPE_SPEAKER:
            return DataSource::speaker;
        case PA_DEVICE_PORT_TYPE_HEADPHONES:
        case PA_DEVICE_PORT_TYPE_HEADSET:
        case PA_DEVICE_PORT_TYPE_EARPIECE:
            return DataSource::headphones;
        case PA_DEVICE_PORT_TYPE_UNKNOWN:
            break;
        default:
            return DataSource::other;
        }
    }
    // A device without typed ports may still say what it is.
    const char* form = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    if (!form) return std::nullopt;
    const std::string f(form);
    if (f == "speaker") return DataSource::speaker;
    if (f == "headphone" || f == "headset") return DataSource::headphones;
    return std::nullopt;
}

// An empty description counts as missing, so a device without one is shown under its server name.
QString description(const char* d, const char* fallback) {
    return QString::fromUtf8(d && *d ? d : fallback);
}

}  // namespace

// The state hook is in place before connecting, so the first ready state already subscribes and
// starts a rebuild. A server that can't be reached doesn't make construction fail: the list stays
// empty and the retry timer takes over.
PulseAudioHardware::PulseAudioHardware(std::optional<std::string> server)
    : server_(std::move(server)), conn_(std::make_unique<PulseConnection>(server_, "mivo-devices")) {
    component_ = std::make_unique<PulseIOComponent>(*this);
    {
        PulseConnection::Lock lock(*conn_);
        conn_->setStateHook([this](pa_context_state_t s) { onContextState(s); });
    }
    if (conn_->connect(PulseConnection::kTimeout) == 0) {
        refreshNow();
    } else {
        PulseConnection::Lock lock(*conn_);
        // The failed state may have armed the timer through the hook already; scheduleReconnect
        // then does nothing.
        scheduleReconnect();
    }
}

// Everything that could call back into this object is taken away under the lock: the hook, both
// timers and the subscription. The timers are freed while the main loop they belong to still
// exists.
PulseAudioHardware::~PulseAudioHardware() {
    {
        PulseConnection::Lock lock(*conn_);
        shuttingDown_ = true;
        conn_->setStateHook(nullptr);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->mainloop());
        for (pa_time_event** timer : {&reconnectTimer_, &rebuildTimer_})
            if (*timer) {
                api->time_free(*timer);
                *timer = nullptr;
            }
        if (conn_->context()) pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    }
    // Must stay outside the block above, because Lock unlocks the connection's main loop when it
    // goes out of scope.
    conn_.reset();
}

IOComponent* PulseAudioHardware::ioComponent() { return component_.get(); }

bool PulseAudioHardware::isConnected() {
    PulseConnection::Lock lock(*conn_);
    return conn_->isReady();
}

// Runs for every state, including the steps on the way to ready. A loss is counted when a ready
// connection drops; since connected_ is then false, failed retries add nothing. Ready, failed,
// failed, ready makes one loss.
void PulseAudioHardware::onContextState(pa_context_state_t state) {
    if (shuttingDown_) return;
    if (connected_ && state != PA_CONTEXT_READY) ++losses_;
    connected_ = state == PA_CONTEXT_READY;
    if (state == PA_CONTEXT_READY) {
        pa_context* c = conn_->context();
        // Each reconnect works on a fresh context, so the subscription is made anew every time.
        pa_context_set_subscribe_callback(c, &PulseAudioHardware::onSubscription, this);
        pa_operation* op = pa_context_subscribe(
            c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                   PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (op) pa_operation_unref(op);
        // Comes after the subscription request, so a change made during the listing still brings
        // an event and another rebuild.
        startRebuild();
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        // The server went away: nothing is there until it answers again.
        rebuilding_ = false;
        again_ = false;
        // Counts the abandoned rebuild as done, so that a refreshNow waiting for it is let go. Its
        // late replies are dropped because rebuilding_ is false.
        completed_ = started_;
        // Listeners hear that each device is gone. ids_ is left alone, so devices found by the
        // first rebuild after a reconnect get their old numbers back.
        publish({});
        scheduleReconnect();
    }
}

// At most one retry is pending, however many paths ask for it.
void PulseAudioHardware::scheduleReconnect() {
    if (reconnectTimer_ || shuttingDown_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->mainloop());
    struct timeval tv;
    pa_gettimeofday(&tv);
    // The timer takes an absolute time, so the delay is added to the present: 500 ms becomes 500 *
    // 1000 microseconds.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(kReconnectDelay.count()) * PA_USEC_PER_MSEC);
    reconnectTimer_ = api->time_new(api, &tv, &PulseAudioHardware::onReconnect, this);
}

void PulseAudioHardware::onReconnect(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* hw = static_cast<PulseAudioHardware*>(self);
    api->time_free(e);
    // Cleared before anything else can fail; otherwise scheduleReconnect would take the spent
    // timer for a pending one and the retries would end.
    hw->reconnectTimer_ = nullptr;
    if (hw->shuttingDown_) return;
    hw->conn_->resetContext();
    pa_context* c = hw->conn_->context();
    // A refusal at once is rescheduled here; a later one arrives through the state hook.
    if (!c || pa_context_connect(c, hw->server_ ? hw->server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        hw->scheduleReconnect();
}

// What changed is ignored, as a rebuild lists everything again.
void PulseAudioHardware::onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<PulseAudioHardware*>(self)->scheduleRebuild();
}

// The first event arms the timer and later ones don't push it back, so a steady flow of events
// can't hold off the refresh. Events at 0, 10 and 30 ms lead to one rebuild at about 40 ms.
void PulseAudioHardware::scheduleRebuild() {
    if (rebuildTimer_ || shuttingDown_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->mainloop());
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(kCoalesceDelay.count()) * PA_USEC_PER_MSEC);
    rebuildTimer_ = api->time_new(api, &tv, &PulseAudioHardware::onRebuildTimer, this);
}

void PulseAudioHardware::onRebuildTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* hw = static_cast<PulseAudioHardware*>(self);
    api->time_free(e);
    hw->rebuildTimer_ = nullptr;
    if (!hw->shuttingDown_) hw->startRebuild();
}

// One rebuild runs at a time. Requests made meanwhile, however many, fold into again_ and cause
// one more run after this one.
void PulseAudioHardware::startRebuild() {
    if (!conn_->isReady()) return;
    if (rebuilding_) {
        again_ = true;
        return;
    }
    rebuilding_ = true;
    ++started_;
    sinks_.clear();
    sources_.clear();
    // One count for the server info and one for the end of each list. The replies can't come in
    // before the loop below has corrected the count, because they need the main loop that is held
    // here.
    pending_ = 3;
    pa_context* c = conn_->context();
    pa_operation* ops[] = {pa_context_get_server_info(c, &PulseAudioHardware::onServerInfo, this),
                           pa_context_get_sink_info_list(c, &PulseAudioHardware::onSinkInfo, this),
                           pa_context_get_source_info_list(c, &PulseAudioHardware::onSourceInfo, this)};
    for (pa_operation* op : ops) {
        if (op)
            pa_operation_unref(op);
        else
            --pending_;
    }
    // With no query under way no reply would ever finish the rebuild.
    if (pending_ == 0) finishRebuild();
}

void PulseAudioHardware::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* hw = static_cast<PulseAudioHardware*>(self);
    if (!hw->rebuilding_) return;
    hw->serverDefaultSink_ = info && info->default_sink_name ? info->default_sink_name : "";
    hw->serverDefaultSource_ = info && info->default_source_name ? info->default_source_name : "";
    if (--hw->pending_ == 0) hw->finishRebuild();
}

// Called once per sink with eol 0, then a last time with a non-zero eol for the end or an error.
// Either kind of last call counts as this list's reply.
void PulseAudioHardware::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* hw = static_cast<PulseAudioHardware*>(self);
    if (!hw->rebuilding_) return;
    if (info && eol == 0) {
        hw->sinks_.push_back({info->index, info->name ? info->name : "", description(info->description, info->name),
                              info->sample_spec.channels, static_cast<double>(info->sample_spec.rate),
                              portDataSource(info)});
        return;
    }
    if (--hw->pending_ == 0) hw->finishRebuild();
}

void PulseAudioHardware::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* hw = static_cast<PulseAudioHardware*>(self);
    if (!hw->rebuilding_) return;
    if (info && eol == 0) {
        // A source that remaps another names it here; finishRebuild uses the name to join it to a
        // sink.
        const char* master = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_MASTER_DEVICE);
        hw->sources_.push_back({info->index, info->name ? info->name : "",
                                description(info->description, info->name), info->sample_spec.channels,
                                static_cast<double>(info->sample_spec.rate),
                                info->monitor_of_sink != PA_INVALID_INDEX, master ? master : ""});
        return;
    }
    if (--hw->pending_ == 0) hw->finishRebuild();
}

// Merges the raw lists into devices. Sorting by server index gives the same devices the same order
// every time, which publish relies on when it compares lists. For example, sink `out` and a source
// `mic` whose master is `out.monitor` become one device with uid `out`, sink `out` and source
// `mic`.
void PulseAudioHardware::finishRebuild() {
    auto bySinkIndex = [](const SinkEntry& a, const SinkEntry& b) { return a.index < b.index; };
    std::sort(sinks_.begin(), sinks_.end(), bySinkIndex);
    std::sort(sources_.begin(), sources_.end(), [](const SourceEntry& a, const SourceEntry& b) { return a.index < b.index; });

    Snapshot next;
    next.defaultSink = serverDefaultSink_;
    next.defaultSource = serverDefaultSource_;
    std::map<std::string, std::size_t> bySink;  // sink name -> device position
    for (const SinkEntry& s : sinks_) {
        Device d;
        d.uid = s.name;
        d.name = s.description;
        d.sink = s.name;
        d.outputChannels = s.channels;
        d.sinkRate = s.rate;
        d.dataSource = s.dataSource;
        // A position and not a pointer, since adding devices may move the earlier ones in memory.
        bySink[s.name] = next.devices.size();
        next.devices.push_back(std::move(d));
    }
    std::map<std::string, std::string> monitorOf;  // monitor source name -> sink name
    for (const SourceEntry& s : sources_) {
        if (!s.isMonitor) continue;
        const std::string suffix = ".monitor";
        // The name must be longer than the suffix, so that a sink name is left: `x.monitor` has 9
        // characters, 8 of them suffix, and gives `x`.
        if (s.name.size() > suffix.size() && s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            monitorOf[s.name] = s.name.substr(0, s.name.size() - suffix.size());
    }
    for (const SourceEntry& s : sources_) {
        if (s.isMonitor) continue;
        // The other side of a duplex node, or the source that remaps a sink's monitor.
        std::optional<std::size_t> joined;
        if (auto it = bySink.find(s.name); it != bySink.end()) joined = it->second;
        if (!joined && !s.masterDevice.empty()) {
            if (auto m = monitorOf.find(s.masterDevice); m != monitorOf.end())
                if (auto it = bySink.find(m->second); it != bySink.end()) joined = it->second;
        }
        // The first source to match, the one with the lowest index, takes the sink's input side. A
        // later match becomes a device of its own.
        if (joined && next.devices[*joined].source.empty()) {
            Device& d = next.devices[*joined];
            d.source = s.name;
            d.inputChannels = s.channels;
            d.sourceRate = s.rate;
            continue;
        }
        Device d;
        d.uid = s.name;
        d.name = s.description;
        d.source = s.name;
        d.inputChannels = s.channels;
        d.sourceRate = s.rate;
        next.devices.push_back(std::move(d));
    }
    // The program's own numbers: kept while the uid exists, never reused.
    std::map<std::string, AudioObjectID> ids;
    for (Device& d : next.devices) {
        auto it = ids_.find(d.uid);
        d.id = it != ids_.end() ? it->second : nextID_++;
        ids[d.uid] = d.id;
    }
    // Uids not in this listing are forgotten here, so a device that was unplugged and comes back
    // gets a new number.
    ids_ = std::move(ids);

    rebuilding_ = false;
    completed_ = started_;
    publish(std::move(next));
    // Wakes waiters after publishing, so what they read next is the new snapshot.
    conn_->signal();
    if (again_) {
        again_ = false;
        startRebuild();
    }
}

// Notifications go out after snapshotLock_ is released, since that mutex can't be locked twice by
// a listener that reads the list. They cover a moved default output and a changed set of device
// numbers; a new description, rate or default input just replaces the snapshot.
void PulseAudioHardware::publish(Snapshot next) {
    std::vector<AudioObjectID> before, after;
    bool defaultOutputMoved;
    {
        std::lock_guard g(snapshotLock_);
        for (const Device& d : snapshot_.devices) before.push_back(d.id);
        for (const Device& d : next.devices) after.push_back(d.id);
        defaultOutputMoved = snapshot_.defaultSink != next.defaultSink;
        snapshot_ = std::move(next);
    }
    if (defaultOutputMoved) notifyDefaultOutputChanged();
    if (before == after) return;
    const std::set<AudioObjectID> now(after.begin(), after.end());
    for (AudioObjectID id : before)
        if (!now.count(id)) notifyIsAliveChanged(id);
    notifyDeviceListChanged();
}

// Does nothing on the loop thread, which would be waiting for replies it has to deliver itself. If
// the time runs out, readers get the snapshot as it stands.
void PulseAudioHardware::refreshNow() {
    if (!conn_ || conn_->inLoopThread()) return;
    PulseConnection::Lock lock(*conn_);
    if (!conn_->isReady()) return;
    std::uint64_t target;
    if (rebuilding_) {
        // The running rebuild may have asked the server before the change the caller cares about,
        // so the next one is awaited. With started_ at 4, the target is 5, reached when the repeat
        // run finishes.
        again_ = true;
        target = started_ + 1;
    } else {
        startRebuild();
        target = started_;
    }
    conn_->waitUntil([&] { return completed_ >= target; }, PulseConnection::kTimeout);
}

std::vector<AudioObjectID> PulseAudioHardware::deviceIDs() {
    std::lock_guard g(snapshotLock_);
    std::vector<AudioObjectID> ids;
    for (const Device& d : snapshot_.devices) ids.push_back(d.id);
    return ids;
}

// Returns a copy, which stays valid when a rebuild replaces the snapshot.
std::optional<PulseAudioHardware::Device> PulseAudioHardware::device(AudioObjectID id) {
    std::lock_guard g(snapshotLock_);
    for (const Device& d : snapshot_.devices)
        if (d.id == id) return d;
    return std::nullopt;
}

bool PulseAudioHardware::deviceExists(AudioObjectID id) { return device(id).has_value(); }

std::optional<QString> PulseAudioHardware::uid(AudioObjectID id) {
    auto d = device(id);
    if (!d) return std::nullopt;
    return QString::fromStdString(d->uid);
}

std::optional<QString> PulseAudioHardware::name(AudioObjectID id) {
    auto d = device(id);
    if (!d) return std::nullopt;
    return d->name;
}

// A side the device lacks has 0 channels; an unknown device or the global scope gives no value.
std::optional<std::uint32_t> PulseAudioHardware::channelCount(AudioObjectID id, Scope scope) {
    auto d = device(id);
    if (!d) return std::nullopt;
    if (scope == Scope::input) return d->inputChannels;
    if (scope == Scope::output) return d->outputChannels;
    return std::nullopt;
}

std::optional<DataSource> PulseAudioHardware::dataSource(AudioObjectID id) {
    auto d = device(id);
    if (!d || d->sink.empty()) return std::nullopt;
    return d->dataSource;
}

std::optional<double> PulseAudioHardware::nominalSampleRate(AudioObjectID id) {
    auto d = device(id);
    if (!d) return std::nullopt;
    // A device with both sides reports its output rate: 48000 for a sink at 48000 joined to a
    // source at 44100.
    return d->sink.empty() ? d->sourceRate : d->sinkRate;
}

// Numbers from 1 to nextID_ - 1 have been given out. With nextID_ at 4, number 3 answers true or
// false and number 4 gives no value.
std::optional<bool> PulseAudioHardware::isAlive(AudioObjectID id) {
    // A device that left the list is gone; its number answers "not alive" from then on.
    if (id == 0 || id >= nextID_) return std::nullopt;
    return deviceExists(id);
}

// No value means the server isn't connected; 0 means it is, but its default matches no device, as
// with a monitor source. May block for as long as refreshNow waits.
std::optional<AudioObjectID> PulseAudioHardware::defaultDevice(Scope scope) {
    // Read fresh: a default another program set a moment ago must count (the engine repairs a
    // system input left on the virtual microphone from it at creation).
    refreshNow();
    std::lock_guard g(snapshotLock_);
    if (!connected_) return std::nullopt;
    const std::string& want = scope == Scope::input ? snapshot_.defaultSource : snapshot_.defaultSink;
    if (want.empty()) return AudioObjectID{0};
    for (const Device& d : snapshot_.devices)
        if ((scope == Scope::input ? d.source : d.sink) == want) return d.id;
    return AudioObjectID{0};
}

OSStatus PulseAudioHardware::setDefaultInputDevice(AudioObjectID id) {
    auto d = device(id);
    if (!d || d->source.empty()) return PA_ERR_NOENTITY;
    // The loop thread can't wait for a callback that it must run itself.
    if (conn_->inLoopThread()) return PA_ERR_BADSTATE;
    PulseConnection::Lock lock(*conn_);
    if (!conn_->isReady()) return conn_->lastError();
    const int error = conn_->runWithSuccess<pa_context>([&](pa_context_success_cb_t cb, void* userdata) {
        return pa_context_set_default_source(conn_->context(), d->source.c_str(), cb, userdata);
    });
    if (error) return error;
    // PulseAudio reports the new default at once; pipewire-pulse only once its session
    // manager has taken the choice up, a moment later. Until then a fresh read would give
    // the former default back, so the call waits for the server's change event.
    conn_->waitUntil([&] { return serverDefaultSource_ == d->source; }, kDefaultSettle);
    {
        // The server has accepted the choice, so the snapshot takes it even when the wait ran out.
        // The next rebuild writes whatever the server reports.
        std::lock_guard g(snapshotLock_);
        snapshot_.defaultSource = d->source;
    }
    return 0;
}

}  // namespace hal
