#include "alloc_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
}

namespace {

std::atomic<pid_t> g_armed_by{0};

[[maybe_unused]] void check_allocation() {
  pid_t armed = g_armed_by.load(std::memory_order_relaxed);
  if (armed != 0 && ::getpid() != armed) {
    static const char msg[] = "allocation in a forked child before exec\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(zurno::process::testing::kAllocInChildStatus);
  }
}

}  // namespace

// These replace the C library's entry points for the whole test binary (operator new included);
// unarmed they only forward. A sanitizer build brings its own allocator, so there the guard is
// unavailable and its test is skipped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* malloc(size_t size) {
  check_allocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  check_allocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* ptr, size_t size) {
  check_allocation();
  return __libc_realloc(ptr, size);
}
#endif

namespace zurno::process::testing {

bool AllocGuard::available() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

AllocGuard::AllocGuard() { g_armed_by.store(::getpid()); }
AllocGuard::~AllocGuard() { g_armed_by.store(0); }

}  // namespace zurno::process::testing
