#pragma once

#include "CloneModel.h"
#include "CloneTarget.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QProcess;

// The one cloning service. It sets up the speech-model worker's environment once (the lab
// folder with its Python environment), starts the worker on first need, and talks to it one
// JSON object per line: requests on the worker's standard input, replies, progress and live
// audio on its standard output, free progress text on its standard error.
//
// Everything here runs on the main thread: the pipes are read by the event loop, each line
// handled in order, so the last line before the worker ends is always known. Requests wait
// under their own number; every waiter is tagged with the worker it was sent to, so a worker
// that ends fails exactly its own waiters, also when a newer worker has started meanwhile.
// Requests wait without a time-out while their worker runs; destroying the service fails
// every request still waiting before it goes, so no caller is left suspended.
class VoiceCloner : public QObject {
    Q_OBJECT
    Q_PROPERTY(VoiceCloner::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(QList<VoiceCloner::Take> takes READ takes NOTIFY takesChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage
                   NOTIFY errorMessageChanged)

public:
    enum class State { notInstalled, installing, ready, working };
    Q_ENUM(State)

    // One generated clip, kept in memory for the whole run.
    struct Take {
        QUuid id;
        QString url;  // absolute path of the generated WAV file
        QString text;
        QString voiceName;
        CloneModel model = CloneModel::fast;
        double duration = 0;  // seconds of speech
        int samplesUsed = 1;
        std::optional<bool> verified;  // false: the end of the speech may be cut off

        bool operator==(const Take& o) const {
            return id == o.id && url == o.url && text == o.text && voiceName == o.voiceName &&
                   model == o.model && duration == o.duration && samplesUsed == o.samplesUsed &&
                   verified == o.verified;
        }
        bool operator!=(const Take& o) const { return !(*this == o); }
    };

    explicit VoiceCloner(QObject* parent = nullptr);
    ~VoiceCloner() override;

    // Folders, worked out from the program's support folder at each use.
    static QString supportDirectory();  // ~/.local/share/MivoAudio
    static QString labDirectory();      // supportDirectory()/voice-lab
    static QString outputDirectory();   // supportDirectory()/Clones
    // The lab environment's interpreter: labDirectory()/.venv/bin/python.
    static QString interpreterPath();

    State state() const { return state_; }
    QString status() const { return status_; }
    void setStatus(const QString& status);
    QList<Take> takes() const { return takes_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }
    // The cloned-voice page sets and clears the message too.
    void setErrorMessage(const std::optional<QString>& message);

    // Starts the one-time set-up when the service is not installed; returns at once. A missing
    // tool is reported in errorMessage; the set-up's lines become status.
    void install();

    // Speaks `text` in the voice of `samples` (file location, transcript) and keeps the result
    // as the newest take. Only while ready; failures end in errorMessage.
    QCoro::Task<void> generate(QString text, QString voiceName, QList<CloneTarget::Sample> samples,
                               CloneModel model, int seed);
    // The worker's transcript of an audio file, trimmed; none on any failure or empty text.
    QCoro::Task<std::optional<QString>> transcribe(QString file);
    // Gets the worker ready for a cloned voice; never reports a failure.
    QCoro::Task<void> prepare(CloneTarget target);
    // Converts a whole clip into the voice; returns the converted WAV file, which the caller
    // deletes. Throws VoiceEngineError.
    QCoro::Task<QString> convert(QString clip, CloneTarget target, bool live);
    // Starts live conversion with a latency profile ("fastest", "balanced", "clearest"); set
    // onStreamAudio first. Throws VoiceEngineError. Returns the stream's token: each start
    // makes a new stream, and the worker's audio reaches onStreamAudio only once the newest
    // start has been answered, so audio of an earlier stream never plays.
    QCoro::Task<std::uint64_t> startStream(CloneTarget target, QString profile);
    // Sends 16 kHz mono samples to a running stream; returns at once. Audio is dropped while
    // the worker is not reading (about half a second is already waiting).
    void stream(std::span<const float> samples);
    // Clears onStreamAudio and ends the worker's stream.
    void stopStream();
    // The same for the stream of `token` only: nothing happens when a newer stream has been
    // started since, so a late answer to an old start never ends the new stream.
    void stopStream(std::uint64_t token);
    // The token of the newest stream start (0 before the first).
    std::uint64_t streamToken() const { return streamToken_; }

    // Receives the worker's live audio (24 kHz mono) on the main thread.
    std::function<void(const std::vector<float>&)> onStreamAudio;

    // Tests point the tool search path and the worker script elsewhere.
    // An empty value means no override.
    static void setSearchPathOverride(const QString& path);
    static void setWorkerScriptOverride(const QString& path);

    // Splits a byte stream into trimmed, non-empty text lines (LF, CR or CRLF end a line;
    // invalid UTF-8 becomes U+FFFD).
    class LineSplitter {
    public:
        QStringList append(const QByteArray& bytes);

    private:
        QByteArray buffer_;      // the line read so far, without its end
        bool skipping_ = false;  // inside an over-long line, dropped up to its end
    };

    // Handles one line of the worker's standard output; public so tests can drive it.
    void handleReply(const QString& line);

    // Whether a worker process is running (for the window's and the tests' information).
    bool hasWorker() const;

signals:
    void stateChanged();
    void statusChanged();
    void takesChanged();
    void errorMessageChanged();
    // The worker ended while a started stream was open; `message` says so for the user.
    void streamEnded(const QString& message);

private:
    // What a successful reply carries.
    struct Reply {
        QString url;
        double duration = 0;
        double elapsed = 0;
        int samplesUsed = 1;
        std::optional<bool> verified;
        std::optional<QString> text;
    };
    struct Waiter;
    class WaitAwaiter;

    void setState(State state);
    void setTakes(QList<Take> takes);

    // The fixed set-up script; its arguments are given as positional parameters
    // ($1 support folder, $2 lab folder, $3 clone source, $4 revision, $5 shipped lab).
    static QString setupScript();
    static QString searchPath();
    static std::optional<QString> tool(const QString& name);
    static QProcessEnvironment environment();
    static std::optional<QString> workerScript();
    static std::optional<QString> shippedLab();
    static bool interpreterIsPresent();

    // Runs the script in a shell; `completion` gets whether it succeeded and its last lines.
    void run(const QString& script, const QStringList& arguments,
             std::function<void(bool, const QStringList&)> completion);
    // A failed set-up's message: a missing network said in plain words first, then the last line.
    static QString setupFailure(const QStringList& lines, const QString& lastLine);
    static bool looksLikeNoNetwork(const QString& line);

    void handleReply(const QString& line, std::uint64_t worker);
    QCoro::Task<void> startWorkerIfNeeded();
    QCoro::Task<Reply> request(QJsonObject message);
    bool send(const QJsonObject& message);
    void workerExited(std::uint64_t worker);
    QString stoppedMessage() const;
    void failWaiter(const std::shared_ptr<Waiter>& waiter, const QString& message);
    void wake(const std::shared_ptr<Waiter>& waiter);
    void resume(std::shared_ptr<Waiter> waiter);
    void failEveryWaiter(const QString& message);
    void terminateWorker();
    static QJsonArray references(const QList<CloneTarget::Sample>& samples);

    State state_ = State::notInstalled;
    QString status_;
    QList<Take> takes_;
    std::optional<QString> errorMessage_;
    QProcess* worker_ = nullptr;
    std::uint64_t workerSerial_ = 0;  // identity of worker_; 0 when none
    std::uint64_t nextWorkerSerial_ = 1;
    std::int64_t nextRequestID = 1;
    std::map<std::int64_t, std::shared_ptr<Waiter>> pending;
    std::shared_ptr<Waiter> workerReady;
    // Woken waiters whose resumption is still queued on the event loop.
    std::vector<std::shared_ptr<Waiter>> woken_;
    bool closing_ = false;  // being destroyed: every request fails at once
    std::uint64_t streamToken_ = 0;
    std::uint64_t stoppedToken_ = 0;
    bool streamOpen_ = false;        // the newest start was answered and not stopped
    std::uint64_t streamWorker_ = 0;  // the worker the open stream runs in
};

// Covers all eight fields; the model by its stored name.
inline size_t qHash(const VoiceCloner::Take& take, size_t seed = 0) {
    return qHashMulti(seed, take.id, take.url, take.text, take.voiceName, take.model.rawValue(),
                      take.duration == 0 ? 0.0 : take.duration, take.samplesUsed,
                      take.verified ? (*take.verified ? 2 : 1) : 0);
}

Q_DECLARE_METATYPE(VoiceCloner::Take)
