#include "RealtimeScheduling.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariant>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

namespace hal {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

// Real-time CPU time a thread may use without blocking before the kernel warns it with
// SIGXCPU, where no hard limit says less. An audio thread blocks every period.
constexpr rlim_t kSoftRTTimeUSec = 200'000;

std::atomic<unsigned> demotionCount{0};
std::atomic<rlim_t> softLimit{RLIM_INFINITY};  // as last set here
static_assert(std::atomic<rlim_t>::is_always_lock_free);

// SIGXCPU: a real-time thread that ran past its soft limit (a runaway or a thread spinning
// on something a normal thread holds) goes on at normal priority instead of being killed at
// the hard limit. The signal of the ordinary CPU-time limit, on a normal thread, keeps its
// default action. Only async-signal-safe calls.
void onCpuLimit(int signal) {
    const int saved = errno;
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param param{};
        // Keeping the reset-on-fork flag: clearing it would need a privilege.
        sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
        demotionCount.fetch_add(1, std::memory_order_relaxed);
        // The kernel moves the soft limit a second on with each warning, past a hard limit
        // under a second: put it back, or the next runaway would be killed unwarned.
        rlimit limit{};
        const rlim_t soft = softLimit.load(std::memory_order_relaxed);
        if (soft != RLIM_INFINITY && getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur > soft) {
            limit.rlim_cur = soft;
            setrlimit(RLIMIT_RTTIME, &limit);
        }
    } else {
        ::signal(signal, SIG_DFL);
        raise(signal);
    }
    errno = saved;
}

void handleCpuLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_handler = onCpuLimit;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGXCPU, &action, nullptr);
    });
}

// Puts the soft real-time CPU limit below the hard one (half of it, at most kSoftRTTimeUSec
// where the hard one is unlimited), so that SIGXCPU comes first. `hard` lowers the hard limit
// to it when it is above.
bool boundRealtimeTime(std::optional<rlim_t> hard) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    if (hard && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > *hard)) limit.rlim_max = *hard;
    const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? kSoftRTTimeUSec : limit.rlim_max / 2;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > soft) limit.rlim_cur = soft;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    softLimit.store(limit.rlim_cur, std::memory_order_relaxed);
    return true;
}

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
    if (!boundRealtimeTime(rlim_t(*maxRTTime))) return false;
    const QDBusReply<void> reply = rtkit.call(QStringLiteral("MakeThreadRealtime"), quint64(thread),
                                              quint32(std::min<qlonglong>(priority, *maxPriority)));
    return reply.isValid();
}

bool viaScheduler(pid_t thread, int priority) {
    // At best effort: without a soft limit a runaway thread is not warned, but nothing
    // kills it either.
    boundRealtimeTime(std::nullopt);
    sched_param param{};
    param.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    // Children the thread may start don't inherit it.
    return sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

RealtimeScheduling::Outcome RealtimeScheduling::makeRealtime(pid_t thread, int priority) {
    if (thread <= 0) return Outcome::refused;
    handleCpuLimit();
    if (viaRealtimeKit(thread, priority)) return Outcome::realtimeKit;
    if (viaScheduler(thread, priority)) return Outcome::fifo;
    return Outcome::refused;
}

unsigned RealtimeScheduling::demotions() { return demotionCount.load(std::memory_order_relaxed); }

const char* RealtimeScheduling::describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::realtimeKit: return "RealtimeKit";
    case Outcome::fifo: return "SCHED_FIFO";
    case Outcome::refused: return "refused";
    }
    return "refused";
}

}  // namespace hal
