#pragma once
// Proves that a forked child does not allocate before it execs: while armed, any allocation by a
// process other than the arming one (a forked child) ends that process with kAllocInChildStatus.
#include <sys/types.h>

namespace zurno::process::testing {

inline constexpr int kAllocInChildStatus = 97;

class AllocGuard {
 public:
  // False in sanitizer builds, whose allocator can't be replaced.
  static bool available();
  AllocGuard();
  ~AllocGuard();
  AllocGuard(const AllocGuard&) = delete;
  AllocGuard& operator=(const AllocGuard&) = delete;
};

}  // namespace zurno::process::testing
