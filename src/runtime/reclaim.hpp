#pragma once
// Memory handed back after work spread over threads. glibc gives each thread an arena of its own
// and raises its trim threshold to twice the largest block freed since (up to 64 MiB): an arena
// then keeps the top of its heap whatever is freed there, and `malloc_trim` never shrinks a
// thread arena's top. What a resumed runner's snapshot readers built and freed stayed resident
// (a runner of 20 tasks of 5,000 lines came back 10-20% larger at each restart).
//
// While a `Reclaim` lives, mid-sized and larger blocks are mapped apart and given back whole, and
// every arena gives back its top as a free leaves it there; when it ends, free pages inside the
// heaps go too, and the thresholds are fixed where glibc's own rise would take them, so that the
// work after it pays no more system calls than without one.
// Process-wide: made by the one thread that drives the work, never two at once.
namespace zurno::rt {

class Reclaim {
 public:
  Reclaim();
  ~Reclaim();
  Reclaim(const Reclaim&) = delete;
  Reclaim& operator=(const Reclaim&) = delete;
};

}  // namespace zurno::rt
