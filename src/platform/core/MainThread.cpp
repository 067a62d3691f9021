#include "MainThread.h"

#include <QEvent>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace MainThread {

namespace {

#if defined(__SANITIZE_THREAD__)
// Qt's event queue hands an event to the main thread under Qt's own lock, which the thread
// sanitizer cannot see (Qt is built without it); the hand-over is told to it on this mark,
// so the work an event carries counts as written before it is read.
char handoverMark;
#endif

const QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One piece of work, made whole on the posting thread before it is posted.
class WorkEvent : public QEvent {
public:
    explicit WorkEvent(std::function<void()> work) : QEvent(kWorkEvent), work(std::move(work)) {}
    std::function<void()> work;
};

// Runs the work events on the thread of the application object. Never deleted: work may be
// posted from any thread up to the end of the program.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(&handoverMark);
#endif
        if (e->type() != kWorkEvent) return QObject::event(e);
        if (auto& work = static_cast<WorkEvent*>(e)->work) work();
        return true;
    }
};

Dispatcher* dispatcher(QCoreApplication* app) {
    static Dispatcher* shared = [app] {
        auto* d = new Dispatcher;
        d->moveToThread(app->thread());
        return d;
    }();
    return shared;
}

}  // namespace

bool isCurrent() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    auto* event = new WorkEvent(std::move(work));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&handoverMark);
#endif
    QCoreApplication::postEvent(dispatcher(app), event);
}

}  // namespace MainThread
