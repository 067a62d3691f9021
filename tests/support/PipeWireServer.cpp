/*
 * Runs the project's sound-server script as a child process for start, stop and restart, and pactl
 * as another child pointed at the server's socket. Both inherit the environment of the test with a
 * few variables added, so the calling process's own environment stays unchanged. The script's
 * stderr from the latest run and the daemon's log file together form the text that explains a
 * failure.
 */
#include "PipeWireServer.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

PipeWireServer::PipeWireServer(QString folder) : folder_(std::move(folder)) {}

PipeWireServer::~PipeWireServer() { stop(); }

QString PipeWireServer::address() const { return "unix:" + folder_ + "/native"; }

bool PipeWireServer::run(const QString& command) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("MIVO_SOUND_SERVER", "pipewire");
    env.insert("MIVO_SOUND_SERVER_DIR", folder_);
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("MIVO_SOURCE_DIR") + "/scripts/sound-server", {command});
    // waitForFinished() is false when the script couldn't be launched or takes longer than 60
    // seconds. The exit code means something only after a normal exit, so that is checked first.
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    output_ = QString::fromUtf8(p.readAllStandardError());
    return ok;
}

bool PipeWireServer::start() {
    // Set before the script runs, so that a start that fails halfway is still stopped by the
    // destructor.
    started_ = true;
    return run("start");
}

void PipeWireServer::stop() {
    if (started_) run("stop");
}

bool PipeWireServer::restart() {
    started_ = true;
    return run("restart");
}

QString PipeWireServer::pactl(const QStringList& arguments, bool* ok) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_SERVER", address());
    p.setProcessEnvironment(env);
    p.start("pactl", arguments);
    const bool finished = p.waitForFinished(10000);
    if (ok) *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString PipeWireServer::log() const {
    QFile f(folder_ + "/daemon.log");
    const QString tail = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).right(4000) : QString();
    // The last 4000 characters of the log at most; a log that can't be opened adds nothing.
    return output_ + tail;
}

std::optional<QString> PipeWireServer::storedDefaultSource() const {
    QFile f(folder_ + "/state/wireplumber/default-nodes");
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString key = QStringLiteral("default.configured.audio.source=");
    // A line "default.configured.audio.source=mic" yields "mic". A key with nothing after it
    // yields an empty string, which is not the same as no value.
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed();
    return std::nullopt;
}
