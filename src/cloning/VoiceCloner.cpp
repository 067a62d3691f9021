/*
 * Drives a Python voice model as a child process and exchanges JSON messages with it, one per
 * line, over its standard streams. A request starts the worker if needed, registers a waiter under
 * a fresh id, writes its line and suspends; the output handler matches the answer by id and wakes
 * the coroutine from the event loop. Worker exit, a failed write and destruction end waiting
 * requests with an error instead. Live audio travels without ids and is filtered by stream token
 * and worker serial. No lock guards this shared state, so calls belong on the thread that owns the
 * object.
 */
#include "VoiceCloner.h"

#include "platform/core/VoiceEngineError.h"
#include "platform/core/AppPaths.h"
#include "platform/core/AppResources.h"
#include "platform/core/MainThread.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <utility>

namespace {

// The static is built on first use and returned by reference, so the setter can assign through it.
// An empty string means that no override is set.
QString& searchPathOverride() {
    static QString path;
    return path;
}

QString& workerScriptOverride() {
    static QString path;
    return path;
}

// A stream line is dropped while this much is still waiting to be written: about half a
// second of 16 kHz audio once encoded, so a worker that stops reading never makes the
// program buffer without bound.
constexpr qint64 kMaxStreamBacklog = 24'000;

// A line longer than this is no message of the worker's; it is dropped, not buffered.
constexpr qsizetype kMaxLineBytes = 32 * 1024 * 1024;

// A status or error text of the worker's is shown in a word-wrapped label: a longer one is cut
// to this many characters and ends in an ellipsis.
constexpr qsizetype kMaxMessageCharacters = 300;

// The result can be one unit longer than the limit: 400 units become 300 plus the ellipsis. If a
// surrogate pair sits at indexes 299 and 300, the cut moves to 299 units plus the ellipsis.
QString shortened(const QString& text) {
    if (text.size() <= kMaxMessageCharacters) return text;
    qsizetype n = kMaxMessageCharacters;
    if (text.at(n - 1).isHighSurrogate()) --n;  // never half a character
    return text.left(n) + QChar(0x2026);
}

// Used alone when a write fails, and as the start of the longer text that stoppedMessage builds.
const QString kStoppedUnexpectedly = QStringLiteral("The voice model stopped unexpectedly.");
const QString kClosed = QStringLiteral("Voice cloning was closed before the voice model answered.");

// Settings that name an outside lab repository instead of the one the program ships.
const QString kLabRepositoryKey = QStringLiteral("voiceLabRepository");
const QString kLabRevisionKey = QStringLiteral("voiceLabRevision");

// JSON numbers arrive as doubles, so 3.0 gives 3, while 3.5 and the string "3" give nothing. The
// bound lies just under 2^53 (about 9.007e15), below which a double holds each whole number
// exactly and the cast can't overflow.
std::optional<std::int64_t> integerValue(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// `name` among the program's resources (AppResources: the installed data folder beside the
// executable, then the source tree's resources folder of a development build).
std::optional<QString> resource(const QString& name, bool folder) {
    const std::optional<QString> path = AppResources::path(name, QString());
    if (!path) return std::nullopt;
    const QFileInfo info(*path);
    // The kind has to match as well as the name: a folder found where a file is wanted counts as
    // not found.
    if (folder ? !info.isDir() : !info.isFile()) return std::nullopt;
    return QDir::cleanPath(info.absoluteFilePath());
}

}  // namespace

// Meeting point of one suspended coroutine and the code that answers it. It is held by shared
// pointer because the awaiter, the pending map and the wake-up queue can each outlast the others.
// `reply` or `error` is filled in before `done` is set.
struct VoiceCloner::Waiter {
    std::uint64_t worker = 0;  // the worker the request went to
    bool done = false;
    std::optional<Reply> reply;
    QString error;
    // Null until the coroutine really suspends, and null again once it has been resumed.
    std::coroutine_handle<> handle;
};

// Suspends a request until its waiter is woken; resumes with the reply or throws the error.
class VoiceCloner::WaitAwaiter {
public:
    explicit WaitAwaiter(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
    // The outcome can be in before the coroutine suspends, for instance when send() fails inside
    // request(). It then goes straight on to await_resume.
    bool await_ready() const noexcept { return waiter_->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter_->handle = handle; }
    // A reply takes precedence. Without one the error text is thrown, so a failed request surfaces
    // as an exception at the caller's co_await.
    Reply await_resume() const {
        if (waiter_->reply) return *waiter_->reply;
        throw VoiceEngineError(waiter_->error);
    }

private:
    std::shared_ptr<Waiter> waiter_;
};

VoiceCloner::VoiceCloner(QObject* parent) : QObject(parent) {
    // Writing to a worker that has exited must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Only the presence of the interpreter decides this; nothing is run, so a worker that can't
    // start shows up at the first request.
    state_ = interpreterIsPresent() ? State::ready : State::notInstalled;
    if (auto* app = QCoreApplication::instance()) {
        // Stops the worker when the application quits, even if this object is destroyed later or
        // not at all.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { terminateWorker(); });
    }
}

VoiceCloner::~VoiceCloner() {
    // Every waiting request ends now, while the service is still whole: their coroutines
    // resume here and finish with an error, and may not start anything new.
    closing_ = true;
    failEveryWaiter(kClosed);
    // Waiting for the process can deliver its last output and its finished signal, so handleReply
    // and workerExited may still run here. That is why the members must be intact and why the
    // waiters are swept once more afterwards.
    terminateWorker();
    failEveryWaiter(kClosed);
}

// Waiters are gathered in a local list and the members emptied first. While closing, failWaiter
// resumes a coroutine on the spot, and that code must not meet a container that is being walked.
void VoiceCloner::failEveryWaiter(const QString& message) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    if (workerReady) waiters.push_back(std::exchange(workerReady, nullptr));
    for (auto& [id, waiter] : pending) waiters.push_back(waiter);
    pending.clear();
    for (const auto& waiter : waiters) failWaiter(waiter, message);
    // Those already woken whose resumption is queued: the queue dies with the service.
    while (!woken_.empty()) resume(woken_.front());
}

// ---- folders, tools, environment

QString VoiceCloner::supportDirectory() { return AppPaths::supportDirectory(); }
QString VoiceCloner::labDirectory() { return QDir(supportDirectory()).filePath("voice-lab"); }
QString VoiceCloner::outputDirectory() { return QDir(supportDirectory()).filePath("Clones"); }
QString VoiceCloner::interpreterPath() {
    return QDir(labDirectory()).filePath(".venv/bin/python");
}

// QFileInfo follows symbolic links, so a virtual environment whose python link points at a removed
// interpreter counts as not installed.
bool VoiceCloner::interpreterIsPresent() {
    const QFileInfo info(interpreterPath());
    return info.isFile() && info.isExecutable();
}

// Passing an empty string brings the default search path back.
void VoiceCloner::setSearchPathOverride(const QString& path) { searchPathOverride() = path; }
void VoiceCloner::setWorkerScriptOverride(const QString& path) { workerScriptOverride() = path; }

// An override replaces the whole list rather than adding to it.
QString VoiceCloner::searchPath() {
    if (!searchPathOverride().isEmpty()) return searchPathOverride();
    return QStringList{QStringLiteral("/usr/local/bin"), QDir::homePath() + "/.local/bin",
                       QStringLiteral("/usr/bin"), QStringLiteral("/bin")}
        .join(':');
}

// The first folder holding an executable file of that name wins. Only searchPath() is looked
// through, not the PATH the program inherited.
std::optional<QString> VoiceCloner::tool(const QString& name) {
    for (const QString& folder : searchPath().split(':', Qt::SkipEmptyParts)) {
        const QString path = folder + '/' + name;
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return path;
    }
    return std::nullopt;
}

// The program's own folders come before the inherited ones, so a tool that tool() found is also
// the one a child process runs: "/a" with an inherited "/b" gives "/a:/b".
QProcessEnvironment VoiceCloner::environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString inherited = env.value(QStringLiteral("PATH"));
    // An empty element would mean the current folder, so none is added without a PATH.
    env.insert(QStringLiteral("PATH"),
               inherited.isEmpty() ? searchPath() : searchPath() + ':' + inherited);
    // Python holds back output written to a pipe until a block is full. Unbuffered, the ready line
    // and the replies arrive as soon as they are printed.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    return env;
}

