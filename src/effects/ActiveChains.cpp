/*
 * Swaps and copies shared pointers under one mutex, while releasing or modulating a chain happens
 * after unlocking. A slow chain therefore can't hold up threads that use the slots.
 */
#include "ActiveChains.h"

#include "VoiceChain.h"

void ActiveChains::setLive(std::shared_ptr<VoiceChain> chain) {
    std::shared_ptr<VoiceChain> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(live_, std::move(chain));
    }
    // `previous` is released here, outside the lock.
}

void ActiveChains::setPlay(std::shared_ptr<VoiceChain> chain) {
    std::shared_ptr<VoiceChain> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(play_, std::move(chain));
    }
}

std::shared_ptr<VoiceChain> ActiveChains::live() const {
    std::lock_guard guard(lock_);
    return live_;
}

std::shared_ptr<VoiceChain> ActiveChains::play() const {
    std::lock_guard guard(lock_);
    return play_;
}

void ActiveChains::modulate(double t) {
    std::shared_ptr<VoiceChain> live, play;
    {
        std::lock_guard guard(lock_);
        live = live_;
        play = play_;
    }
    // The local copies keep both chains alive here, so a chain replaced meanwhile may still be
    // modulated once more.
    if (live) live->modulate(t);
    if (play) play->modulate(t);
}
