#pragma once

#include "platform/hal/PulseConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>

// Another client of the sound server that loads a null sink of its own and unloads it again
// (by its module index, nothing else), over and over: the device churn a Bluetooth headset,
// a USB device or another program's sink makes, only faster. For tests and benchmarks.
class SinkChurn {
public:
    explicit SinkChurn(std::chrono::milliseconds period = std::chrono::milliseconds(30))
        : period_(period), conn_(std::nullopt, "churn") {
        connected_ = conn_.connect(hal::PulseConnection::kTimeout) == 0;
        if (connected_) thread_ = std::thread([this] { run(); });
    }
    ~SinkChurn() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    SinkChurn(const SinkChurn&) = delete;
    SinkChurn& operator=(const SinkChurn&) = delete;

    bool connected() const { return connected_; }
    // Sinks loaded and unloaded again so far.
    int cycles() const { return cycles_.load(); }

private:
    void run() {
        const std::string args = "sink_name=mivo_churn_" + std::to_string(getpid()) +
                                 " sink_properties=device.description=Churn";
        while (!quit_) {
            const std::uint32_t module = load(args);
            std::this_thread::sleep_for(period_ / 2);
            if (module != PA_INVALID_INDEX) unload(module);
            std::this_thread::sleep_for(period_ / 2);
            if (module != PA_INVALID_INDEX) ++cycles_;
        }
    }
    std::uint32_t load(const std::string& args) {
        struct Result {
            hal::PulseConnection* conn;
            std::uint32_t index = PA_INVALID_INDEX;
        } result{&conn_};
        hal::PulseConnection::Lock lock(conn_);
        pa_operation* op = pa_context_load_module(
            conn_.context(), "module-null-sink", args.c_str(),
            [](pa_context*, std::uint32_t index, void* r) {
                static_cast<Result*>(r)->index = index;
                static_cast<Result*>(r)->conn->signal();
            },
            &result);
        conn_.wait(op, hal::PulseConnection::kTimeout);
        return result.index;
    }
    void unload(std::uint32_t module) {
        hal::PulseConnection::Lock lock(conn_);
        conn_.runWithSuccess<pa_context>([&](pa_context_success_cb_t cb, void* userdata) {
            return pa_context_unload_module(conn_.context(), module, cb, userdata);
        });
    }

    std::chrono::milliseconds period_;
    hal::PulseConnection conn_;
    bool connected_ = false;
    std::atomic<bool> quit_{false};
    std::atomic<int> cycles_{0};
    std::thread thread_;
};
