#pragma once

#include "AdminRunner.h"

// The desktop's runner: administrator rights through pkexec (polkit), which asks for the
// password in the desktop's authentication agent and exits with 126 when that dialog was
// dismissed. pkexec shows a fixed text of its own naming the command line (shortened to its
// first 38 and last 37 characters), so the prompt goes first into the command, as a comment
// line the agent shows at the head of that command line and in full among its details.
class PkexecRunner : public AdminRunner {
public:
    // `pkexec`: the program to run; empty = pkexec from /usr/bin or /bin (a missing pkexec is
    // reported as not started).
    explicit PkexecRunner(QString pkexec = {});
    Result runAsAdmin(const QString& command, const QString& prompt) override;
    Result runAsUser(const QString& command) override;

    // What pkexec hands to `/bin/sh -c`: "# " + the prompt on one line, then the command.
    static QString adminScript(const QString& command, const QString& prompt);

private:
    QString pkexec_;
};
