#include "ClipPlayer.h"

#include "devices/DeviceOutput.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/hal/AudioHardware.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

// One open file: its samples decoded into memory as two channels at the file's rate, and
// the stream that plays them. Made on the main thread; the stream thread only reads the
// samples, advances the position and raises `finished` once the file and a short tail of
// silence (so the last samples leave the server's buffer) have been played. A preview whose
// stream the server ended, or whose device went away, has ended too: no callback would ever
// come to say so.
class ClipPlayer::Preview {
public:
    // Throws when the file cannot be read or the stream cannot be made or started.
    explicit Preview(const QString& path) {
        AudioFile file(path);
        const AudioFormat format = file.processingFormat();
        rate_ = format.sampleRate();
        const std::uint32_t channels = format.channelCount();
        const std::int64_t length = std::max<std::int64_t>(0, file.length());
        left_.reserve(std::size_t(length));
        right_.reserve(std::size_t(length));
        PcmBuffer block(format, 8192);
        for (;;) {
            file.read(block);
            const std::uint32_t n = block.frameLength();
            if (n == 0) break;
            const float* l = block.channel(0);
            const float* r = block.channel(channels > 1 ? 1 : 0);
            left_.insert(left_.end(), l, l + n);
            right_.insert(right_.end(), r, r + n);
        }
        tailFrames_ = std::int64_t(rate_ * 0.15);

        hardware_ = hal::AudioHardware::shared();
        const auto device = hardware_->defaultDevice(hal::Scope::output);
        if (!device || *device == 0) throw std::runtime_error("no output device");
        output_ = std::make_unique<DeviceOutput>(
            *device, AudioFormat::standard(rate_, 2),
            [this](std::uint32_t frames, IOBufferList* list) { return render(frames, list); });
        if (output_->unit->start() != 0) throw std::runtime_error("the output did not start");
        // Listeners run on the main thread, as the player does; one removed is never called.
        // Added last: a constructor that throws leaves none behind.
        aliveListener_ = hardware_->addIsAliveListener(*device, [this, id = *device] {
            if (hardware_->isAlive(id) != true) deviceGone_ = true;
        });
        if (aliveListener_ == 0) throw std::runtime_error("the output device went away");
    }

    ~Preview() {
        hardware_->removeListener(aliveListener_);
        output_.reset();  // the stream ends before the samples go
    }

    // The file has been played, or it never will be.
    bool ended() const {
        return finished_.load(std::memory_order_acquire) || deviceGone_ || output_->unit->streamEnded();
    }

private:
    std::int32_t render(std::uint32_t frames, IOBufferList* list) {
        const std::int64_t total = std::int64_t(left_.size());
        const std::int64_t at = position_;
        const std::int64_t n = std::clamp<std::int64_t>(total - at, 0, frames);
        for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
            AudioBuffer& buffer = (*list)[b];
            float* out = buffer.data;
            if (!out) continue;
            const std::uint32_t ch = std::max<std::uint32_t>(1, buffer.numberChannels);
            const std::vector<float>& src = (b % 2 == 0) ? left_ : right_;
            if (ch == 1) {
                if (n > 0) std::memcpy(out, src.data() + at, std::size_t(n) * sizeof(float));
                std::fill(out + n, out + frames, 0.0f);
            } else {  // one interleaved buffer
                for (std::uint32_t f = 0; f < frames; ++f)
                    for (std::uint32_t c = 0; c < ch; ++c)
                        out[f * ch + c] = f < n ? (c % 2 == 0 ? left_ : right_)[std::size_t(at + f)] : 0.0f;
            }
        }
        position_ = at + frames;
        if (position_ >= total + tailFrames_) finished_.store(true, std::memory_order_release);
        return 0;
    }

    double rate_ = 48000;
    std::vector<float> left_, right_;
    std::int64_t position_ = 0;  // stream thread only
    std::int64_t tailFrames_ = 0;
    std::atomic<bool> finished_{false};
    std::shared_ptr<hal::AudioHardware> hardware_;
    hal::ListenerID aliveListener_ = 0;
    bool deviceGone_ = false;  // main thread
    std::unique_ptr<DeviceOutput> output_;
};

ClipPlayer::ClipPlayer(QObject* parent) : QObject(parent) {
    finishTimer_.setInterval(kFinishPollMs);
    connect(&finishTimer_, &QTimer::timeout, this, &ClipPlayer::checkFinished);
}

ClipPlayer::~ClipPlayer() { player_.reset(); }

void ClipPlayer::play(const QString& path) {
    // 1. Any running preview ends.
    stop();
    // 2. Open the file and its stream; a failure plays nothing and reports nothing.
    std::unique_ptr<Preview> preview;
    try {
        preview = std::make_unique<Preview>(path);
    } catch (const std::exception&) {
        return;
    }
    // 3. Keep it as the one player, then publish what plays.
    player_ = std::move(preview);
    finishTimer_.start();
    setPlaying(path);
}

void ClipPlayer::stop() {
    finishTimer_.stop();
    player_.reset();
    setPlaying(std::nullopt);
}

void ClipPlayer::toggle(const QString& path) {
    if (playing_ == path) stop();
    else play(path);
}

void ClipPlayer::checkFinished() {
    // Only the preview that is current now can end itself here.
    if (player_ && player_->ended()) stop();
}

void ClipPlayer::setPlaying(std::optional<QString> path) {
    playing_ = std::move(path);
    emit playingChanged();
}