// An override that names no file gives nothing; it does not fall back to the shipped script.
std::optional<QString> VoiceCloner::workerScript() {
    if (!workerScriptOverride().isEmpty()) {
        if (QFileInfo(workerScriptOverride()).isFile()) return workerScriptOverride();
        return std::nullopt;
    }
    return resource(QStringLiteral("clone_worker.py"), false);
}

std::optional<QString> VoiceCloner::shippedLab() { return resource(QStringLiteral("lab"), true); }

// ---- published state

void VoiceCloner::setState(State state) {
    // The value is stored before the signal goes out, so a slot that reads it back sees the new
    // state. The signal is sent even when the value is unchanged.
    state_ = state;
    emit stateChanged();
}

void VoiceCloner::setStatus(const QString& status) {
    // Cut here, at the one place where the text is stored, so stoppedMessage and setupFailure
    // quote the shortened form too.
    status_ = shortened(status);
    emit statusChanged();
}

void VoiceCloner::setTakes(QList<Take> takes) {
    takes_ = std::move(takes);
    emit takesChanged();
}

void VoiceCloner::setErrorMessage(const std::optional<QString>& message) {
    errorMessage_ = message;
    emit errorMessageChanged();
}

// Also true while a process is still starting. Code that writes to the worker checks for Running
// instead.
bool VoiceCloner::hasWorker() const {
    return worker_ && worker_->state() != QProcess::NotRunning;
}

// ---- set-up

