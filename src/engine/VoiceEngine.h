#pragma once

#include "cloning/CloneLatency.h"
#include "cloning/CloneTarget.h"
#include "cloning/LiveFlags.h"
#include "cloning/SampleCollector.h"
#include "cloning/SampleQueue.h"
#include "cloning/StreamResampler.h"
#include "LevelMonitor.h"
#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/hal/AudioHardware.h"
#include "voices/Voice.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class ActiveChains;
class DeviceOutput;
class MicCapture;
class MicPermission;
class Modulator;
class RecordingSink;
class RenderEngine;
class UserDefaults;
class VoiceChain;
class VoiceCloner;

// The one engine object: the live path from the microphone through the current voice to the
// chosen output or the virtual microphone, the clip recorder, player and exporter, the level
// meter, and the cloned-voice modes. Lives on the main thread; every operation and every
// change of its published state happens there.
//
// Its operations are kept by concern: state, settings and creation (VoiceEngine.cpp), live
// routing and the system input (VoiceEngineRouting.cpp), the live path (VoiceEngineLive.cpp),
// clips (VoiceEngineClips.cpp) and cloned voices (VoiceEngineClone.cpp).
class VoiceEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLive READ isLive NOTIFY isLiveChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(bool isExporting READ isExporting NOTIFY isExportingChanged)
    Q_PROPERTY(std::optional<QString> exportNotShown READ exportNotShown NOTIFY exportNotShownChanged)
    Q_PROPERTY(std::optional<QString> clipURL READ clipURL NOTIFY clipURLChanged)
    Q_PROPERTY(double clipDuration READ clipDuration NOTIFY clipDurationChanged)
    Q_PROPERTY(LevelMonitor* meter READ meter CONSTANT)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool micDenied READ micDenied WRITE setMicDenied NOTIFY micDeniedChanged)
    Q_PROPERTY(float detectedPitch READ detectedPitch NOTIFY detectedPitchChanged)
    Q_PROPERTY(std::optional<CloneTarget> clone READ clone NOTIFY cloneChanged)
    Q_PROPERTY(bool isConverting READ isConverting NOTIFY isConvertingChanged)
    Q_PROPERTY(bool isStreamStarting READ isStreamStarting NOTIFY isStreamStartingChanged)
    Q_PROPERTY(CloneLatency cloneLatency READ cloneLatency WRITE setCloneLatency NOTIFY cloneLatencyChanged)
    Q_PROPERTY(bool callMode READ callMode WRITE setCallMode NOTIFY callModeChanged)
    Q_PROPERTY(bool hearMyself READ hearMyself WRITE setHearMyself NOTIFY hearMyselfChanged)
    Q_PROPERTY(bool bypass READ bypass WRITE setBypass NOTIFY bypassChanged)
    Q_PROPERTY(std::optional<QString> inputUID READ inputUID WRITE setInputUID NOTIFY inputUIDChanged)
    Q_PROPERTY(std::optional<QString> outputUID READ outputUID WRITE setOutputUID NOTIFY outputUIDChanged)

