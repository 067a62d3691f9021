#pragma once

#include <cstdint>

// Counts heap calls and waits on locks made by the current thread while armed, so a test can
// prove that a real-time path allocates and frees nothing and never blocks. The test
// binaries replace malloc and friends (forwarding to glibc; under AddressSanitizer its
// allocator hooks count instead) and interpose the pthread mutex, read-write lock,
// condition and spin lock calls, the POSIX semaphore waits and futex system calls (a
// contended QMutex, std::atomic::wait, C++20 semaphores and latches). An uncontended
// QMutex locks inline with an atomic instruction and can't be seen here.
//
//   AllocationCounter::Scope scope;   // arms counting on this thread
//   renderBlock(...);
//   EXPECT_EQ(scope.allocations(), 0);
//   EXPECT_EQ(scope.locks(), 0);
namespace AllocationCounter {

void arm();
void disarm();
std::uint64_t allocations();  // allocations and frees on this thread since arm()
std::uint64_t frees();        // of which frees
std::uint64_t locks();        // lock, semaphore and futex waits on this thread since arm()

class Scope {
public:
    Scope() { arm(); }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::uint64_t allocations() const { return AllocationCounter::allocations(); }
    std::uint64_t frees() const { return AllocationCounter::frees(); }
    std::uint64_t locks() const { return AllocationCounter::locks(); }
};

// Referenced by the test main so the replacements are always linked in.
void install();

}  // namespace AllocationCounter