QString VoiceCloner::setupScript() {
    // The text never changes: folders, the clone source and the revision arrive as positional
    // parameters, so no character in them can become part of a command.
    return QStringList{
        QStringLiteral("set -e"),
        QStringLiteral("mkdir -p \"$1\""),
        QStringLiteral("if [ -n \"$5\" ]; then"),
        QStringLiteral("  mkdir -p \"$2\""),
        QStringLiteral("  cp -R \"$5/.\" \"$2/\""),
        QStringLiteral("  cd \"$2\""),
        QStringLiteral("else"),
        QStringLiteral("  if [ ! -d \"$2/.git\" ]; then git clone --quiet -- \"$3\" \"$2\"; fi"),
        QStringLiteral("  cd \"$2\""),
        QStringLiteral("  git fetch --quiet origin || true"),
        QStringLiteral("  git checkout --quiet \"$4\" --"),
        QStringLiteral("fi"),
        QStringLiteral("echo \"Installing the speech runtime (a few minutes)…\""),
        QStringLiteral("if command -v nvidia-smi >/dev/null 2>&1; then uv sync --extra cuda; "
                       "else uv sync --extra cpu; fi"),
    }
        .join('\n');
}

void VoiceCloner::install() {
    // Leaving the notInstalled state further down makes a second call during a running set-up do
    // nothing.
    if (state_ != State::notInstalled) return;

    // All missing tools are collected before anything is reported, so the user can install them in
    // one go.
    QStringList missing;
    if (!tool(QStringLiteral("git"))) missing << QStringLiteral("git");
    // uv is not a Debian package; pipx is, and installs uv from the network.
    if (!tool(QStringLiteral("uv")))
        missing << (tool(QStringLiteral("pipx"))
                        ? QStringLiteral("uv (with an internet connection: pipx install uv)")
                        : QStringLiteral("uv (apt install pipx, then, with an internet connection: pipx install uv)"));
    if (!tool(QStringLiteral("ffmpeg"))) missing << QStringLiteral("ffmpeg (apt install ffmpeg)");
    // The state has not been touched yet, so it is still notInstalled and the set-up can be tried
    // again.
    if (!missing.isEmpty()) {
        setErrorMessage(QStringLiteral("Voice cloning needs these tools installed first: ") +
                        missing.join(QStringLiteral(", ")) + '.');
        return;
    }

    setState(State::installing);
    setStatus(QStringLiteral("Downloading local-voice-cloning-lab…"));

    // The lab the program ships, unless a setting names an outside repository.
    const QString repository =
        UserDefaults::standard().string(kLabRepositoryKey).value_or(QString()).trimmed();
    QString revision =
        UserDefaults::standard().string(kLabRevisionKey).value_or(QString()).trimmed();
    // The script checks this out after a fetch, so without a set revision an outside repository
    // follows its remote's default branch. It plays no part when the shipped lab is copied.
    if (revision.isEmpty()) revision = QStringLiteral("origin/HEAD");
    QString shipped;
    // A non-empty `shipped` becomes $5 and selects the copying branch of the script. With an
    // outside repository it stays empty, which selects git instead.
    if (repository.isEmpty()) shipped = shippedLab().value_or(QString());

    if (repository.isEmpty() && shipped.isEmpty()) {
        setState(State::notInstalled);
        setErrorMessage(QStringLiteral("Installing voice cloning failed: the voice lab is "
                                       "missing from the app."));
        return;
    }

    // The shell process is not owned by the service and can outlast it, so the completion must be
    // able to tell that the service is gone.
    QPointer<VoiceCloner> self(this);
    run(setupScript(), {supportDirectory(), labDirectory(), repository, revision, shipped},
        [self](bool success, const QStringList& lines) {
            if (!self) return;
            // Exit code 0 is not enough: the interpreter must exist as well, because the ready
            // state promises that a worker can be launched from it.
            if (success && interpreterIsPresent()) {
                self->setState(State::ready);
                self->setStatus(QStringLiteral(
                    "Installed. The voice model (~3.5 GB) downloads the first time you generate."));
            } else {
                self->setState(State::notInstalled);
                // run() has passed the remaining output to setStatus before this is called, so
                // status_ holds the last line the script printed.
                self->setErrorMessage(setupFailure(lines, self->status_));
            }
        });
}

// One matching phrase is enough and case doesn't matter: "Could not resolve host" matches "could
// not resolve".
bool VoiceCloner::looksLikeNoNetwork(const QString& line) {
    // What git, uv and their HTTP and DNS layers print when no server can be reached.
    static const char* const signs[] = {
        "dns error",           "failed to lookup address", "could not resolve",  "temporary failure in name resolution",
        "name or service not known", "network is unreachable", "no route to host", "connection timed out",
        "error sending request", "failed to connect",      "couldn't connect",   "connection refused",
    };
    for (const char* sign : signs)
        if (line.contains(QLatin1String(sign), Qt::CaseInsensitive)) return true;
    return false;
}

QString VoiceCloner::setupFailure(const QStringList& lines, const QString& lastLine) {
    const QString prefix = QStringLiteral("Installing voice cloning failed: ");
    // The whole kept output is searched, since the telling line often isn't the last. With the
    // lines "dns error" and "sync failed", the message names the network and ends in "Details:
    // sync failed".
    for (const QString& line : lines)
        if (looksLikeNoNetwork(line))
            // The reason in plain words first; the tool's own words after it.
            return prefix +
                   QStringLiteral("the set-up downloads the speech runtime, which needs an internet connection, and "
                                  "no server could be reached. Connect to the internet and press Set Up Voice "
                                  "Cloning again.\n\nDetails: ") +
                   lastLine;
    return prefix + lastLine;
}

