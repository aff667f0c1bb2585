#pragma once
// Runner tests: a temporary home and runtime directory, an event loop for the asynchronous client
// calls, helper children that stand in for runners, and a fake kernel that starts this test
// binary as a stand-in runner (it takes the lock, listens on the socket, publishes its record and
// answers hello and one request). This process adopts the detached runners (it is their
// subreaper), so a test can kill and reap every runner it caused and leave none behind.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "config/runner_identity.hpp"
#include "support/temp_env.hpp"

namespace zurno::runner::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this.
inline constexpr auto kBound = 30s;

// Environment variables through which the stand-in runners report (inherited by the runner).
inline constexpr const char* kRunnerLogVar = "ZURNO_TEST_RUNNER_LOG";
inline constexpr const char* kProbeOutVar = "ZURNO_TEST_PROBE_OUT";

// A helper child of this test binary with its standard output on a pipe. Dropping it kills the
// child and reaps it.
class Child {
 public:
  explicit Child(const std::string& helper, std::vector<std::string> args = {});
  Child(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // The next line of its output (without the newline), or nullopt at its end or after the bound.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = kBound);
  // Waits for its end; its exit status, or -1 after the bound.
  int wait(std::chrono::milliseconds bound = kBound);
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Polls `pred` until it holds or the bound passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = kBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void write_file(const fs::path& path, std::string_view text);
std::string read_file(const fs::path& path);

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& tmp() const { return env_.root(); }
  // A new directory under the temporary root, canonical.
  fs::path make_dir(const std::string& rel);
  config::RunnerIdentity project(const fs::path& root);

  // Runs a coroutine on the loop and waits (bounded) for its result.
  template <class T>
  std::optional<T> run(asio::awaitable<T> body, std::chrono::milliseconds bound = kBound) {
    auto fut = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (fut.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  // An executable script that runs this test binary as the stand-in runner, which logs to
  // runner_log() (one line "start <pid>", then "won <pid>" or "lost <pid>").
  fs::path fake_kernel();
  // An executable script that runs the probe helper, which writes what it sees to probe_out().
  fs::path probe_kernel();
  fs::path runner_log() const { return tmp() / "runners.log"; }
  fs::path probe_out() const { return tmp() / "probe.txt"; }
  // The pids of the stand-in runners started so far.
  std::vector<pid_t> started_runners() const;
  std::vector<std::string> runner_log_lines() const;

  asio::io_context io_;

 private:
  ::zurno::testing::TempEnv env_;
  fs::path old_cwd_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace zurno::runner::testing
