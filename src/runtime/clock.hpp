#pragma once
// The time source of the kernel and the process tasks, injectable so that back-off and time-out
// tests advance time by hand instead of sleeping. Instants are steady-clock time points.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace zurno::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // A pure wait that completes once now() >= deadline; cancellable (it may be raced with `||`).
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d) { co_await sleep_until(now() + d); }
};

// The real monotonic clock; sleeps on an asio timer of the awaiting coroutine's executor.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers whose deadline is reached by `advance` or
// `set` are woken (on their own executors). Thread-safe.
class ManualClock : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  void advance(Duration d);
  void set(Instant t);
  // How many sleepers are parked (tests wait for a task to reach its sleep).
  size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zurno::rt
