/*
 * Runs one administrator command at a time on a worker thread and polls for a new device through a
 * caller-supplied delay. Both counters and their signals are touched only on the object's own
 * thread; the worker hands back just its error, in a shared outcome read after it has finished.
 */
#include "VirtualMicJobs.h"

#include "VirtualMic.h"
#include "platform/core/LocalizedError.h"

#include <QPointer>
#include <QThread>

#include <exception>
#include <memory>
#include <utility>

VirtualMicJobs::VirtualMicJobs(QObject* parent) : QObject(parent) {}

VirtualMicJobs::~VirtualMicJobs() = default;

// The first call must come from the main thread, since a QObject belongs to the thread that
// creates it.
VirtualMicJobs& VirtualMicJobs::shared() {
    // Never destroyed: a command may still be running when the application ends.
    static auto* jobs = new VirtualMicJobs;
    return *jobs;
}

bool VirtualMicJobs::run(Job job, std::function<void(std::optional<QString> error)> done) {
    if (busy()) return false;
    struct Outcome {
        std::optional<QString> error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Every exception is caught here because one that escaped the thread would end the program.
    QThread* thread = QThread::create([job = std::move(job), outcome] {
        try {
            job();
        } catch (const LocalizedError& e) {
            outcome->error = e.localizedDescription();
        } catch (const std::exception& e) {
            outcome->error = QString::fromUtf8(e.what());
        } catch (...) {
            outcome->error = VirtualMic::kFailedMessage;
        }
    });
    ++running_;
    emit busyChanged();
    // Connected before the start so the finish can't be missed. The count drops before `done`
    // runs, so `done` may start another command.
    connect(thread, &QThread::finished, this, [this, thread, outcome, done = std::move(done)] {
        thread->deleteLater();
        --running_;
        emit busyChanged();
        if (done) done(outcome->error);
    });
    thread->start();
    return true;
}

void VirtualMicJobs::waitForDevice(int looks, int intervalMs, Delay delay, std::function<bool()> loaded,
                                   std::function<void()> notLoaded) {
    // A count, so overlapping waits keep `installing` true until the last ends.
    ++waits_;
    emit installingChanged();
    look(1, looks, intervalMs, std::move(delay), std::move(loaded), std::move(notLoaded));
}

// The first look comes after one interval: 3 looks at 500 ms ask at about 500, 1000 and 1500 ms.
// An empty `loaded` counts as not there.
void VirtualMicJobs::look(int number, int looks, int intervalMs, Delay delay, std::function<bool()> loaded,
                          std::function<void()> notLoaded) {
    // Called through a copy, because `delay` itself is moved into the callback.
    Delay next = delay;
    next(intervalMs, this,
         [this, number, looks, intervalMs, delay = std::move(delay), loaded = std::move(loaded),
          notLoaded = std::move(notLoaded)]() mutable {
             const bool there = loaded && loaded();
             if (!there && number < looks) {
                 look(number + 1, looks, intervalMs, std::move(delay), std::move(loaded), std::move(notLoaded));
                 return;
             }
             --waits_;
             emit installingChanged();
             if (!there && notLoaded) notLoaded();
         });
}