void VoiceCloner::run(const QString& script, const QStringList& arguments,
                      std::function<void(bool, const QStringList&)> completion) {
    // Not kept by the service: it lives until the shell ends, then deletes itself.
    auto* process = new QProcess();
    process->setProgram(QStringLiteral("/bin/sh"));
    // With `sh -c`, the first word after the script becomes $0. The extra "sh" fills that place,
    // so the arguments start at $1; without it each folder would shift by one.
    process->setArguments(QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} +
                          arguments);
    process->setProcessEnvironment(environment());
    // git and uv print errors on the error stream. Merged, these lines keep their place among the
    // others and reach the status and the failure text.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A command that reads its input gets end of file at once instead of waiting for an answer
    // that nobody can type.
    process->setStandardInputFile(QProcess::nullDevice());

    auto splitter = std::make_shared<LineSplitter>();
    // The last lines, so a failure can be explained by more than the very last one.
    auto kept = std::make_shared<QStringList>();
    QPointer<VoiceCloner> self(this);
    auto readLines = [self, process, splitter, kept] {
        const QStringList lines = splitter->append(process->readAllStandardOutput());
        for (const QString& line : lines) {
            kept->append(line);
            if (kept->size() > 200) kept->removeFirst();
            if (self) self->setStatus(line);
        }
    };
    // Shared between the copies of `finish` that the two connections hold, so the completion runs
    // once whichever signal comes first.
    auto finished = std::make_shared<bool>(false);
    auto finish = [process, finished, kept, completion = std::move(completion)](bool success) {
        if (*finished) return;
        *finished = true;
        // Deferred because this runs inside one of the process's own signals; deleting it here
        // would destroy the sender under its caller.
        process->deleteLater();
        completion(success, *kept);
    };
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, readLines);
    QObject::connect(process, &QProcess::finished, process,
                     [readLines, finish](int code, QProcess::ExitStatus exitStatus) {
                         // Takes in what is still unread before the completion runs, so the final
                         // lines are part of the explanation.
                         readLines();
                         finish(exitStatus == QProcess::NormalExit && code == 0);
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [finish](QProcess::ProcessError error) {
                         // A process that never started sends no finished signal, so this is its
                         // only end. Other errors, such as a crash, are followed by finished and
                         // are left to that handler.
                         if (error == QProcess::FailedToStart) finish(false);
                     });
    process->start();
}

// ---- worker process

QCoro::Task<void> VoiceCloner::startWorkerIfNeeded() {
    // Returns once a worker is there and throws if it can't start or ends before it is ready.
    // Requests call it first, and it may suspend for as long as the model takes to load.
    if (closing_) throw VoiceEngineError(kClosed);
    // This includes a worker that hasn't reported ready yet. A second caller then goes on at once,
    // and its request waits in the worker's input until it is read.
    if (hasWorker()) co_return;

    const std::optional<QString> script = workerScript();
    if (!script) throw VoiceEngineError(QStringLiteral("The clone worker script is missing from the app."));

    setStatus(QStringLiteral("Starting the voice model…"));

    auto* process = new QProcess(this);
    process->setProgram(interpreterPath());
    process->setArguments({*script});
    // Relative paths in the worker's replies refer to this folder, and handleReply resolves them
    // against it.
    process->setWorkingDirectory(labDirectory());
    process->setProcessEnvironment(environment());
    // Each process gets its own number, captured by the handlers below. Late output or a late exit
    // of an old worker can thus be told from those of its successor.
    const std::uint64_t serial = nextWorkerSerial_++;

    auto out = std::make_shared<LineSplitter>();
    auto err = std::make_shared<LineSplitter>();
    // Standard output carries the protocol. Standard error is free text, and each of its lines
    // becomes the status, so it can later serve as the "Last message" of a failure.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process, out, serial] {
        for (const QString& line : out->append(process->readAllStandardOutput()))
            handleReply(line, serial);
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process, err] {
        for (const QString& line : err->append(process->readAllStandardError())) setStatus(line);
    });
    // The waiters are failed before the process object is given up for deletion.
    connect(process, &QProcess::finished, this, [this, process, serial] {
        workerExited(serial);
        process->deleteLater();
    });

    process->start();
    // Blocks until the program has been launched or has failed to, not until the model is loaded;
    // that is the await at the end.
    if (!process->waitForStarted(-1)) {
        const QString message = process->errorString();
        const auto code = static_cast<long long>(process->error());
        // No handler may run for a process that is being given up. worker_ has not been set yet,
        // so there is nothing else to undo.
        process->disconnect(this);
        process->deleteLater();
        throw PlatformError(QStringLiteral("QProcess"), code, message);
    }

    worker_ = process;
    workerSerial_ = serial;
    // A start waiter left from an earlier worker whose end is not handled yet would never be
    // woken: it fails now, as it would at that end.
    if (workerReady) failWaiter(workerReady, stoppedMessage());
    // Registered before control returns to the event loop, where the ready line is read, so the
    // line can't arrive without a waiter to wake.
    auto waiter = std::make_shared<Waiter>();
    waiter->worker = serial;
    workerReady = waiter;
    // Resumes on the ready line, or throws if workerExited or the destructor fails the waiter
    // first.
    co_await WaitAwaiter(waiter);
}

