/*
 * Runs one record or playback stream on a connection of its own and turns the server's requests
 * into the unit's callbacks. The setters store choices and are refused once a stream exists;
 * initialize builds a corked stream from them, start uncorks it, stop corks it and uninitialize
 * frees it. For input, onRead exposes each captured piece through pending_ and the callback
 * fetches it with render. For output, onWrite lets the callback fill scratch_ channel by channel
 * and interleaves the result into the server's buffer. Both run on the connection's loop thread,
 * and other threads lock the main loop before they work on the stream.
 */
#include "PulseIOUnit.h"

#include "PulseAudioHardware.h"
#include "platform/core/CallbackGuard.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace hal {

namespace {

std::uint64_t steadyNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The channel limit is the smaller of what a buffer list holds and what the server takes, because
// each channel needs its own entry in scratchList_. A rate that is not a number fails the
// comparisons as well.
bool validClientFormat(const StreamFormat& f) {
    return f.sampleRate > 0 && f.sampleRate <= PA_RATE_MAX && f.channelCount >= 1 &&
           f.channelCount <= std::min<std::uint32_t>(IOBufferList::kMaxBuffers, PA_CHANNELS_MAX);
}

// The sample format of one sink or source.
struct FormatQuery {
    PulseConnection* conn;
    StreamFormat format{};
    bool found = false;

    // Serves sinks and sources alike, since both carry a sample_spec. The closing call has no
    // entry to read and just wakes the waiter, so found stays false when the name is unknown.
    template <class Info>
    static void onInfo(pa_context*, const Info* i, int eol, void* p) {
        auto* q = static_cast<FormatQuery*>(p);
        if (i && eol == 0) {
            q->format = {static_cast<double>(i->sample_spec.rate), i->sample_spec.channels};
            q->found = true;
        }
        q->conn->signal();
    }
};

}  // namespace

OSStatus PulseIOComponent::newInstance(std::unique_ptr<IOUnit>& out) {
    // The hardware object has to be owned by a shared pointer. The unit is given a share, so the
    // hardware stays alive as long as a unit uses it.
    auto hw = hardware_.weak_from_this().lock();
    if (!hw) return PA_ERR_INTERNAL;
    std::unique_ptr<PulseIOUnit> unit;
    // Creating the connection throws when its main loop can't be made; callers of this interface
    // expect a status instead.
    try {
        unit = std::make_unique<PulseIOUnit>(std::move(hw));
    } catch (const std::exception&) {
        return PA_ERR_INTERNAL;
    }
    // On failure the unit is destroyed on return and `out` keeps what it had.
    if (OSStatus s = unit->open()) return s;
    out = std::move(unit);
    return 0;
}

// The separate connection gives the stream a thread apart from the one that lists devices, so a
// rebuild never holds up audio callbacks. hardware_ has to be initialised before conn_, which
// reads the server address from it.
PulseIOUnit::PulseIOUnit(std::shared_ptr<PulseAudioHardware> hardware)
    : hardware_(std::move(hardware)), conn_(std::make_unique<PulseConnection>(hardware_->server(), "mivo-stream")) {}

// The stream is corked and freed while its connection still exists; the connection goes last.
PulseIOUnit::~PulseIOUnit() {
    stop();
    uninitialize();
    conn_.reset();
}

OSStatus PulseIOUnit::open() { return conn_->connect(PulseConnection::kTimeout); }

// Two pairs are accepted: the input scope of element 1 and the output scope of element 0.
OSStatus PulseIOUnit::setEnableIO(Scope scope, std::uint32_t element, bool enabled) {
    if (stream_) return status::invalidPropertyValue;
    if (scope == Scope::input && element == 1) {
        inputEnabled_ = enabled;
        return 0;
    }
    if (scope == Scope::output && element == 0) {
        outputEnabled_ = enabled;
        return 0;
    }
    return status::invalidElement;
}

// Copies the server names of both sides. The stream is later connected by name, so a change in the
// hardware's list doesn't alter this choice; an empty name marks a side the device lacks.
OSStatus PulseIOUnit::setCurrentDevice(AudioObjectID device) {
    if (stream_) return status::invalidPropertyValue;
    auto d = hardware_->device(device);
    if (!d) return PA_ERR_NOENTITY;
    device_ = device;
    sinkName_ = d->sink;
    sourceName_ = d->source;
    return 0;
}