public:
    // Settings keys.
    static inline const QString kCallModeKey = QStringLiteral("callMode");
    static inline const QString kHearMyselfKey = QStringLiteral("hearMyself");
    static inline const QString kInputUIDKey = QStringLiteral("inputDeviceUID");
    static inline const QString kOutputUIDKey = QStringLiteral("outputDeviceUID");
    static inline const QString kCloneLatencyKey = QStringLiteral("cloneLatency");
    static inline const QString kMicBeforeCallModeKey = QStringLiteral("micBeforeCallMode");

    // Fixed values of the live path.
    static constexpr std::uint32_t kLiveMaximumFrames = 4096;
    static constexpr std::uint32_t kRawTapFrames = 1024;
    static constexpr double kMonitorCushion = 0.03;
    static constexpr int kRetryDelayMs = 400;
    static constexpr int kStartAttempts = 3;
    static constexpr int kPitchTimerMs = 250;
    // After a sound-server outage, how long a restore of the system input waits for the
    // microphone from before call mode to come back before it takes the first real one.
    static constexpr int kRestoreGraceMs = 5000;
    // Live and Record without a sound server.
    static inline const QString kNoSoundServerMessage =
        QStringLiteral("The sound server isn't running or doesn't answer.");

    // Fixed values of the cloned-voice live path.
    static constexpr double kModelInputRate = 16000;
    static constexpr double kModelOutputRate = 24000;
    static constexpr double kCloneQueueSeconds = 30;
    static constexpr double kCloneCushion = 0.08;
    static constexpr double kBypassCushion = 0.02;
    static constexpr int kSendPeriodMs = 40;
    static constexpr double kLeastSampleSeconds = 5.0;
    // What the output queue may hold beyond its cushion and the block just written.
    static constexpr double kCloneQueueMargin = 0.04;

    // The devices of one live path and whether it was made for call mode.
    struct LiveRouting {
        std::optional<std::uint32_t> mic;
        std::optional<std::uint32_t> output;  // the virtual microphone in call mode
        std::optional<std::uint32_t> monitor;  // call mode with hear-myself only
        bool isCall = false;
        bool operator==(const LiveRouting& other) const = default;
    };

    // Reads the stored settings, starts the modulator, puts the system input back when an
    // earlier run left it on the virtual microphone, and watches for the application's end.
    // Uses the standard settings, the shared hardware layer and the shared permission.
    explicit VoiceEngine(QObject* parent = nullptr);
    ~VoiceEngine() override;

    // Level 0 to 1 of a buffer's first channel over its frame length (other channels do not
    // count): RMS floored at 1e-6, then linear in decibels from -50 dBFS (0) to 0 dBFS (1).
    // An empty buffer gives 0. No state; callable on any thread, allocates nothing.
    static float rms(const PcmBuffer& buffer);
    // The same for one channel of samples; no data (null) gives 0.
    static float rms(const float* samples, std::size_t frameLength);

    // The pitch display rule: the new published pitch for a detected `detected` Hz while
    // `current` is shown (whole hertz, halves away from zero; moves by at least 1 Hz, or
    // when exactly one of the two is 0).
    static float nextDetectedPitch(float current, float detected);

    // Published state.
    bool isLive() const { return isLive_; }
    bool isRecording() const { return isRecording_; }
    bool isPlaying() const { return isPlaying_; }
    bool isExporting() const { return isExporting_; }
    // The file the last export wrote, while no file manager could be opened to show it: the
    // window says where it is instead. Cleared when another export starts or the clip changes.
    std::optional<QString> exportNotShown() const { return exportNotShown_; }
    std::optional<QString> clipURL() const { return clipURL_; }
    double clipDuration() const { return clipDuration_; }
    LevelMonitor* meter() const { return meter_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<QString> message);
    bool micDenied() const { return micDenied_; }
    void setMicDenied(bool denied);
    float detectedPitch() const { return detectedPitch_; }
    std::optional<CloneTarget> clone() const { return clone_; }
    bool isConverting() const { return isConverting_; }
    bool isStreamStarting() const { return isStreamStarting_; }

    // Settings: each assignment, also of the current value, is stored and takes effect.
    CloneLatency cloneLatency() const { return cloneLatency_; }
    void setCloneLatency(CloneLatency latency);  // cloned voices
    bool callMode() const { return callMode_; }
    void setCallMode(bool on);
    bool hearMyself() const { return hearMyself_; }
    void setHearMyself(bool on);
    std::optional<QString> inputUID() const { return inputUID_; }
    void setInputUID(std::optional<QString> uid);
    std::optional<QString> outputUID() const { return outputUID_; }
    void setOutputUID(std::optional<QString> uid);
    // Natural voice: never stored; changes the running chains' voice without a restart.
    bool bypass() const { return bypass_; }
    void setBypass(bool on);

    // The voice chosen in the editor (not published, not stored).
    const Voice& voice() const { return voice_; }
    // Makes `voice` the engine's voice; drops a cloned voice (restarting what runs).
    void setVoice(const Voice& voice);

    // The cloning service, held weakly; set by the main window. Templates so that only the
    // callers, which know the service's type, need its declaration.
    template <class C = VoiceCloner>
    void setCloner(C* cloner) { cloner_ = cloner; }
    template <class C = VoiceCloner>
    C* cloner() const { return cloner_.data(); }

    // Talk Live.
    void toggleLive();

    // Clips.
    void toggleRecording();
    void loadClip(const QString& url);
    void openClip();
    void startPlayback();
    void stopPlayback();
    void exportClip(const QString& name);

    // Cloned voices: the selected cloned voice's target, or none.
    void setClone(const std::optional<CloneTarget>& target);
    // Seconds of audio in the target's sample files (unreadable files add nothing).
    static double sampleSeconds(const CloneTarget& target);

    // The running live path (for the views' status and for tests).
    bool liveRuns() const;
    bool isStartingLive() const { return isStartingLive_; }
    RenderEngine* liveOutEngine() const { return liveOutEngine_.get(); }
    std::shared_ptr<VoiceChain> liveChain() const { return liveChain_; }
    std::optional<AudioFormat> liveRecordingFormat() const { return liveRecordingFormat_; }
    bool liveIsCall() const { return liveIsCall_; }
    std::size_t brokenEngineCount() const { return brokenEngines_.size(); }