// Asks politely first and then kills, waiting up to 2 seconds for each, so the calling thread can
// be held for about 4 seconds.
void VoiceCloner::terminateWorker() {
    if (!hasWorker()) return;
    // The finished handler may run during the wait and set worker_ to null. The local pointer
    // stays usable, because that handler's deleteLater takes effect only in the event loop.
    QProcess* process = worker_;
    process->terminate();
    if (!process->waitForFinished(2000)) {
        process->kill();
        process->waitForFinished(2000);
    }
}

// With the status "Loading" this gives "The voice model stopped unexpectedly. Last message:
// Loading". An empty status leaves only the first sentence.
QString VoiceCloner::stoppedMessage() const {
    QString message = kStoppedUnexpectedly;
    if (!status_.isEmpty()) message += QStringLiteral(" Last message: ") + status_;
    return message;
}

// Ends what belongs to this one worker. Everything is compared by serial, because a successor may
// already be running with its own waiters and stream.
void VoiceCloner::workerExited(std::uint64_t worker) {
    // Built before any waiter fails: while closing, a coroutine resumes immediately, and
    // generate() then clears status_.
    const QString message = stoppedMessage();

    if (workerReady && workerReady->worker == worker) {
        auto waiter = std::move(workerReady);
        workerReady.reset();
        failWaiter(waiter, message);
    }
    // A coroutine resumed in here while closing can't disturb the iteration, since request()
    // throws in that state before it touches the map.
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->worker == worker) {
            failWaiter(it->second, message);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    if (worker == workerSerial_) {
        worker_ = nullptr;
        workerSerial_ = 0;
    }
    // Only an open stream is announced as ended. A start still waiting for its answer learns of
    // the exit through its own waiter. The flag falls before the signal, so a slot already finds
    // the stream closed.
    if (streamOpen_ && streamWorker_ == worker) {
        streamOpen_ = false;
        emit streamEnded(message);
    }
}

// Marks the outcome as final; a second wake does nothing. The reply or error must be stored
// beforehand, as the coroutine may run before this returns.
void VoiceCloner::wake(const std::shared_ptr<Waiter>& waiter) {
    if (waiter->done) return;
    waiter->done = true;
    if (!waiter->handle) return;  // not suspended yet: it sees `done` and goes on
    // During destruction no later turn of the event loop can be counted on, so the coroutine
    // continues right here.
    if (closing_) {
        resume(waiter);
        return;
    }
    // Resumed from the event loop, never from inside the line handler that woke it.
    woken_.push_back(waiter);
    // The waiter is also kept in woken_, so the destructor can resume it if the posted call
    // doesn't run in time.
    MainThread::post(this, [this, waiter] { resume(waiter); });
}

// Taken by value on purpose: failEveryWaiter passes woken_.front(), and the erase below would
// otherwise destroy the very pointer in use.
void VoiceCloner::resume(std::shared_ptr<Waiter> waiter) {
    std::erase(woken_, waiter);
    // The handle is cleared before the resumption, so the coroutine can't be resumed twice,
    // whether by the posted call or by the destructor's sweep.
    if (auto handle = std::exchange(waiter->handle, nullptr)) handle.resume();
}

// The first outcome stands: a waiter that already has its answer keeps it, even if the worker ends
// before the coroutine resumes.
void VoiceCloner::failWaiter(const std::shared_ptr<Waiter>& waiter, const QString& message) {
    if (waiter->done) return;
    waiter->error = message;
    wake(waiter);
}

bool VoiceCloner::send(const QJsonObject& message) {
    // Compact JSON has no line breaks of its own, and those inside strings are escaped, so the
    // added newline marks the end of the message.
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    bool written = false;
    if (worker_ && worker_->state() == QProcess::Running)
        written = worker_->write(line) == line.size();
    // True means that QProcess accepted the line, not that the worker has read it. When it fails,
    // a message with an id has its waiter failed at once; stream messages carry none and are
    // simply lost.
    if (!written) {
        if (const auto id = integerValue(message.value(QStringLiteral("id")))) {
            if (auto it = pending.find(*id); it != pending.end()) {
                auto waiter = it->second;
                // Removed first, so workerExited can't find the same request again.
                pending.erase(it);
                failWaiter(waiter, kStoppedUnexpectedly);
            }
        }
    }
    return written;
}

QCoro::Task<VoiceCloner::Reply> VoiceCloner::request(QJsonObject message) {
    if (closing_) throw VoiceEngineError(kClosed);
    // Ids go on counting across worker restarts, so a late answer from an old worker can't match a
    // newer request.
    const std::int64_t id = nextRequestID++;
    auto waiter = std::make_shared<Waiter>();
    waiter->worker = workerSerial_;
    // Must precede send(), which looks the waiter up here when the write fails. The co_await below
    // then throws without suspending.
    pending[id] = waiter;
    message.insert(QStringLiteral("id"), static_cast<qint64>(id));
    send(message);
    co_return co_await WaitAwaiter(waiter);
}

