/*
 * Runs a client main loop on its own thread, keeps one context on it, and turns the asynchronous
 * replies into waits with a time limit. Callers take the lock, start an operation and sleep in
 * waitUntil(); callbacks on the loop thread store their result and signal, and the waiter checks
 * its condition again. A context serves for one connection attempt, so resetContext() replaces it
 * before another.
 */
#include "PulseConnection.h"

#include <memory>
#include <stdexcept>

#include <unistd.h>

namespace hal {

PulseConnection::PulseConnection(std::optional<std::string> server, const char* threadName)
    : server_(std::move(server)) {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw std::runtime_error("The sound server's client couldn't be started.");
    pa_threaded_mainloop_set_name(mainloop_, threadName);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        // The destructor doesn't run for a constructor that throws, so the loop is freed here.
        pa_threaded_mainloop_free(mainloop_);
        throw std::runtime_error("The sound server's client thread couldn't be started.");
    }
    Lock lock(*this);
    resetContext();
}

PulseConnection::~PulseConnection() {
    pa_threaded_mainloop_lock(mainloop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    // The loop thread needs the lock to leave its loop, and stopping joins it, so the lock must be
    // released first. For the same reason this object can't be destroyed from its own loop thread.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::resetContext() {
    if (context_) {
        // Removed before the disconnect, which would otherwise report the old context's end to the
        // hook as a new failure.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "MivoAudio");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.mivoaudio.MivoAudio");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "MivoAudio", props);
    pa_proplist_free(props);
    // Without a context every call answers "not connected" (isReady() is false).
    if (context_) pa_context_set_state_callback(context_, &PulseConnection::onState, this);
}

void PulseConnection::onState(pa_context* c, void* self) {
    auto* conn = static_cast<PulseConnection*>(self);
    // A change from a context that has been replaced says nothing about the present one.
    if (c != conn->context_) return;
    conn->signal();
    if (conn->stateHook_) conn->stateHook_(pa_context_get_state(c));
}

int PulseConnection::connect(std::chrono::milliseconds timeout) {
    Lock lock(*this);
    // The context made by the constructor serves the first call; one that has already been through
    // an attempt is replaced.
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED) resetContext();
    if (!context_) return PA_ERR_INTERNAL;
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return lastError();
    const bool ready = waitUntil([this] { return isReady(); }, timeout);
    if (ready) return 0;
    const int error = lastError();
    // Give up on a server that does not answer in time.
    pa_context_disconnect(context_);
    return error;
}

bool PulseConnection::isReady() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseConnection::lastError() const {
    const int e = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
    // Callers take 0 for success, so a failure without an error number is reported as a timeout. A
    // server that stays silent for the full 3 s is such a case.
    return e != 0 ? e : PA_ERR_TIMEOUT;
}

namespace {
// Lives on the stack of waitUntil(), which frees the timer before it returns, so the callback
// can't reach it afterwards.
struct Deadline {
    PulseConnection* conn;
    bool expired = false;
};
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* d = static_cast<Deadline*>(userdata);
    d->expired = true;
    d->conn->signal();
}
}  // namespace

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    // The loop thread can't sleep until it has itself run the callbacks it waits for.
    if (inLoopThread()) return false;
    Deadline deadline{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &tv, &onDeadline, &deadline);
    bool result = false;
    for (;;) {
        // A wake-up may come from any signal on this connection, so the condition is checked each
        // time, and before the deadline: a result that arrives together with the expiry still
        // counts.
        if (done()) {
            result = true;
            break;
        }
        const pa_context_state_t s = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
        if (deadline.expired || !PA_CONTEXT_IS_GOOD(s)) break;
        pa_threaded_mainloop_wait(mainloop_);
    }
    api->time_free(timer);
    return result;
}

pid_t PulseConnection::loopThreadID() {
    if (inLoopThread()) return 0;
    Lock lock(*this);
    if (loopThread_ != 0) return loopThread_;
    // Stays on this stack while the loop thread fills it in, which is why the wait below lasts
    // until `done` is set and has no time limit.
    struct Ask {
        PulseConnection* conn;
        pid_t id = 0;
        bool done = false;
    } ask{this};
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(mainloop_),
        [](pa_mainloop_api*, void* a) {
            auto* q = static_cast<Ask*>(a);
            q->id = gettid();
            q->done = true;
            q->conn->signal();
        },
        &ask);
    // Not waitUntil(): this must work whatever state the context is in.
    while (!ask.done) pa_threaded_mainloop_wait(mainloop_);
    loopThread_ = ask.id;
    return loopThread_;
}

bool PulseConnection::wait(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* m) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0); },
        mainloop_);
    const bool done = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // Cancelling keeps the operation's callback from running later. Callers pass pointers to
    // results on their own stacks, which are gone once they return.
    if (!done) pa_operation_cancel(op);
    // An operation also stops running when it is cancelled, for instance by a lost connection, so
    // only the done state counts as completed.
    const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return completed;
}

}  // namespace hal
