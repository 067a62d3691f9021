#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QThread>

#include <csignal>
#include <functional>

// The real program started as a user would, with its home, settings, data and runtime
// folders below `home`, on the offscreen platform and without a sound server.
class ProgramRun {
public:
    ProgramRun(const QString& home, const QString& runtime) {
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PULSE_SERVER", "unix:" + runtime + "/no-such-server");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(MIVO_PROGRAM, QStringList{});
    }
    ~ProgramRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QProcess& process() { return process_; }
    // Everything the program printed so far.
    QString output() {
        output_ += QString::fromUtf8(process_.readAll());
        return output_;
    }
    // Waits until `done` holds, reading the program's output meanwhile.
    bool waitFor(const std::function<bool()>& done, int ms = 30000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            process_.waitForReadyRead(50);
            output();
        }
        return true;
    }
    // Ends it the way the session does, with SIGTERM; true when it quit by itself with 0.
    bool quit() {
        ::kill(pid_t(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(15000)) return false;
        output();
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

private:
    QProcess process_;
    QString output_;
};