// Treats the line as coming from the current worker; the process handler passes its own serial
// instead.
void VoiceCloner::handleReply(const QString& line) { handleReply(line, workerSerial_); }

// Sorts a line by the first kind that fits: stream audio, ready, status, then the answer to a
// request. Anything that fits none is ignored.
void VoiceCloner::handleReply(const QString& line, std::uint64_t worker) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &parseError);
    // Ordinary text that Python code prints to standard output ends here without effect.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return;
    const QJsonObject object = document.object();

    if (const QJsonValue audio = object.value(QStringLiteral("stream_out")); audio.isString()) {
        // Strict decoding: one invalid character drops the whole block rather than shifting the
        // samples after it.
        const auto decoded = QByteArray::fromBase64Encoding(
            audio.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return;
        // Audio of an earlier stream, or of one whose start is not answered yet, is dropped.
        if (onStreamAudio && streamOpen_ && worker == streamWorker_) {
            const QByteArray& bytes = *decoded;
            // Four bytes make one sample and a remainder is left out: 10 bytes give 2 samples.
            std::vector<float> samples(static_cast<std::size_t>(bytes.size() / 4));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // The bytes are read as a little-endian integer, and its bits are then copied into
                // a float, which works on any byte order and needs no alignment.
                const quint32 bits = qFromLittleEndian<quint32>(bytes.constData() + 4 * i);
                std::memcpy(&samples[i], &bits, sizeof(float));
                // A worker's garbage never reaches the output as NaN or infinity.
                if (!std::isfinite(samples[i])) samples[i] = 0.0f;
            }
            // A copy: the receiver may replace or clear the slot while it runs.
            const auto receiver = onStreamAudio;
            receiver(samples);
        }
        return;
    }

    if (const QJsonValue ready = object.value(QStringLiteral("ready"));
        ready.isBool() && ready.toBool()) {
        if (workerReady && workerReady->worker == worker) {
            auto waiter = std::move(workerReady);
            workerReady.reset();
            // An empty reply is enough: its presence makes await_resume return instead of throw.
            waiter->reply = Reply{};
            wake(waiter);
        }
        return;
    }

    if (const QJsonValue status = object.value(QStringLiteral("status")); status.isString()) {
        setStatus(status.toString());
        return;
    }

    const auto id = integerValue(object.value(QStringLiteral("id")));
    if (!id) return;
    const auto it = pending.find(*id);
    // No one waits for this id any more: the request has already failed or been answered, so the
    // line is dropped.
    if (it == pending.end()) return;
    auto waiter = it->second;
    pending.erase(it);

    const QJsonValue output = object.value(QStringLiteral("output"));
    // Success needs both `ok` as a real true and a string `output`, for each kind of request,
    // including those that use no file. {"ok": true} alone counts as a failure.
    if (object.value(QStringLiteral("ok")) == QJsonValue(true) && output.isString()) {
        Reply reply;
        const QString path = output.toString();
        // A relative path is the worker's, whose working folder is the lab.
        reply.url = QDir::isAbsolutePath(path) ? path : QDir(labDirectory()).filePath(path);
        if (const QJsonValue v = object.value(QStringLiteral("audio_seconds")); v.isDouble())
            reply.duration = v.toDouble();
        if (const QJsonValue v = object.value(QStringLiteral("seconds")); v.isDouble())
            reply.elapsed = v.toDouble();
        // A count that is fractional or doesn't fit an int is ignored, and the field keeps its
        // default. The optional fields around it work the same way.
        if (const auto n = integerValue(object.value(QStringLiteral("samples_used")));
            n && *n >= INT32_MIN && *n <= INT32_MAX)
            reply.samplesUsed = static_cast<int>(*n);
        if (const QJsonValue v = object.value(QStringLiteral("verified")); v.isBool())
            reply.verified = v.toBool();
        if (const QJsonValue v = object.value(QStringLiteral("text")); v.isString())
            reply.text = v.toString();
        waiter->reply = reply;
        wake(waiter);
    } else {
        const QJsonValue error = object.value(QStringLiteral("error"));
        failWaiter(waiter, error.isString() ? shortened(error.toString())
                                            : QStringLiteral("Voice cloning failed."));
    }
}

// Lines may be spread over several reads: "ab" gives nothing, and a following "c\r\nd" gives "abc"
// and keeps "d" for later.
QStringList VoiceCloner::LineSplitter::append(const QByteArray& bytes) {
    // Only the new bytes are scanned: the part of a line buffered before never is again, so
    // a long line costs its length once, however many reads bring it.
    QStringList lines;
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();
    const char* start = begin;
    while (start < end) {
        // A carriage return ends a line too, so each redraw of a progress bar becomes a line of
        // its own. The empty piece inside "\r\n" is dropped below.
        const char* lineEnd = std::find_if(start, end, [](char c) { return c == '\n' || c == '\r'; });
        const qsizetype n = lineEnd - start;
        if (!skipping_) {
            // The length is checked before appending, so the buffer never passes the limit. The
            // rest of an overlong line is skipped up to its end, and the next line is read
            // normally.
            if (buffer_.size() + n > kMaxLineBytes) {
                buffer_.clear();
                skipping_ = true;
            } else {
                buffer_.append(start, n);
            }
        }
        if (lineEnd == end) break;
        if (skipping_) {
            skipping_ = false;
        } else {
            // Decoded only once the line is complete, so a UTF-8 character split between two reads
            // stays whole.
            QString text = QString::fromUtf8(buffer_);
            buffer_.clear();
            qsizetype first = 0, last = text.size();
            while (first < last && (text.at(first) == ' ' || text.at(first) == '\t')) ++first;
            while (last > first && (text.at(last - 1) == ' ' || text.at(last - 1) == '\t')) --last;
            if (last > first) lines << text.mid(first, last - first);
        }
        start = lineEnd + 1;
    }
    return lines;
}

