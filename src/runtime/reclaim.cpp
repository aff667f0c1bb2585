#include "runtime/reclaim.hpp"

#include <malloc.h>

namespace zurno::rt {

namespace {

// While reclaiming: a block this large is mapped apart and given back whole when freed, and a
// freed top this large is given back. Lower, the readers' many mid-sized buffers were mapped and
// faulted in afresh one by one (a restart 1.6 times as long); higher, they were left in the
// heaps, and a restarted runner 15% larger.
constexpr int kWhileReclaimingBytes = 512 * 1024;
// glibc's ceilings for the thresholds it raises by itself (64-bit): blocks below the first come
// from the heaps, and a heap keeps a free top up to the second.
constexpr int kMmapThresholdBytes = 32 * 1024 * 1024;
constexpr int kTrimThresholdBytes = 2 * kMmapThresholdBytes;

}  // namespace

Reclaim::Reclaim() {
  ::mallopt(M_MMAP_THRESHOLD, kWhileReclaimingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kWhileReclaimingBytes);
}

Reclaim::~Reclaim() {
  ::malloc_trim(0);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace zurno::rt
