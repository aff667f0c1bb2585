#include "runtime/reclaim.hpp"

#include <malloc.h>

namespace zurno::rt {

namespace {

// glibc's own starting threshold: a freed top larger than this is given back.
constexpr int kTrimWhileReclaimingBytes = 128 * 1024;
// glibc's ceilings for the thresholds it raises by itself (64-bit): blocks below the first come
// from the heaps, and a heap keeps a free top up to the second.
constexpr int kMmapThresholdBytes = 32 * 1024 * 1024;
constexpr int kTrimThresholdBytes = 2 * kMmapThresholdBytes;

}  // namespace

Reclaim::Reclaim() { ::mallopt(M_TRIM_THRESHOLD, kTrimWhileReclaimingBytes); }

Reclaim::~Reclaim() {
  ::malloc_trim(0);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace zurno::rt
