#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The virtual microphone's administrator commands (VirtualMic's install and uninstall) and the
// wait for a newly installed device, kept for the whole run rather than by a view: every calls
// panel, also one built while a command runs or a wait goes on, shows the same state, and a
// second command never starts beside one that runs. Main thread only.
class VirtualMicJobs : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool installing READ installing NOTIFY installingChanged)

public:
    // An administrator command, run off the main thread; it reports failure by throwing.
    using Job = std::function<void()>;
    // Runs `then` on the main thread after `ms` milliseconds unless `context` is gone by then.
    using Delay = std::function<void(int ms, QObject* context, std::function<void()> then)>;

    explicit VirtualMicJobs(QObject* parent = nullptr);
    ~VirtualMicJobs() override;

    // The application's one instance.
    static VirtualMicJobs& shared();

    // A command runs.
    bool busy() const { return running_ > 0; }
    // A newly installed device is waited for.
    bool installing() const { return waits_ > 0; }

    // Runs `job` on a worker thread, then `done` on the main thread with the job's error (none
    // on success). Refused, answering false and running nothing, while another command runs.
    bool run(Job job, std::function<void(std::optional<QString> error)> done);

    // Up to `looks` times, `intervalMs` apart: asks `loaded` whether the device is there and
    // stops when it is; `notLoaded` runs when it never was. `installing` holds meanwhile.
    void waitForDevice(int looks, int intervalMs, Delay delay, std::function<bool()> loaded,
                       std::function<void()> notLoaded);

signals:
    void busyChanged();
    void installingChanged();

private:
    void look(int number, int looks, int intervalMs, Delay delay, std::function<bool()> loaded,
              std::function<void()> notLoaded);

    int running_ = 0;
    int waits_ = 0;
};