// ---- requests

QJsonArray VoiceCloner::references(const QList<CloneTarget::Sample>& samples) {
    // Generate, prepare, convert and startStream share this form, so a change to it changes what
    // the worker receives from all four.
    QJsonArray array;
    for (const CloneTarget::Sample& s : samples) {
        array.append(QJsonObject{{QStringLiteral("path"), s.url},
                                 {QStringLiteral("transcript"), s.transcript}});
    }
    return array;
}

namespace {

// mkpath also succeeds when the folder already exists, so this can run before each request that
// needs it.
void makeOutputDirectory() {
    const QString folder = VoiceCloner::outputDirectory();
    if (!QDir().mkpath(folder))
        throw VoiceEngineError(QStringLiteral("Couldn't create the folder ") + folder + '.');
}

// "clone-<UTC time to the second>Z.wav"; a second take within the same second gets a
// number, so it never replaces the first one's file.
QString takeFile() {
    const QDir folder(VoiceCloner::outputDirectory());
    // Colons become hyphens, so a time of 10:20:30Z ends the name as 10-20-30Z.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).replace(':', '-');
    QString name = "clone-" + stamp + ".wav";
    // Counting starts at 2, giving "…Z-2.wav". The name isn't reserved until the worker writes the
    // file; that suffices because generate() runs one take at a time.
    for (int n = 2; QFileInfo::exists(folder.filePath(name)); ++n)
        name = "clone-" + stamp + '-' + QString::number(n) + ".wav";
    return folder.filePath(name);
}

// The worker's word alone is not relied on. Only the file's existence is tested, not its content.
void checkWritten(const QString& file) {
    if (!QFileInfo(file).isFile())
        throw VoiceEngineError(QStringLiteral("The voice model didn't write its audio file."));
}

}  // namespace

QCoro::Task<void> VoiceCloner::generate(QString text, QString voiceName,
                                        QList<CloneTarget::Sample> samples, CloneModel model,
                                        int seed) {
    // The working state set next acts as the lock for generation: a second call meanwhile returns
    // without an error. Transcribing, preparing and converting remain possible.
    if (state_ != State::ready) co_return;
    setState(State::working);
    setErrorMessage(std::nullopt);
    try {
        co_await startWorkerIfNeeded();
        makeOutputDirectory();
        const QString output = takeFile();
        QJsonObject message;
        message.insert(QStringLiteral("model"), model.rawValue());
        message.insert(QStringLiteral("references"), references(samples));
        message.insert(QStringLiteral("max_seconds"), model.window());
        message.insert(QStringLiteral("text"), text);
        message.insert(QStringLiteral("output"), output);
        message.insert(QStringLiteral("seed"), seed);
        const Reply reply = co_await request(message);
        checkWritten(reply.url);
        Take take;
        take.id = QUuid::createUuid();
        take.url = reply.url;
        take.text = text;
        take.voiceName = voiceName;
        take.model = model;
        take.duration = reply.duration;
        take.samplesUsed = reply.samplesUsed;
        take.verified = reply.verified;
        // The newest take comes first. The list is changed as a copy and published in one step.
        QList<Take> list = takes_;
        list.prepend(take);
        setTakes(std::move(list));
        setStatus(QString::asprintf("Done: %.1f s of speech in %.1f s.", reply.duration,
                                    reply.elapsed));
    } catch (const LocalizedError& error) {
        // Covers failures of the start, the folder, the request and the missing file alike. The
        // empty status then removes the worker's last progress line.
        setErrorMessage(error.localizedDescription());
        setStatus(QString());
    }
    // Only the state set by this call is undone; one set by other code while it was suspended is
    // left alone.
    if (state_ == State::working) setState(State::ready);
}

