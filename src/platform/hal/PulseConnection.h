#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hal {

// One connection to the sound server with a thread of its own: the threaded main loop that
// runs every callback of the connection and its streams, and the context. Blocking helpers
// wait with a time limit, so a server that hangs or goes away never blocks the caller.
class PulseConnection {
public:
    // `server`: the server address, or none for the client default (PULSE_SERVER and the
    // client configuration). The server is never autospawned. Throws std::runtime_error when
    // the client's main loop can't be made.
    PulseConnection(std::optional<std::string> server, const char* threadName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects and waits until the context is ready; 0 or the server's error number.
    // With the main loop locked or not, but never from the connection's own thread.
    int connect(std::chrono::milliseconds timeout);

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    bool isReady() const;  // main loop locked
    int lastError() const;  // main loop locked; the context's error number, never 0
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }
    // The kernel id of the main loop's thread (asked of the thread once); 0 when it can't
    // be had. Not from the loop thread, and with the main loop unlocked.
    pid_t loopThreadID();

    // Called (main loop thread) whenever the context's state changes.
    void setStateHook(std::function<void(pa_context_state_t)> hook) { stateHook_ = std::move(hook); }

    // Main loop locked: waits until `done()` holds, the context fails, or the time is up.
    // Returns whether `done()` holds.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Main loop locked: waits for an operation (and unrefs it). True when it completed.
    bool wait(pa_operation* op, std::chrono::milliseconds timeout);
    void signal() { pa_threaded_mainloop_signal(mainloop_, 0); }
    // Main loop locked: runs an operation that reports success or failure, started by
    // `start(callback, userdata)`; 0 or the server's error number.
    template <class Object, class Start>
    int runWithSuccess(Start&& start) {
        struct Result {
            PulseConnection* conn;
            int success = -1;
        } result{this};
        auto* callback = +[](Object*, int success, void* r) {
            auto* res = static_cast<Result*>(r);
            res->success = success;
            res->conn->signal();
        };
        pa_operation* op = start(callback, &result);
        if (!op) return lastError();
        if (!wait(op, kTimeout) || result.success <= 0) return lastError();
        return 0;
    }

    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : c_(c) { pa_threaded_mainloop_lock(c_.mainloop_); }
        ~Lock() { pa_threaded_mainloop_unlock(c_.mainloop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const PulseConnection& c_;
    };

    // Creates a fresh context (after a failure); main loop locked.
    void resetContext();

    static constexpr std::chrono::milliseconds kTimeout{3000};

private:
    static void onState(pa_context* c, void* self);

    std::optional<std::string> server_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void(pa_context_state_t)> stateHook_;
    pid_t loopThread_ = 0;
};

}  // namespace hal
