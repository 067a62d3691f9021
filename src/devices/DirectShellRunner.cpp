/*
 * Records each command in call order, then runs administrator commands in a shell and answers user
 * commands from a handler. Recording comes first, so a command that fails is listed too.
 */
#include "DirectShellRunner.h"

AdminRunner::Result DirectShellRunner::runAsAdmin(const QString& command, const QString& prompt) {
    {
        // The lock covers only the recording, so a slow command doesn't hold up calls().
        std::lock_guard guard(lock_);
        calls_.push_back({true, command, prompt});
    }
    return run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
}

AdminRunner::Result DirectShellRunner::runAsUser(const QString& command) {
    std::function<Result(const QString&)> handler;
    {
        std::lock_guard guard(lock_);
        calls_.push_back({false, command, {}});
        // Copied so that it runs unlocked; a handler that uses calls() would otherwise deadlock.
        handler = userHandler_;
    }
    if (handler) return handler(command);
    Result ok;
    ok.started = true;
    ok.exitCode = 0;
    return ok;
}

std::vector<DirectShellRunner::Call> DirectShellRunner::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void DirectShellRunner::setUserCommandHandler(std::function<Result(const QString&)> handler) {
    std::lock_guard guard(lock_);
    userHandler_ = std::move(handler);
}
