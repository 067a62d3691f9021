#pragma once

#include <QRunnable>
#include <QThreadPool>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Runs work on Qt's global thread pool. The pool hands a task to one of its threads through
// a queue under Qt's own lock, which the thread sanitizer cannot see (Qt is built without
// it), so in a sanitizer build the hand-over is told to it: everything the task captured is
// written before it is sent and read after it is received.
namespace PooledTask {

#if defined(__SANITIZE_THREAD__)
// The sanitizer's mark for hand-overs; only its address is used.
inline char handoverMark;
#endif

template <class F>
void start(F&& work) {
    QRunnable* task = QRunnable::create([work = std::forward<F>(work)]() mutable {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(&handoverMark);
#endif
        work();
    });
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&handoverMark);
#endif
    QThreadPool::globalInstance()->start(task);
}

}  // namespace PooledTask
