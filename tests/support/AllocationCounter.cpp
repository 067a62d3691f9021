#include "AllocationCounter.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
thread_local bool tArmed = false;
thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tLocks = 0;

inline void noteAllocation() {
    if (tArmed) ++tAllocations;
}
}  // namespace

namespace AllocationCounter {
void arm() {
    tAllocations = 0;
    tLocks = 0;
    tArmed = true;
}
void disarm() { tArmed = false; }
std::uint64_t allocations() { return tAllocations; }
std::uint64_t locks() { return tLocks; }
void install() {}
}  // namespace AllocationCounter

extern "C" {

void* malloc(size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    noteAllocation();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    noteAllocation();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    noteAllocation();
    void* p = __libc_memalign(a, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tArmed) ++tLocks;
    return real(m);
}

}  // extern "C"
