#pragma once

#include <QString>
#include <QStringList>

// Runs shell commands for the virtual-microphone installer: one with administrator rights
// (the desktop's password dialog asks first) and, afterwards, one as the user who runs the
// program (restarting the user's sound server). Both block until the command has finished
// and may be called from any thread; implementations keep no state a second call depends on.
class AdminRunner {
public:
    struct Result {
        bool started = false;   // false: the program could not be started at all
        int exitCode = -1;
        QString standardError;  // what it printed on standard error, trimmed
        QString startError;     // why it could not be started
    };

    virtual ~AdminRunner() = default;
    // `/bin/sh -c command` as root, showing `prompt` where the password dialog can show it.
    virtual Result runAsAdmin(const QString& command, const QString& prompt) = 0;
    // `/bin/sh -c command` as the current user.
    virtual Result runAsUser(const QString& command) = 0;

    // Runs `program` with `arguments`, no standard input, and waits for it to end.
    static Result run(const QString& program, const QStringList& arguments);
};