QCoro::Task<std::optional<QString>> VoiceCloner::transcribe(QString file) {
    // Failure and silence look the same to the caller: a service that isn't ready, a worker error
    // and blank text all give nothing.
    if (state_ != State::ready && state_ != State::working) co_return std::nullopt;
    try {
        co_await startWorkerIfNeeded();
        QJsonObject message;
        message.insert(QStringLiteral("op"), QStringLiteral("transcribe"));
        message.insert(QStringLiteral("source"), file);
        const Reply reply = co_await request(message);
        const QString text = reply.text.value_or(QString()).trimmed();
        if (text.isEmpty()) co_return std::nullopt;
        co_return text;
    } catch (const LocalizedError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> VoiceCloner::prepare(CloneTarget target) {
    // Nothing is reported back. An error of the worker is swallowed, so the caller can't rely on
    // the preparation having happened.
    if (state_ != State::ready && state_ != State::working) co_return;
    try {
        co_await startWorkerIfNeeded();
        QJsonObject message;
        message.insert(QStringLiteral("op"), QStringLiteral("prepare"));
        message.insert(QStringLiteral("references"), references(target.samples));
        co_await request(message);
    } catch (const LocalizedError&) {
    }
}

QCoro::Task<QString> VoiceCloner::convert(QString clip, CloneTarget target, bool live) {
    // Unlike transcribe and prepare, this reports each failure by throwing, so the caller must be
    // ready to catch.
    if (state_ != State::ready && state_ != State::working)
        throw VoiceEngineError(QStringLiteral("Set up voice cloning on a cloned voice's page first."));
    co_await startWorkerIfNeeded();
    makeOutputDirectory();
    // A random name keeps conversions that run at the same time apart. The file becomes the
    // caller's only when this returns normally.
    const QString output = QDir(QDir::tempPath())
                               .filePath("MivoAudio-converted-" +
                                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                         ".wav");
    QJsonObject message;
    message.insert(QStringLiteral("op"), QStringLiteral("convert"));
    message.insert(QStringLiteral("live"), live);
    message.insert(QStringLiteral("references"), references(target.samples));
    message.insert(QStringLiteral("source"), clip);
    message.insert(QStringLiteral("output"), output);
    const Reply reply = co_await request(message);
    // The caller deletes the converted file when done, so only the file asked for is taken.
    if (QDir::cleanPath(reply.url) != QDir::cleanPath(output))
        throw VoiceEngineError(QStringLiteral("The voice model answered with another file than "
                                              "the converted clip."));
    checkWritten(reply.url);
    co_return reply.url;
}

QCoro::Task<std::uint64_t> VoiceCloner::startStream(CloneTarget target, QString profile) {
    if (state_ != State::ready && state_ != State::working)
        throw VoiceEngineError(QStringLiteral(
            "Voice cloning isn't set up yet. Open the cloned voice's page and press Set Up Voice "
            "Cloning."));
    // Taken before the first suspension, so a later start or a stop can overtake this one while it
    // waits.
    const std::uint64_t token = ++streamToken_;
    // Audio still arriving from the previous stream is dropped from here on, not only once the new
    // one is accepted.
    streamOpen_ = false;
    co_await startWorkerIfNeeded();
    QJsonObject message;
    message.insert(QStringLiteral("op"), QStringLiteral("stream_start"));
    message.insert(QStringLiteral("references"), references(target.samples));
    message.insert(QStringLiteral("profile"), profile);
    // Remembered before the wait, because the current worker may be another one by the time the
    // coroutine resumes.
    const std::uint64_t worker = workerSerial_;
    co_await request(message);
    // Opens only if nothing overtook it. If start 1 is followed by start 2, the answer to 1 finds
    // the token at 2 and leaves the stream closed; a stop during the wait makes stoppedToken_
    // equal 1, with the same result.
    if (token == streamToken_ && token != stoppedToken_) {
        streamOpen_ = true;
        streamWorker_ = worker;
    }
    // Returned even when the start was overtaken. Handing it to stopStream(token) then has no
    // effect on a newer stream.
    co_return token;
}

void VoiceCloner::stream(std::span<const float> samples) {
    if (samples.empty() || !worker_ || worker_->state() != QProcess::Running) return;
    // 16,000 samples of 2 bytes are 32,000 bytes a second, or about 42,700 as base64, so 24,000
    // waiting bytes are some 0.56 seconds. The new block is dropped, which keeps the delay short
    // at the price of a gap.
    if (worker_->bytesToWrite() > kMaxStreamBacklog) return;
    QByteArray pcm(static_cast<qsizetype>(samples.size() * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        // NaN and everything from 1 up give the top value; -1 and below give -32767.
        const float clamped = x < 1.0f ? std::max(x, -1.0f) : 1.0f;
        // Truncation goes towards zero, so 0.5 gives 16383 and -0.5 gives -16383. After the clamp
        // the product stays within 16 bits.
        const auto value = static_cast<qint16>(std::trunc(clamped * 32767.0f));
        qToLittleEndian<qint16>(value, pcm.data() + 2 * i);
    }
    send(QJsonObject{{QStringLiteral("op"), QStringLiteral("stream")},
                     {QStringLiteral("pcm"), QString::fromLatin1(pcm.toBase64())}});
}

void VoiceCloner::stopStream(std::uint64_t token) {
    // A stop from the owner of an earlier stream is ignored, so it can't end the one that has
    // replaced it.
    if (token == streamToken_) stopStream();
}

void VoiceCloner::stopStream() {
    // Nothing here sets the receiver again, so it has to be assigned anew for the next stream.
    // Without a running worker the stop is purely local.
    onStreamAudio = nullptr;
    streamOpen_ = false;
    stoppedToken_ = streamToken_;  // a start still waiting for its answer stays closed
    if (worker_ && worker_->state() == QProcess::Running)
        send(QJsonObject{{QStringLiteral("op"), QStringLiteral("stream_stop")}});
}
