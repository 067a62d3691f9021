#pragma once

#include <cstdint>

// Counts heap allocations and mutex locks made by the current thread while armed, so a test
// can prove that a real-time path allocates nothing and takes no lock. The test binaries
// replace malloc and friends (forwarding to glibc) and interpose pthread_mutex_lock.
//
//   AllocationCounter::Scope scope;   // arms counting on this thread
//   renderBlock(...);
//   EXPECT_EQ(scope.allocations(), 0);
//   EXPECT_EQ(scope.locks(), 0);
namespace AllocationCounter {

void arm();
void disarm();
std::uint64_t allocations();  // on this thread since arm()
std::uint64_t locks();        // pthread mutex locks on this thread since arm()

class Scope {
public:
    Scope() { arm(); }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::uint64_t allocations() const { return AllocationCounter::allocations(); }
    std::uint64_t locks() const { return AllocationCounter::locks(); }
};

// Referenced by the test main so the replacements are always linked in.
void install();

}  // namespace AllocationCounter