signals:
    void isLiveChanged();
    void isRecordingChanged();
    void isPlayingChanged();
    void isExportingChanged();
    void exportNotShownChanged();
    void clipURLChanged();
    void clipDurationChanged();
    void errorMessageChanged();
    void micDeniedChanged();
    void detectedPitchChanged();
    void cloneChanged();
    void isConvertingChanged();
    void isStreamStartingChanged();
    void cloneLatencyChanged();
    void callModeChanged();
    void hearMyselfChanged();
    void bypassChanged();
    void inputUIDChanged();
    void outputUIDChanged();

private:
    friend struct VoiceEngineTesting;

    struct LiveParts {
        LiveParts();
        ~LiveParts();
        LiveParts(LiveParts&&) noexcept;
        LiveParts& operator=(LiveParts&&) noexcept;
        std::unique_ptr<MicCapture> mic;
        std::unique_ptr<DeviceOutput> output;
        std::unique_ptr<DeviceOutput> monitor;
        // Stops the units made so far: microphone, output, monitor.
        void stop();
    };
    struct DeviceWatcher {
        std::uint32_t device = 0;
        std::shared_ptr<hal::AudioHardware> hardware;  // the layer the listener was added to
        hal::ListenerID listener = 0;
    };
    struct CloneConverters {
        StreamResampler toModel;
        StreamResampler fromModel;
        std::shared_ptr<SampleCollector> collector;
    };
    // One request to the worker to start streaming, for the path of `queue`. `stopped`: the
    // stream was stopped while the worker was still starting it.
    struct StreamStart {
        std::shared_ptr<SampleQueue> queue;
        bool stopped = false;
    };

    // Published assignments (each emits its signal).
    void setIsLive(bool on);
    void setIsRecording(bool on);
    void setIsPlaying(bool on);
    void setIsExporting(bool on);
    void setExportNotShown(std::optional<QString> path);
    void setClipURL(std::optional<QString> url);
    void setClipDuration(double seconds);
    void setDetectedPitch(float hz);
    void setCloneValue(std::optional<CloneTarget> target);
    void setIsConverting(bool on);
    void setIsStreamStarting(bool on);

    // State and creation.
    void readSettings();
    void startModulator();
    void applyVoiceToChains();
    void pitchTick();
    void withMicPermission(std::function<void()> action);
    static void installDeviceOutputOnce();

    // Live routing and the system input.
    LiveRouting liveRouting() const;  // throws VoiceEngineError
    // The routing a live path starts on, with a microphone and an output; otherwise nothing,
    // once `fail` has been told why.
    std::optional<LiveRouting> startRouting(const std::function<void(const QString&)>& fail) const;
    std::optional<std::uint32_t> physicalMic() const;
    std::optional<std::uint32_t> realSystemMic() const;
    bool isCableSystemMic() const;
    void useVirtualCableAsSystemMic();
    void restoreSystemMic();
    // A restore that could not be done yet (the sound server was away, or setting the input
    // failed) is tried again on every change of the device list until it is done.
    enum class PendingRestore { none, leftOver, owed };
    void awaitRestore(PendingRestore kind);
    void stopAwaitingRestore();

    // The live path.
    void updateLiveEngine();
    void restartForDeviceChange();
    void startLiveEngine(int attempt);
    void retryLiveStart(int attempt);
    void failLiveStart(const QString& message);
    void tearDownLiveEngine();
    void watchDevices(const std::vector<std::uint32_t>& devices);
    void unwatchDevices();
    void deviceAliveChanged(std::uint32_t device);
    void resetMeterUnlessPlaying();

    // Clips.
    void beginRecording();
    void finishRecording();
    void openRecordingFileIfNeeded();
    void play(const QString& url, const Voice& voice);
    // Renders on a background thread, reports on the main thread, then runs `then` there.
    // When the engine ends first, the render is stopped and waited for: it leaves no file
    // behind and `then` runs on the render's thread.
    void render(const QString& source, const QString& destination, const Voice& voice,
                std::function<void()> then = {});
    void stopExport();

    // Cloned voices.
    void startCloneLive();
    void startCloneStreamIfNeeded();
    void stopCloneStream();
    // Asks the cloning service to stop streaming, when it exists; a pending start is
    // forgotten (its answer then stops its own stream).
    void stopClonerStream();
    static QCoro::Task<void> runStreamStart(QPointer<VoiceEngine> self, QPointer<VoiceCloner> cloner,
                                            CloneTarget target, QString profile,
                                            std::shared_ptr<StreamStart> start);
    void streamStartDone(const std::shared_ptr<StreamStart>& start, VoiceCloner* cloner,
                         std::optional<std::uint64_t> token, const QString& error, const QString& voiceName);
    void sendCollected(const std::shared_ptr<SampleQueue>& queue);
    void receiveStreamAudio(const std::shared_ptr<SampleQueue>& queue, const std::vector<float>& block);
    void cloneStreamEnded(const QString& message);

    // Fields, in the order of the engine's table.
    bool isLive_ = false;
    bool isRecording_ = false;
    bool isPlaying_ = false;
    bool isExporting_ = false;
    std::optional<QString> exportNotShown_;
    std::optional<QString> clipURL_;
    double clipDuration_ = 0;
    LevelMonitor* meter_;
    std::optional<QString> errorMessage_;
    bool micDenied_ = false;
    float detectedPitch_ = 0;
    Voice voice_;
    std::optional<CloneTarget> clone_;
    QPointer<VoiceCloner> cloner_;
    bool isConverting_ = false;
    bool isStreamStarting_ = false;
    CloneLatency cloneLatency_ = CloneLatency::balanced;
    std::unique_ptr<QTimer> streamTimer_;
    std::shared_ptr<StreamStart> streamStart_;  // the pending start, while isStreamStarting
    QMetaObject::Connection streamEndedConnection_;
    QMetaObject::Connection clonerGoneConnection_;
    std::optional<CloneConverters> cloneConverters_;
    std::shared_ptr<SampleQueue> cloneQueue_;
    std::optional<QString> convertedTemp_;
    const std::shared_ptr<LiveFlags> liveFlags_;
    std::optional<AudioFormat> liveRecordingFormat_;
    bool liveIsCall_ = false;
    LiveParts live_;
    std::vector<DeviceWatcher> deviceWatchers_;
    std::shared_ptr<RenderEngine> liveOutEngine_;
    bool switchedDefaultInput_ = false;
    PendingRestore pendingRestore_ = PendingRestore::none;
    DeviceWatcher restoreWatcher_;
    std::unique_ptr<QTimer> restoreGrace_;  // runs while a retry waits for the stored microphone
    bool restoreGraceOver_ = false;
    std::uint64_t watchedServerLosses_ = 0;  // the server's loss count when the path started
    std::shared_ptr<VoiceChain> liveChain_;
    std::shared_ptr<RenderEngine> playEngine_;
    std::shared_ptr<VoiceChain> playChain_;
    const std::shared_ptr<ActiveChains> active_;
    const std::shared_ptr<RecordingSink> sink_;
    std::optional<QString> recordingURL_;
    std::unique_ptr<Modulator> modulator_;
    const std::chrono::steady_clock::time_point clockStart_;
    std::optional<std::uint64_t> playObserver_;
    bool isStartingLive_ = false;
    std::vector<std::shared_ptr<RenderEngine>> brokenEngines_;
    bool callMode_ = false;
    bool hearMyself_ = true;
    bool bypass_ = false;
    std::optional<QString> inputUID_;
    std::optional<QString> outputUID_;

    // Services this engine was made with.
    UserDefaults& defaults_;
    std::shared_ptr<MicPermission> permission_;
    QTimer pitchTimer_;

    // The export's render and the flag that stops it.
    std::thread exportThread_;
    std::shared_ptr<std::atomic<bool>> exportStop_;
};
