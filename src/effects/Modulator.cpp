#include "Modulator.h"

#include "ActiveChains.h"

#include <pthread.h>

#include <string>

Modulator::Modulator(std::shared_ptr<ActiveChains> chains, Clock::time_point created)
    : chains_(std::move(chains)), created_(created) {
    thread_ = std::thread([this] { run(); });
}

Modulator::~Modulator() {
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Modulator::run() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), std::string(label).substr(0, 15).c_str());
    Clock::time_point next = Clock::now();
    std::unique_lock guard(mutex_);
    while (!stop_) {
        guard.unlock();
        const double t = std::chrono::duration<double>(Clock::now() - created_).count();
        if (chains_) chains_->modulate(t);
        ticks_.fetch_add(1, std::memory_order_relaxed);
        next += interval;
        // A late tick is not made up for: the next one comes one interval after now.
        const Clock::time_point now = Clock::now();
        if (next < now) next = now + interval;
        guard.lock();
        wake_.wait_until(guard, next, [this] { return stop_; });
    }
}
