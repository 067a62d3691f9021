#pragma once

#include <sys/types.h>

namespace hal {

// Real-time scheduling for the audio threads, asked for as desktop audio clients do:
// RealtimeKit over the system D-Bus where it runs, else SCHED_FIFO directly where the
// process may (root, CAP_SYS_NICE or a real-time priority limit). A refusal is not an error:
// the thread goes on at normal priority. The process's soft limit of real-time CPU time is
// put below the hard one, and a real-time thread that reaches it (SIGXCPU) drops to normal
// priority instead of the process being killed at the hard limit.
class RealtimeScheduling {
public:
    enum class Outcome { realtimeKit, fifo, refused };
    static constexpr int kPriority = 10;  // low among real-time threads, above every normal one

    // `thread`: a thread of this process, by its kernel id.
    static Outcome makeRealtime(pid_t thread, int priority = kPriority);
    // Real-time threads dropped to normal priority at the soft limit so far.
    static unsigned demotions();
    static const char* describe(Outcome outcome);
};

}  // namespace hal