// Asks the server itself rather than the hardware's snapshot, and blocks until it answers or the
// time limit passes.
OSStatus PulseIOUnit::queryDeviceFormat(bool input, StreamFormat& out) {
    out = {};
    const std::string& name = input ? sourceName_ : sinkName_;
    if (device_ == 0) return PA_ERR_NOENTITY;
    if (name.empty()) return 0;  // the device has no such side: no channels, no rate
    PulseConnection::Lock lock(*conn_);
    if (!conn_->isReady()) return conn_->lastError();
    FormatQuery q{conn_.get()};
    pa_operation* op = input ? pa_context_get_source_info_by_name(conn_->context(), name.c_str(),
                                                                  &FormatQuery::onInfo<pa_source_info>, &q)
                             : pa_context_get_sink_info_by_name(conn_->context(), name.c_str(),
                                                                &FormatQuery::onInfo<pa_sink_info>, &q);
    if (!op) return conn_->lastError();
    if (!conn_->wait(op, PulseConnection::kTimeout)) return conn_->lastError();
    // The query ended without an entry: the name is no longer known to the server.
    if (!q.found) return PA_ERR_NOENTITY;
    out = q.format;
    return 0;
}

// The program's side reports the device's format until one is set. With a microphone at 44100 Hz
// and one channel and nothing set, both scopes of element 1 answer 44100 and 1.
OSStatus PulseIOUnit::streamFormat(Scope scope, std::uint32_t element, StreamFormat& out) {
    if (element == 1 && scope == Scope::input) return queryDeviceFormat(true, out);
    if (element == 0 && scope == Scope::output) return queryDeviceFormat(false, out);
    if (element == 1 && scope == Scope::output) {
        if (!inputClientFormat_) return queryDeviceFormat(true, out);
        out = *inputClientFormat_;
        return 0;
    }
    if (element == 0 && scope == Scope::input) {
        if (!outputClientFormat_) return queryDeviceFormat(false, out);
        out = *outputClientFormat_;
        return 0;
    }
    return status::invalidElement;
}

OSStatus PulseIOUnit::setStreamFormat(Scope scope, std::uint32_t element, const StreamFormat& format) {
    if (stream_) return status::invalidPropertyValue;
    const bool inputSide = element == 1 && scope == Scope::output;
    const bool outputSide = element == 0 && scope == Scope::input;
    // Elements 0 and 1 exist, but their device side can't be set, hence the different status for
    // elements above 1.
    if (!inputSide && !outputSide) return element > 1 ? status::invalidElement : status::invalidProperty;
    // The format needn't match the device's, as the server converts between the two.
    if (!validClientFormat(format)) return status::formatNotSupported;
    (inputSide ? inputClientFormat_ : outputClientFormat_) = format;
    return 0;
}

OSStatus PulseIOUnit::setMaximumFramesPerSlice(std::uint32_t frames) {
    if (stream_) return status::invalidPropertyValue;
    // Zero would make slices of no frames, and the loop in onRead would never advance.
    if (frames == 0) return status::invalidPropertyValue;
    maxFrames_ = frames;
    return 0;
}

// A null callback is accepted here and refused by start.
OSStatus PulseIOUnit::setInputCallback(IOCallback callback, void* context) {
    if (stream_) return status::invalidPropertyValue;
    inputCallback_ = callback;
    inputContext_ = context;
    return 0;
}

OSStatus PulseIOUnit::setRenderCallback(IOCallback callback, void* context) {
    if (stream_) return status::invalidPropertyValue;
    renderCallback_ = callback;
    renderContext_ = context;
    return 0;
}

