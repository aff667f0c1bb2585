/*
 * Runs a callable on a new pthread whose stack size the caller chooses and joins it, handing any
 * exception back to the caller through a Job record kept on the caller's own stack. If the thread
 * cannot be made, the callable runs inline instead. stack_room measures how far the current frame
 * sits above the low end of the thread's stack.
 */
#include "runtime/large_stack.hpp"

#include <pthread.h>

#include <cstdint>
#include <exception>

namespace zurno::rt {

namespace {

struct Job {
  const std::function<void()>* fn;
  std::exception_ptr thrown;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->fn)();
  } catch (...) {
    // Kept in the job rather than left to escape the thread, so the caller can rethrow it after
    // the join.
    job->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_on_large_stack(size_t bytes, const std::function<void()>& fn) {
  // The new thread reaches this local through a pointer; that holds because the join below returns
  // only after the thread has ended.
  Job job{&fn, nullptr};
  pthread_attr_t attr;
  bool started = false;
  pthread_t thread{};
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    fn();
    return;
  }
  pthread_join(thread, nullptr);
  if (job.thrown) std::rethrow_exception(job.thrown);
}

size_t stack_room() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto bottom = reinterpret_cast<uintptr_t>(low);
  // Assumes the stack grows downward: a frame at low + 1000 leaves 1000 bytes.
  return here > bottom ? size_t(here - bottom) : 0;
}

}  // namespace zurno::rt
