#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running copy of the program per user. The first start holds a lock on a file in the
// user's runtime folder and listens on a local socket beside it; a later start finds the lock
// taken, asks the running copy over the socket to come to the front, and ends. The lock is
// the kernel's (flock), so a copy that crashed or was killed holds nothing and never blocks
// the next start. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLockName = "mivoaudio.lock";
    static constexpr const char* kSocketName = "mivoaudio.socket";

    // `folder` holds the lock file and the socket: the user's runtime folder in the program.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder ($XDG_RUNTIME_DIR, or Qt's private fallback).
    static QString defaultFolder();

    // True when this process is the running copy from now on (it then hears later starts);
    // false when another copy runs and has been asked to show its window, so this one should
    // end. A copy that doesn't answer within a few seconds (hung) doesn't stop this one.
    bool claim();

signals:
    // A later start asked for the window.
    void activationRequested();

private:
    bool listen();

    QString folder_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};