// While initialize is still waiting, stream_ is null, so a failed setup isn't recorded as an ended
// stream; the signal wakes that wait, which checks the state itself.
void PulseIOUnit::onStreamState(pa_stream* s, void* self) {
    auto* unit = static_cast<PulseIOUnit*>(self);
    // Our own disconnect clears this callback first, so a stream that stops being good once it
    // was ready was ended by the server.
    if (s == unit->stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        unit->ended_.store(true, std::memory_order_release);
    unit->conn_->signal();
}

OSStatus PulseIOUnit::initialize() {
    if (stream_) return 0;
    if (inputEnabled_ == outputEnabled_) return status::invalidProperty;  // one direction per unit
    const bool input = inputEnabled_;
    const std::string& target = input ? sourceName_ : sinkName_;
    if (device_ == 0 || target.empty()) return PA_ERR_NOENTITY;
    StreamFormat format;
    if (const auto& client = input ? inputClientFormat_ : outputClientFormat_) {
        format = *client;
    } else if (OSStatus s = queryDeviceFormat(input, format)) {
        return s;
    }
    if (!validClientFormat(format)) return status::formatNotSupported;
    // active_ and the scratch buffers are written while there is no stream, so no callback can be
    // reading them.
    active_ = format;
    // Allocated here so that the callbacks don't have to. Each channel has maxFrames_ samples in a
    // row: with 512 frames and 2 channels there are 1024 samples, and channel 1 starts at 512.
    scratch_.assign(static_cast<std::size_t>(maxFrames_) * format.channelCount, 0.0f);
    scratchList_.numberBuffers = format.channelCount;
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        scratchList_.buffers[c].numberChannels = 1;
        scratchList_.buffers[c].dataByteSize = maxFrames_ * sizeof(float);
        scratchList_.buffers[c].data = scratch_.data() + static_cast<std::size_t>(c) * maxFrames_;
    }

    PulseConnection::Lock lock(*conn_);
    if (!conn_->isReady()) return conn_->lastError();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                        static_cast<std::uint8_t>(format.channelCount)};
    pa_channel_map map;
    // This variant also gives a map for channel counts that have no standard layout, by adding
    // auxiliary positions.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // No media role: a "phone" role would make some servers cork or duck the user's other streams.
    pa_stream* s = pa_stream_new(conn_->context(), input ? "MivoAudio microphone" : "MivoAudio output", &spec, &map);
    if (!s) return conn_->lastError();

    // Length of one fragment in bytes. A span of 10 ms at 48000 Hz in stereo, for instance, would
    // be 480 frames of 8 bytes, 3840 in all.
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(kFragmentSeconds * PA_USEC_PER_SEC), &spec));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Record streams use fragsize; playback streams use tlength, minreq and prebuf. The target of
    // two fragments leaves one queued while the next is being requested. Fields set to -1 are left
    // to the server.
    attr.fragsize = fragment;
    attr.tlength = 2 * fragment;
    attr.minreq = fragment;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    // Starting corked holds the audio back until start. A stream that may not move stays on the
    // chosen device, and ends when that device goes away.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
    // Set before connecting, so that no state change is missed by the wait below.
    pa_stream_set_state_callback(s, &PulseIOUnit::onStreamState, this);
    int rc;
    if (input) {
        pa_stream_set_read_callback(
            s, [](pa_stream*, std::size_t n, void* self) { static_cast<PulseIOUnit*>(self)->onRead(n); }, this);
        pa_stream_set_overflow_callback(
            s, [](pa_stream*, void* self) { static_cast<PulseIOUnit*>(self)->xruns_.fetch_add(1); }, this);
        rc = pa_stream_connect_record(s, target.c_str(), &attr, flags);
    } else {
        pa_stream_set_write_callback(
            s, [](pa_stream*, std::size_t n, void* self) { static_cast<PulseIOUnit*>(self)->onWrite(n); }, this);
        pa_stream_set_underflow_callback(
            s, [](pa_stream*, void* self) { static_cast<PulseIOUnit*>(self)->xruns_.fetch_add(1); }, this);
        rc = pa_stream_connect_playback(s, target.c_str(), &attr, flags, nullptr, nullptr);
    }
    // The wait also ends on a failed stream, so the state is checked again for ready afterwards.
    const bool ready = rc == 0 && conn_->waitUntil(
                                      [s] {
                                          const auto st = pa_stream_get_state(s);
                                          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                                      },
                                      PulseConnection::kTimeout) &&
                       pa_stream_get_state(s) == PA_STREAM_READY;
    if (!ready) {
        // Read before the cleanup, whose calls may change the context's error.
        const int error = conn_->lastError();
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        return error;
    }
    // Published last: until now onRead found no stream and onWrite saw running_ as false, so early
    // requests did nothing.
    stream_ = s;
    // Sample time counts from here and carries on through a stop and a new start.
    sampleTime_ = 0;
    return 0;
}

