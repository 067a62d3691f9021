/*
 * Checks that work posted to the main thread runs there later, from the event loop, and is dropped
 * if its owner has been deleted. The tests pump events themselves to let it run.
 */
#include "platform/core/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace {

// Gives up after five seconds and returns either way, so callers check their condition again.
void spinUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(MainThread, WorkPostedFromAnotherThreadRunsOnTheMainThread) {
    QObject owner;
    std::atomic<bool> ran{false};
    std::atomic<bool> onMain{false};
    std::thread([&] {
        EXPECT_FALSE(MainThread::isCurrent());
        MainThread::post(&owner, [&] {
            onMain = MainThread::isCurrent();
            ran = true;
        });
    }).join();
    EXPECT_FALSE(ran);  // not run inline
    spinUntil([&] { return ran.load(); });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onMain);
}

TEST(MainThread, WorkForAnOwnerThatIsGoneIsDropped) {
    bool ran = false;
    auto* owner = new QObject;
    std::thread([&] { MainThread::post(owner, [&] { ran = true; }); }).join();
    delete owner;
    bool marker = false;
    // Posted after the dropped work, so once the marker has run, the earlier work has had its
    // turn.
    MainThread::post([&] { marker = true; });
    spinUntil([&] { return marker; });
    EXPECT_TRUE(marker);
    EXPECT_FALSE(ran);
}

TEST(MainThread, WeaklyHeldCallbackDoesNothingOnceTheOwnerIsGone) {
    int calls = 0;
    auto* owner = new QObject;
    auto callback = MainThread::weakly(owner, [&](QObject*, int n) { calls += n; });
    callback(2);
    delete owner;
    callback(5);
    EXPECT_EQ(calls, 2);
}

}  // namespace
