#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A PulseAudio daemon of one test's own, apart from the shared private server of
// scripts/sound-server: its own runtime folder, socket and startup script, no hardware,
// anonymous clients. Tests that need a server with a configuration of their own (one that
// includes a configuration folder they install into) start one. Stopped when destroyed.
class PulseDaemon {
public:
    // `folder`: the daemon's runtime folder (keep it short: the socket lives there).
    // `script`: startup lines after the native protocol module.
    PulseDaemon(QString folder, QString script);
    ~PulseDaemon();

    // Starts the daemon and waits until it answers; false with the daemon's log otherwise.
    bool start();
    void stop();
    bool restart();
    bool running() const;

    // "unix:<folder>/native": for PULSE_SERVER or PulseAudioHardware.
    QString address() const;
    // Runs pactl against this daemon; `ok` tells whether it exited with 0.
    QString pactl(const QStringList& arguments, bool* ok = nullptr) const;
    QString log() const;

    // The lines that include a configuration folder as the distribution's default.pa does.
    static QString includeFolder(const QString& folder);

private:
    QString folder_;
    QString script_;
    std::unique_ptr<QProcess> process_;
};
