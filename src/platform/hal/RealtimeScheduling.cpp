/*
 * Raises one thread to real-time priority by two routes in turn: a request to a system D-Bus
 * service, then a direct scheduler call. Each route answers only yes or no, so a failure at any
 * step of the first leads on to the second. The D-Bus calls block the caller while they wait for
 * their replies.
 */
#include "RealtimeScheduling.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariant>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace hal {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

// A failed read comes back as an invalid QVariant; it becomes nullopt so that it can't pass for a
// limit of 0.
std::optional<qlonglong> property(QDBusInterface& rtkit, const char* name) {
    const QVariant v = rtkit.property(name);
    if (!v.isValid()) return std::nullopt;
    return v.toLongLong();
}

bool viaRealtimeKit(pid_t thread, int priority) {
    // QtDBus needs the application object; without one (a command-line tool) go direct.
    if (!QCoreApplication::instance()) return false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusInterface rtkit(kService, kPath, kService, bus);
    if (!rtkit.isValid()) return false;
    rtkit.setTimeout(1000);
    const auto maxPriority = property(rtkit, "MaxRealtimePriority");
    const auto maxRTTime = property(rtkit, "RTTimeUSecMax");
    if (!maxPriority || !maxRTTime || *maxPriority < 1) return false;
    // RealtimeKit only serves processes that bound their real-time CPU time.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    const rlim_t bound = rlim_t(*maxRTTime);
    // The hard limit is only ever lowered, since an unprivileged process can't raise it again. It
    // covers the whole process and stays lowered even if the request below is refused.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bound) {
        limit.rlim_cur = limit.rlim_max = bound;
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    }
    // Capped at what the service grants: a priority of 10 with a maximum of 5 asks for 5.
    const QDBusReply<void> reply = rtkit.call(QStringLiteral("MakeThreadRealtime"), quint64(thread),
                                              quint32(std::min<qlonglong>(priority, *maxPriority)));
    return reply.isValid();
}

bool viaScheduler(pid_t thread, int priority) {
    sched_param param{};
    param.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    // Children the thread may start don't inherit it.
    return sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

RealtimeScheduling::Outcome RealtimeScheduling::makeRealtime(pid_t thread, int priority) {
    // The scheduler takes id 0 as the calling thread, so an unset id must stop here.
    if (thread <= 0) return Outcome::refused;
    if (viaRealtimeKit(thread, priority)) return Outcome::realtimeKit;
    if (viaScheduler(thread, priority)) return Outcome::fifo;
    return Outcome::refused;
}

const char* RealtimeScheduling::describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::realtimeKit: return "RealtimeKit";
    case Outcome::fifo: return "SCHED_FIFO";
    case Outcome::refused: return "refused";
    }
    return "refused";
}

}  // namespace hal
