#pragma once
// Viewer ids: one process-wide counter, starting at 1, shared by attach sessions and the console,
// so that a task screen never sees two viewers with the same id. Any thread.
#include <atomic>
#include <cstdint>

namespace zurno::kernel {

inline std::uint64_t next_viewer_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zurno::kernel
