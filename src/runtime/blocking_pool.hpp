#pragma once
// The blocking pool: work that may stall (file I/O, DNS, the clipboard program) runs here, never
// on the event loop. `run` hands the result (or the exception) back on the awaiting coroutine's
// executor.
// Threads: a worker is started when a job comes in and none is idle, up to the cap; a command that
// never blocks starts none. A thread the system refuses (a process or address-space limit) leaves
// the job to the workers already running, and with none running the job runs there and then on the
// calling thread: slower, on the event loop when that is the caller, but done. A pool that waited
// for a thread it cannot get would never answer.
// End: `shutdown` (or the destructor) takes no more jobs, lets every queued one finish and joins the
// threads. The owner of an event loop that jobs complete on calls it before destroying the loop, and
// the process before returning from main: a job still running would otherwise post into a destroyed
// loop, or read a static (the clipboard's program list) that exit has already destroyed.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/thread_start.hpp"

namespace zurno::rt {

class BlockingPool {
 public:
  // At most `threads` workers, each started through `start`.
  explicit BlockingPool(size_t threads = 4, ThreadStarter start = start_thread);
  ~BlockingPool() { shutdown(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Not a coroutine itself: g++ 12 destroys a coroutine parameter that was moved into a lambda
  // capture a second time, so `f` goes straight into the initiation.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [this](auto handler, F f) {
            auto ex = asio::get_associated_executor(handler);
            auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            submit([f = std::optional<F>(std::move(f)), h = std::move(handler), ex, work]() mutable {
              std::exception_ptr err;
              try {
                (*f)();
              } catch (...) {
                err = std::current_exception();
              }
              f.reset();  // what the job owns is released before its caller resumes
              asio::post(ex, [h = std::move(h), err, work]() mutable { std::move(h)(err); });
              // This thread's guard ends only once the post has returned: a post wakes the loop
              // after letting go of its lock, and the loop, its last work done, could otherwise be
              // destroyed while the wake-up is still under way.
              work = {};
            });
          },
          asio::use_awaitable, std::move(f));
    } else {
      return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
          [this](auto handler, F f) {
            auto ex = asio::get_associated_executor(handler);
            auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            submit([f = std::optional<F>(std::move(f)), h = std::move(handler), ex, work]() mutable {
              std::exception_ptr err;
              std::optional<R> value;
              try {
                value.emplace((*f)());
              } catch (...) {
                err = std::current_exception();
              }
              f.reset();  // what the job owns is released before its caller resumes
              asio::post(ex, [h = std::move(h), err, value = std::move(value), work]() mutable {
                if (err)
                  std::move(h)(err, R{});
                else
                  std::move(h)(nullptr, std::move(*value));
              });
              work = {};  // after the post has returned, as above
            });
          },
          asio::use_awaitable, std::move(f));
    }
  }

  // Runs `f` on the pool without waiting for it.
  template <class F>
  void spawn(F f) {
    submit(Job(std::move(f)));
  }

  // Runs what is queued, then joins; jobs handed in later are never run. Idempotent.
  void shutdown();

  // The workers running now.
  size_t workers() const;

 private:
  using Job = std::move_only_function<void()>;

  // Queues `job` for a worker (started for it when none is idle), or runs it here when there is
  // no worker and none can be started.
  void submit(Job job);
  void work();

  const size_t cap_;
  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // a job was queued, or the pool stopped
  std::deque<Job> queue_;         // jobs no worker has taken yet
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;  // workers waiting for a job; each queued job is one of theirs
  bool stopped_ = false;
  bool refusal_logged_ = false;  // a refused thread is logged once, not at every job
};

// The process-wide pool, built at its first use.
BlockingPool& blocking_pool();
// Shuts the process-wide pool down if it was ever built (a short command never builds it).
void shutdown_blocking_pool();

}  // namespace zurno::rt
