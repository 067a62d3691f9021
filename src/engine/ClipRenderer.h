#pragma once

#include "platform/audio/RenderEngine.h"
#include "platform/core/LocalizedError.h"
#include "voices/Voice.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// Renders a clip offline through a voice into an AAC (.m4a) file: the clip followed by a tail
// of 0.8 s for the effects to ring out, in blocks of at most 256 frames, each block modulated
// at its position in the clip and written right after it is rendered (memory does not grow
// with the clip). Runs on the calling thread (an export's background thread) with a rendering
// engine and chain of its own.
//
// The file is rendered into a temporary file beside the destination and moved into place only
// when the whole render succeeded: a failed export leaves the destination as it was and no
// partial file behind. A render that is stopped (`stop` set, checked before every block)
// ends with cancelledError() and leaves nothing behind either.
class ClipRenderer {
public:
    static constexpr std::uint32_t kBlockFrames = 256;
    static constexpr double kTailSeconds = 0.8;
    static constexpr int kEncoderQuality = 96;
    // Renders of one position that may report "insufficient data" or "cannot render now"
    // before the export gives up with rendererError().
    static constexpr int kMaxRetries = 200;

    // Throws the file's, the audio graph's (AudioEngineException: run it through guardedAudio)
    // or the renderer's error.
    static void render(const QString& source, const QString& destination, const Voice& voice,
                       const std::atomic<bool>* stop = nullptr);

    // Domain "MivoAudio", code 1: "The audio renderer reported an error."
    static PlatformError rendererError();
    // Domain "MivoAudio", code 2: "The export was stopped."
    static PlatformError cancelledError();

    // The block loop, apart from the rendering engine: while `sampleTime()` is below `total`,
    // modulate at the position in seconds, render min(256, total - sampleTime) frames and
    // append them on success; "insufficient data" and "cannot render now" render the same
    // position again, at most kMaxRetries times in a row (with a short pause from the second
    // retry on); the error status throws rendererError().
    struct Steps {
        std::function<std::int64_t()> sampleTime;
        std::function<void(double seconds)> modulate;
        std::function<ManualRenderingStatus(std::uint32_t frames)> render;
        std::function<void()> append;
        std::function<bool()> stopped;  // optional: true ends the loop with cancelledError()
    };
    static void renderBlocks(const Steps& steps, std::int64_t total, double sampleRate);

    // The temporary file an export to `destination` is rendered into: hidden, in the same
    // folder, unique.
    static QString temporaryPath(const QString& destination);
};
