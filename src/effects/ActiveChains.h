#pragma once

#include <memory>
#include <mutex>

class VoiceChain;

// The engine's two slots of running chains (live and playback) that the modulator
// modulates. One lock guards both slots and is held only to copy or set them; it is
// released before any chain is touched.
class ActiveChains {
public:
    void setLive(std::shared_ptr<VoiceChain> chain);
    void setPlay(std::shared_ptr<VoiceChain> chain);
    std::shared_ptr<VoiceChain> live() const;
    std::shared_ptr<VoiceChain> play() const;

    // Modulates the live chain, then the playback chain, at t seconds.
    void modulate(double t);

private:
    mutable std::mutex lock_;
    std::shared_ptr<VoiceChain> live_;
    std::shared_ptr<VoiceChain> play_;
};
