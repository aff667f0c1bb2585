/*
 * Replaces the global operator new and delete, array and sized forms included, with malloc and
 * free wrappers. Each allocation adds the block's usable size to a live total, raises the peak if
 * the total passed it, and counts one allocation; each free subtracts the same usable size. The
 * accessors at the end only read or reset these relaxed atomics.
 */
#include "term/heap_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  // A zero-byte request still takes one byte, so it returns a real block rather than a possibly
  // null pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // The usable size, which may exceed n, is added here and subtracted on free, so both sides agree
  // even though sized delete ignores its size argument.
  std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop ends once the store succeeds or
  // another thread has raised the peak to at least live.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace zurno::testing {

std::size_t live_heap_bytes() { return g_live.load(std::memory_order_relaxed); }
std::size_t peak_heap_bytes() { return g_peak.load(std::memory_order_relaxed); }
// Lowering the peak to the current live total lets the next peak_heap_bytes() measure only what
// follows the reset.
void reset_heap_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
std::size_t heap_allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace zurno::testing
