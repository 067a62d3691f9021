#pragma once

#include "MicPermission.h"

#include <atomic>
#include <thread>

// A microphone permission for tests: answers the status it is given; a request while not
// determined is answered with `grantOnRequest`, from a thread of its own like a system prompt.
class ScriptedMicPermission : public MicPermission {
public:
    explicit ScriptedMicPermission(Status status = Status::authorized, bool grantOnRequest = true)
        : status_(status), grant_(grantOnRequest) {}

    void setStatus(Status status) { status_ = status; }
    void setGrantOnRequest(bool grant) { grant_ = grant; }
    int requests() const { return requests_; }

    Status authorizationStatus() override { return status_; }
    void requestAccess(std::function<void(bool granted)> answer) override {
        ++requests_;
        const bool grant = grant_;
        if (grant) status_ = Status::authorized;
        else status_ = Status::denied;
        std::thread([answer = std::move(answer), grant] { answer(grant); }).detach();
    }

private:
    std::atomic<Status> status_;
    std::atomic<bool> grant_;
    std::atomic<int> requests_{0};
};
