/*
 * Runs a private PulseAudio server for tests, with its socket, configuration, state and log below
 * one folder. start() writes the configuration and startup script, launches the process and polls
 * it with pactl until it answers. Clients reach it through address(), and stop(), which the
 * destructor also calls, ends the process but leaves the folder in place.
 */
#include "PulseDaemon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

PulseDaemon::PulseDaemon(QString folder, QString script) : folder_(std::move(folder)), script_(std::move(script)) {}

PulseDaemon::~PulseDaemon() { stop(); }

QString PulseDaemon::address() const { return "unix:" + folder_ + "/native"; }

// Empty when the log can't be opened, for instance before the first start.
QString PulseDaemon::log() const {
    QFile f(folder_ + "/daemon.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Between .nofail and .fail a failing command doesn't abort the startup script; strict handling
// then resumes for whatever follows.
QString PulseDaemon::includeFolder(const QString& folder) { return ".nofail\n.include " + folder + "\n.fail\n"; }

bool PulseDaemon::running() const { return process_ && process_->state() == QProcess::Running; }

// Keeps the test's environment but points the tool at this server and cookie. `ok` is true only
// for a normal exit with code 0 within ten seconds; the output is returned either way.
QString PulseDaemon::pactl(const QStringList& arguments, bool* ok) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_SERVER", address());
    env.insert("PULSE_COOKIE", folder_ + "/cookie");
    p.setProcessEnvironment(env);
    p.start("pactl", arguments);
    const bool finished = p.waitForFinished(10000);
    if (ok) *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool PulseDaemon::start() {
    stop();
    for (const char* sub : {"runtime", "state", "config", "home"}) QDir(folder_).mkpath(sub);
    // Mode 0700, as the XDG rules require of a runtime folder.
    QFile::setPermissions(folder_ + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Removes what an earlier run left, so the socket and log that appear belong to this one.
    QFile::remove(folder_ + "/native");
    QFile::remove(folder_ + "/daemon.log");
    QFile conf(folder_ + "/daemon.conf");
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    conf.write("daemonize = no\nsystem-instance = no\nallow-exit = no\nexit-idle-time = -1\n"
               "use-pid-file = no\nrealtime-scheduling = no\nhigh-priority = no\n"
               "default-sample-rate = 48000\nalternate-sample-rate = 48000\n");
    conf.close();
    QFile pa(folder_ + "/server.pa");
    if (!pa.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // The socket module loads ahead of the caller's script, and .fail makes an error in either
    // abort the startup.
    pa.write((".fail\nload-module module-native-protocol-unix socket=" + folder_ + "/native auth-anonymous=1\n" +
              script_ + "\n")
                 .toUtf8());
    pa.close();

    // Everything the daemon reads or writes lives below the folder: never the user's runtime
    // folder, cookie or configuration.
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
    env.insert("HOME", folder_ + "/home");
    env.insert("XDG_RUNTIME_DIR", folder_ + "/runtime");
    env.insert("XDG_CONFIG_HOME", folder_ + "/config");
    env.insert("XDG_STATE_HOME", folder_ + "/state");
    env.insert("PULSE_RUNTIME_PATH", folder_ + "/runtime");
    env.insert("PULSE_STATE_PATH", folder_ + "/state");
    env.insert("PULSE_CONFIG", folder_ + "/daemon.conf");
    env.insert("PULSE_COOKIE", folder_ + "/cookie");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(folder_);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardOutputFile(folder_ + "/daemon.out");
    process_->setStandardErrorFile(folder_ + "/daemon.out");
    // -n skips the default startup script, so only server.pa is loaded.
    process_->start("pulseaudio", {"-n", "-F", folder_ + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disallow-exit", "--use-pid-file=no", "--system=no",
                                   "--log-target=file:" + folder_ + "/daemon.log", "--log-level=notice"});
    if (!process_->waitForStarted(10000)) return false;
    QElapsedTimer t;
    t.start();
    // A started process may not be listening yet, so readiness means a successful pactl call. An
    // early exit ends the wait at once. After a timeout the process is still held, until stop()
    // ends it.
    while (t.elapsed() < 15000) {
        if (!running()) return false;
        bool ok = false;
        pactl({"info"}, &ok);
        if (ok) return true;
        QThread::msleep(100);
    }
    return false;
}

// Asks politely first and kills only after five seconds. Does nothing if no process is held.
void PulseDaemon::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

// The state and config folders are kept, so whatever the daemon saved there is available to the
// next run.
bool PulseDaemon::restart() {
    stop();
    return start();
}
