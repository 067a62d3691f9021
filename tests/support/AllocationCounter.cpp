/*
 * Replaces the C library's heap and blocking calls with versions that bump per-thread counters and
 * then forward to the real ones. Heap calls forward to glibc's internal entry points, while lock
 * calls look up the next definition of the same name. In sanitizer builds the heap replacements
 * drop out and install() registers hooks that feed the same counters; under ThreadSanitizer the
 * lock wrappers drop out as well. Counting happens only between arm() and disarm(), on the thread
 * that called arm().
 */
#include "AllocationCounter.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIVO_SANITIZED_HEAP 1
// The sanitizers' allocator owns malloc; it reports every call to these hooks instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace {
// Thread-local, so work on other threads never shows up in the armed thread's counts and the
// counters need no locking.
thread_local bool tArmed = false;
thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tFrees = 0;
thread_local std::uint64_t tLocks = 0;

inline void noteAllocation() {
    if (tArmed) ++tAllocations;
}
// A free adds to both counters, so one malloc and one free give allocations() 2 and frees() 1.
// Freeing null does no heap work and isn't counted.
inline void noteFree(const void* p) {
    if (tArmed && p) {
        ++tAllocations;
        ++tFrees;
    }
}
inline void noteLock() {
    if (tArmed) ++tLocks;
}

// RTLD_NEXT searches the objects after this one, which finds the library's function; a plain
// lookup by name could return the wrapper itself and recurse.
template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

namespace AllocationCounter {
// Clears the counts left from an earlier run before counting begins. disarm() leaves them in
// place, so they can still be read afterwards.
void arm() {
    tAllocations = 0;
    tFrees = 0;
    tLocks = 0;
    tArmed = true;
}
void disarm() { tArmed = false; }
std::uint64_t allocations() { return tAllocations; }
std::uint64_t frees() { return tFrees; }
std::uint64_t locks() { return tLocks; }
#if defined(MIVO_SANITIZED_HEAP)
namespace {
void onMalloc(const volatile void*, size_t) { noteAllocation(); }
void onFree(const volatile void* p) { noteFree(const_cast<const void*>(p)); }
}  // namespace
void install() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
#else
void install() {}
#endif
}  // namespace AllocationCounter

extern "C" {

#if !defined(MIVO_SANITIZED_HEAP)
// glibc's own entry points are called directly rather than looked up, because dlsym may itself
// allocate and would then re-enter malloc.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    noteAllocation();
    return __libc_calloc(n, m);
}
// Counts once per call, whether the block grows in place, moves or is released.
void* realloc(void* p, size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) {
    noteFree(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
// Reports failure through its return value and leaves *out untouched in that case.
int posix_memalign(void** out, size_t a, size_t n) {
    noteAllocation();
    void* p = __libc_memalign(a, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
#endif

#if !defined(__SANITIZE_THREAD__)
// ThreadSanitizer intercepts these itself.
int pthread_mutex_lock(pthread_mutex_t* m) {
    // Resolved on the first call and kept, so later calls skip the lookup.
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    noteLock();
    return real(m);
}
// Attempts count too, whether or not they get the lock, so locks() counts calls rather than actual
// blocking.
int pthread_mutex_trylock(pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    noteLock();
    return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    noteLock();
    return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    noteLock();
    return real(l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
    static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_tryrdlock");
    noteLock();
    return real(l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
    static auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_trywrlock");
    noteLock();
    return real(l);
}
int pthread_spin_lock(pthread_spinlock_t* l) {
    static auto real = next<int (*)(pthread_spinlock_t*)>("pthread_spin_lock");
    noteLock();
    return real(l);
}
// Counted when the wait begins, even if it is woken at once.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    noteLock();
    return real(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    static auto real =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
    noteLock();
    return real(c, m, t);
}
int sem_wait(sem_t* s) {
    static auto real = next<int (*)(sem_t*)>("sem_wait");
    noteLock();
    return real(s);
}
int sem_trywait(sem_t* s) {
    static auto real = next<int (*)(sem_t*)>("sem_trywait");
    noteLock();
    return real(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    static auto real = next<int (*)(sem_t*, const struct timespec*)>("sem_timedwait");
    noteLock();
    return real(s, t);
}
int sem_clockwait(sem_t* s, clockid_t clock, const struct timespec* t) {
    static auto real = next<int (*)(sem_t*, clockid_t, const struct timespec*)>("sem_clockwait");
    noteLock();
    return real(s, clock, t);
}
// Catches waits made through a direct futex call, which pass by the pthread wrappers. Other system
// calls are forwarded uncounted.
long syscall(long number, ...) {
    static auto real = next<long (*)(long, ...)>("syscall");
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& v : a) v = va_arg(args, long);
    va_end(args);
    if (number == SYS_futex) {
        // The mask strips flags such as FUTEX_PRIVATE_FLAG: a private wait is 128 | 0 and becomes
        // 0, FUTEX_WAIT. Wake operations don't block, so they are not counted.
        const int op = int(a[1]) & FUTEX_CMD_MASK;
        if (op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET || op == FUTEX_LOCK_PI || op == FUTEX_WAIT_REQUEUE_PI)
            noteLock();
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif

}  // extern "C"