OSStatus PulseIOUnit::uninitialize() {
    if (!stream_) return 0;
    PulseConnection::Lock lock(*conn_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    // A first write still queued by cork checks this and running_ before it touches the stream.
    stream_ = nullptr;
    running_ = false;
    return 0;
}

// Waits for the server to confirm, so it can't be called from the loop thread. running_ changes
// after success, which means render callbacks may still come while a stop is being confirmed.
OSStatus PulseIOUnit::cork(bool corked) {
    PulseConnection::Lock lock(*conn_);
    if (!stream_) return status::uninitialized;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return PA_ERR_BADSTATE;
    const int error = conn_->runWithSuccess<pa_stream>([&](pa_stream_success_cb_t cb, void* userdata) {
        return pa_stream_cork(stream_, corked ? 1 : 0, cb, userdata);
    });
    if (error) return error;
    running_ = !corked;
    // Write requests that arrived before running_ was set were ignored by onWrite and may not be
    // repeated, so the first fill has to be prompted here.
    if (running_ && !isInput()) {
        // Render callbacks start only now, on the stream thread, for the room the server asked for.
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(conn_->mainloop()),
            [](pa_mainloop_api*, void* self) {
                auto* unit = static_cast<PulseIOUnit*>(self);
                // Checked again because the unit may have been stopped or uninitialised between
                // queuing and running.
                if (unit->stream_ && unit->running_) unit->onWrite(pa_stream_writable_size(unit->stream_));
            },
            this);
    }
    return 0;
}

OSStatus PulseIOUnit::start() {
    if (!stream_) return status::uninitialized;
    if (isInput() ? inputCallback_ == nullptr : renderCallback_ == nullptr) return status::invalidProperty;
    // Has to come before cork, as the thread id is asked for with the main loop unlocked. A
    // request that yields nothing doesn't prevent starting and is tried again at the next start.
    if (!realtime_) realtime_ = RealtimeScheduling::makeRealtime(conn_->loopThreadID());
    return cork(false);
}

// Stopping twice is harmless. The state is looked at first because cork would answer a stream that
// has ended with an error.
OSStatus PulseIOUnit::stop() {
    if (!stream_ || !running_) return 0;
    {
        PulseConnection::Lock lock(*conn_);
        // A stream the server ended (its device went away) is stopped already.
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            running_ = false;
            return 0;
        }
    }
    return cork(true);
}

// The byte count is ignored; the loop empties whatever is readable, piece by piece.
void PulseIOUnit::onRead(std::size_t) {
    const std::size_t frameBytes = sizeof(float) * active_.channelCount;
    while (stream_ && pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means the buffer is empty and there is nothing to drop. A gap has a size but
        // no data, and must be dropped like any other piece.
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
        // Handed on in slices of at most the maximum frame count; a gap in the stream
        // (no data) comes through as silence.
        for (std::uint32_t done = 0; done < frames;) {
            // With a maximum of 512, a piece of 1000 frames is handed on as 512 and then 488.
            const std::uint32_t n = std::min(frames - done, maxFrames_);
            // Points straight into the server's memory, which stays valid until pa_stream_drop
            // below, so nothing is copied before render.
            pending_ = data ? static_cast<const float*>(data) + static_cast<std::size_t>(done) * active_.channelCount
                            : nullptr;
            pendingFrames_ = n;
            std::uint32_t flags = 0;
            const TimeStamp ts{sampleTime_, steadyNanos()};
            if (inputCallback_)
                CallbackGuard::run([&] { return inputCallback_(inputContext_, &flags, &ts, 1, n, nullptr); }, OSStatus(-1));
            // Advances even when the callback failed, so that sample time keeps step with the
            // stream.
            sampleTime_ += n;
            done += n;
        }
        // Withdrawn before the memory is released. From here until the next slice, render refuses
        // any request for frames.
        pending_ = nullptr;
        pendingFrames_ = 0;
        pa_stream_drop(stream_);
    }
}

