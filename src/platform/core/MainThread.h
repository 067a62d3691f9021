#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <utility>

// Hands work to the main thread. Work posted for an owner runs in the owner's thread (the
// main thread for the program's long-lived objects) and is dropped when the owner is gone
// before it runs: Qt discards events queued for a deleted receiver.
namespace MainThread {

// True on the thread that runs the application's event loop.
bool isCurrent();

// Runs `work` on the main thread later, with `owner` still alive; does nothing otherwise.
template <class F>
void post(QObject* owner, F&& work) {
    if (!owner) return;
    QMetaObject::invokeMethod(owner, std::forward<F>(work), Qt::QueuedConnection);
}

// Runs `work` on the main thread later, with no owner to check.
void post(std::function<void()> work);

// Weak handle to an owner, for code on the main thread that runs a callback later: the
// callback does nothing once the owner is gone.
template <class T, class F>
auto weakly(T* owner, F&& work) {
    return [p = QPointer<T>(owner), work = std::forward<F>(work)](auto&&... args) mutable {
        if (p) work(p.data(), std::forward<decltype(args)>(args)...);
    };
}

}  // namespace MainThread
