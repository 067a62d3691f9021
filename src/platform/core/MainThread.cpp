/*
 * Queues work on the application object's thread; without that object, isCurrent answers false and
 * posted work is dropped.
 */
#include "MainThread.h"

namespace MainThread {

bool isCurrent() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace MainThread