// Copies from the slice onRead is offering, so it belongs inside the input callback. It doesn't
// advance pending_: a second call in the same callback starts again at the slice's first frame.
OSStatus PulseIOUnit::render(std::uint32_t*, const TimeStamp*, std::uint32_t bus, std::uint32_t frames,
                             IOBufferList* ioData) {
    if (!isInput() || bus != 1) return status::invalidElement;
    if (!ioData || frames > pendingFrames_) return status::invalidParameter;
    const std::uint32_t ch = active_.channelCount;
    // One buffer holding all channels has the stream's own interleaved layout and is copied whole.
    // Mono takes this path too.
    if (ioData->numberBuffers == 1 && ioData->buffers[0].numberChannels == ch) {
        IOBuffer& b = ioData->buffers[0];
        if (!b.data || b.dataByteSize < frames * ch * sizeof(float)) return status::invalidParameter;
        if (pending_)
            std::memcpy(b.data, pending_, static_cast<std::size_t>(frames) * ch * sizeof(float));
        else
            std::memset(b.data, 0, static_cast<std::size_t>(frames) * ch * sizeof(float));
        return 0;
    }
    if (ioData->numberBuffers != ch) return status::formatNotSupported;
    for (std::uint32_t c = 0; c < ch; ++c) {
        IOBuffer& b = ioData->buffers[c];
        if (!b.data || b.dataByteSize < frames * sizeof(float)) return status::invalidParameter;
        auto* out = static_cast<float*>(b.data);
        // Picks one channel out of the interleaved samples: in stereo, frame 3 of channel 1 is
        // sample 3 * 2 + 1 = 7.
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = pending_ ? pending_[static_cast<std::size_t>(i) * ch + c] : 0.0f;
    }
    return 0;
}

void PulseIOUnit::onWrite(std::size_t requested) {
    const std::uint32_t ch = active_.channelCount;
    const std::size_t frameBytes = sizeof(float) * ch;
    // The largest size value is how pa_stream_writable_size reports an error.
    if (!running_ || requested == static_cast<std::size_t>(-1)) return;
    while (stream_ && requested >= frameBytes) {
        void* data = nullptr;
        // Passed in as the wish and returned as the size granted, which may be smaller or larger;
        // hence the minimum taken below. Whole frames are used: 4100 bytes in stereo give 512
        // frames, and the 4 bytes left over end the loop.
        std::size_t bytes = requested;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) break;
        const auto frames = static_cast<std::uint32_t>(std::min({bytes, requested}) / frameBytes);
        const std::uint32_t n = std::min(frames, maxFrames_);
        if (n == 0) {
            // A write that was begun must be either completed or cancelled.
            pa_stream_cancel_write(stream_);
            break;
        }
        // Set again for each slice, because n varies and the callback may have changed the sizes.
        for (std::uint32_t c = 0; c < ch; ++c) scratchList_.buffers[c].dataByteSize = n * sizeof(float);
        std::uint32_t flags = 0;
        const TimeStamp ts{sampleTime_, steadyNanos()};
        const OSStatus s =
            renderCallback_ ? CallbackGuard::run([&] { return renderCallback_(renderContext_, &flags, &ts, 0, n, &scratchList_); },
                                                 OSStatus(-1))
                            : -1;
        auto* out = static_cast<float*>(data);
        // A failed or absent callback gives silence, which keeps the server supplied.
        if (s != 0) {
            std::memset(out, 0, static_cast<std::size_t>(n) * frameBytes);
        } else {
            for (std::uint32_t c = 0; c < ch; ++c) {
                // Read from scratch_ itself and not through scratchList_, so the callback must
                // fill the buffers it was given and not swap their pointers. It must also fill all
                // n frames before answering 0, since scratch_ still holds the previous slice.
                const float* in = scratch_.data() + static_cast<std::size_t>(c) * maxFrames_;
                for (std::uint32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i) * ch + c] = in[i];
            }
        }
        if (pa_stream_write(stream_, data, static_cast<std::size_t>(n) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            xruns_.fetch_add(1, std::memory_order_relaxed);  // the stream broke: nothing more goes out now
            break;
        }
        // Counted once the server has taken the frames.
        sampleTime_ += n;
        requested -= static_cast<std::size_t>(n) * frameBytes;
    }
}

}  // namespace hal
