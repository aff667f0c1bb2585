#pragma once
// A running event loop with the child reaper initialised on it, for tests that start children.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "process/unix_processes_waiter.hpp"

namespace zurno::process::testing {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this. A sanitized build runs several times slower: its
// 8 MiB burst through a task's screen and log took 27 s under a loaded sanitizer run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr auto kBound = 90s;
#else
inline constexpr auto kBound = 20s;
#endif

class ReaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(UnixProcessWaiter::init_running(io_.get_executor()).has_value());
  }
  void TearDown() override {
    // The reaper is stopped on the loop and its cancelled wait runs out there, so its SIGCHLD
    // subscription is gone before the loop is destroyed: asio closes its signal pipe before it
    // drops the subscriptions, and a SIGCHLD in between would kill the test with SIGPIPE.
    (void)run([]() -> asio::awaitable<bool> {
      (void)UnixProcessWaiter::uninit();
      co_return true;
    }());
    // One more trip through the queue: the cancelled wait was queued ahead of it.
    (void)run([](asio::any_io_executor ex) -> asio::awaitable<bool> {
      co_await asio::post(ex, asio::use_awaitable);
      co_return true;
    }(ex()));
    work_.reset();
    io_.stop();
    thread_.join();
  }

  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine on the loop and waits (bounded) for its result.
  template <class T>
  std::optional<T> run(asio::awaitable<T> body, std::chrono::seconds bound = kBound) {
    auto fut = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (fut.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  // Polls `pred` until it holds or the bound passes.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::seconds bound = kBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char process_state(pid_t pid);

// A process that is gone or a zombie no longer runs.
inline bool is_dead(pid_t pid) {
  char s = process_state(pid);
  return s == 0 || s == 'Z';
}

// The exit of the child `pid`, which its spawn's listener sends on `rx`. The child's own run
// (its start and exec, which load stretches most) and the reaper's part (from the child's end to
// its exit reaching the listener) are each bounded by kBound, from their own start; a failure
// says which part ran out and how far the child got, telling a late child from a lost exit.
std::optional<kernel::ExitInfo> await_exit(rt::Receiver<kernel::ExitInfo>& rx, pid_t pid);

}  // namespace zurno::process::testing
