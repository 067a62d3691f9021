#pragma once

#include "AdminRunner.h"

#include <functional>
#include <mutex>
#include <vector>

// Tests: runs the administrator command with /bin/sh -c directly as the current user (pointed
// at a temporary system root with VirtualMic::setSystemRoot), and never runs a user command
// itself: each is recorded and handed to the handler when one is set, so no real sound server
// is ever restarted. Callable from any thread.
class DirectShellRunner : public AdminRunner {
public:
    struct Call {
        bool asAdmin = false;
        QString command;
        QString prompt;
    };

    Result runAsAdmin(const QString& command, const QString& prompt) override;
    // Without a handler: recorded, not run, and answered with success.
    Result runAsUser(const QString& command) override;

    std::vector<Call> calls() const;
    void setUserCommandHandler(std::function<Result(const QString& command)> handler);

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::function<Result(const QString&)> userHandler_;
};
