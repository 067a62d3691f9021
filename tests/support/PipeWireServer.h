#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A PipeWire server of one test's own: the PipeWire kind of scripts/sound-server (pipewire,
// wireplumber and pipewire-pulse on a D-Bus of their own) in a runtime folder the test
// chooses, apart from the run's shared server. Its restart brings the set back with what
// WirePlumber stored, as a desktop's session manager does. Stopped when destroyed.
class PipeWireServer {
public:
    // `folder`: the server's runtime folder (keep it short: the socket lives there).
    explicit PipeWireServer(QString folder);
    ~PipeWireServer();

    // Starts the set with the test devices and the test defaults; false when it did not
    // come up (the reason is in log()).
    bool start();
    void stop();
    // Stops the set if it runs and starts it again; WirePlumber applies its stored defaults.
    bool restart();

    // "unix:<folder>/native": for PULSE_SERVER or PulseAudioHardware.
    QString address() const;
    // Runs pactl against this server; `ok` tells whether it exited with 0.
    QString pactl(const QStringList& arguments, bool* ok = nullptr) const;
    QString log() const;
    // The default input WirePlumber has stored for the next start; none before it stored one.
    std::optional<QString> storedDefaultSource() const;

private:
    bool run(const QString& command);

    QString folder_;
    QString output_;
    bool started_ = false;
};
