/*
 * Finds out whether recording is allowed by trying to open a record stream on the sound server and
 * looking at the error it gives. Each status query makes its own connection and blocks its caller
 * while the server answers. An access request is the same query, with its answer handed to the
 * callback before the call returns.
 */
#include "SoundServerMicPermission.h"

#include "PulseConnection.h"

#include <chrono>

namespace {

// Passed once to the connect and once to the stream wait, so a slow server can hold the caller for
// about 3 s.
constexpr std::chrono::milliseconds kTimeout{1500};

// Opens a corked record stream on the default source and waits for the server's answer.
// True unless the server refused with an access error.
bool serverAllowsRecording(const std::optional<std::string>& server) {
    hal::PulseConnection conn(server, "mivo-permission");
    const int connected = conn.connect(kTimeout);
    if (connected == PA_ERR_ACCESS) return false;
    if (connected != 0) return true;

    // Declared after conn, so the lock is released before the connection is destroyed.
    hal::PulseConnection::Lock hold(conn);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_stream* stream = pa_stream_new(conn.context(), "permission check", &spec, nullptr);
    if (!stream) return pa_context_errno(conn.context()) != PA_ERR_ACCESS;
    bool allowed = true;
    if (pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) == 0) {
        auto settled = [&] {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        };
        // The callback only wakes the wait, and settled reads the state itself. A stream that
        // hasn't settled by the timeout leaves allowed true.
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* c) { static_cast<hal::PulseConnection*>(c)->signal(); }, &conn);
        conn.waitUntil(settled, kTimeout);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED)
            allowed = pa_context_errno(conn.context()) != PA_ERR_ACCESS;
        // Cleared first, so the state change caused by the disconnect no longer signals conn.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
    } else {
        allowed = pa_context_errno(conn.context()) != PA_ERR_ACCESS;
    }
    pa_stream_unref(stream);
    return allowed;
}

}  // namespace

MicPermission::Status SoundServerMicPermission::authorizationStatus() {
    return serverAllowsRecording(server_) ? Status::authorized : Status::denied;
}

void SoundServerMicPermission::requestAccess(std::function<void(bool granted)> answer) {
    answer(authorizationStatus() == Status::authorized);
}
