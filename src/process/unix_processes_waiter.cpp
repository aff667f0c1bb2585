#include "process/unix_processes_waiter.hpp"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>

#include "error/os_error.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_stream.hpp"

namespace zurno::process {

namespace {

constexpr const char* kTarget = "lib::process::unix_processes_waiter";

// Whoever owns it when the reaper stops: the reaper task holds a reference, `uninit` flags it
// and cancels the signal wait on the task's own executor.
struct ReaperTask {
  asio::any_io_executor ex;
  std::shared_ptr<rt::SignalStream> signals;
  std::atomic<bool> stopped{false};
};

struct EarlyExit {
  uint64_t seq;
  kernel::ExitInfo exit;
};

struct Waiter {
  std::mutex mutex;
  std::shared_ptr<ReaperTask> task;
  std::unordered_map<pid_t, ExitListener> listeners;
  std::unordered_map<pid_t, EarlyExit> early_exits;
  uint64_t exit_seq = 0;
  WaiterState state = WaiterState::None;
};

Waiter& waiter() {
  static Waiter* w = new Waiter();  // never destroyed: reaps may run during static destruction
  return *w;
}

// A holder of the lock that failed leaves the tables in an unknown state: exits could be lost
// silently, so the process stops instead.
[[noreturn]] void reaper_failed() {
  ZLOG_ERROR(kTarget, "The child reaper failed; exits can no longer be reported");
  std::abort();
}

template <class F>
auto guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    reaper_failed();
  }
}

// Exits nobody listens for: a child whose spawner has yet to register (it registers right after
// its fork), or a process the runner adopted as the subreaper of its tasks. The adopted ones are
// never asked for, so only the latest are kept: a spawner is never this many reaps behind.
constexpr size_t kKeptEarlyExits = 4096;

void forget_old_exits(Waiter& w) {
  if (w.early_exits.size() <= 2 * kKeptEarlyExits) return;  // pruned in batches
  std::erase_if(w.early_exits, [&](const auto& e) { return e.second.seq + kKeptEarlyExits < w.exit_seq; });
}

asio::awaitable<void> reaper_loop(std::shared_ptr<ReaperTask> task) {
  try {
    // A child that exited before the subscription sent its SIGCHLD to nobody.
    UnixProcessWaiter::reap();
    while (!task->stopped.load()) {
      try {
        co_await task->signals->next();
      } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) break;
        // Any other outcome of the wait still means "look again".
      }
      if (task->stopped.load()) break;
      UnixProcessWaiter::reap();
    }
  } catch (...) {
    reaper_failed();
  }
}

}  // namespace

kernel::ExitInfo exit_info_from_status(int status) {
  kernel::ExitInfo info;
  int low = status & 0x7f;
  if (low == 0) info.code = (status >> 8) & 0xff;
  if (low >= 1 && low <= 126) info.signal = low;
  return info;
}

std::string exit_text(const kernel::ExitInfo& exit) {
  if (exit.ready_timeout) return "ready-timeout";
  if (exit.code) return fmt::format("exited:{}", *exit.code);
  if (exit.signal) return fmt::format("signal:{}", *exit.signal);
  return "error";
}

ExitListener exit_channel_listener(rt::Sender<kernel::ExitInfo> tx) {
  return [tx = std::move(tx)](const kernel::ExitInfo& exit) { tx.send(exit); };
}

ExitListener stop_command_listener(std::string command) {
  return [command = std::move(command)](const kernel::ExitInfo& exit) {
    if (exit.code == 127)
      ZLOG_WARN("lib::task::process_task", "Stop command {} exited with 127 (not found or not executable)", command);
    else
      ZLOG_DEBUG("lib::task::process_task", "Stop command exited: {}", exit_text(exit));
  };
}

Result<void> UnixProcessWaiter::init(asio::any_io_executor ex, WaiterState initial) {
  auto& w = waiter();
  std::shared_ptr<ReaperTask> task;
  {
    std::lock_guard lock(w.mutex);
    if (w.state != WaiterState::None) return fail("UnixProcessWaiter is already initialized.");
    auto signals = TRY(rt::SignalStream::create(ex, {SIGCHLD}));
    task = std::make_shared<ReaperTask>();
    task->ex = ex;
    task->signals = std::make_shared<rt::SignalStream>(std::move(signals));
    w.task = task;
    w.listeners.clear();
    w.early_exits.clear();
    w.exit_seq = 0;
    w.state = initial == WaiterState::None ? WaiterState::Running : initial;
  }
  // Started outside the lock: called on the loop's own thread, the task runs at once up to its
  // first wait, and its first step is a reap, which takes the lock.
  rt::spawn_detached(ex, reaper_loop(std::move(task)), "child reaper");
  return {};
}

Result<void> UnixProcessWaiter::uninit() {
  auto& w = waiter();
  std::shared_ptr<ReaperTask> task;
  std::unordered_map<pid_t, ExitListener> listeners;
  std::unordered_map<pid_t, EarlyExit> early;
  {
    std::lock_guard lock(w.mutex);
    if (w.state == WaiterState::None) return fail("Cannot uninit None UnixProcessWaiter.");
    task = std::move(w.task);
    listeners.swap(w.listeners);
    early.swap(w.early_exits);
    w.state = WaiterState::None;
  }
  // Listeners and the task handle are released outside the lock: dropping a listener may wake
  // its owner.
  if (task) {
    task->stopped.store(true);
    asio::dispatch(task->ex, [task] { task->signals->cancel(); });
  }
  return {};
}

uint64_t UnixProcessWaiter::exit_seq() {
  auto& w = waiter();
  std::lock_guard lock(w.mutex);
  return w.state == WaiterState::None ? 0 : w.exit_seq;
}

void UnixProcessWaiter::on_exit(pid_t pid, uint64_t seq, ExitListener listener) {
  auto& w = waiter();
  ExitListener replaced;
  guarded([&] {
    std::lock_guard lock(w.mutex);
    if (w.state == WaiterState::None) return;  // `listener` is dropped on return
    if (auto it = w.early_exits.find(pid); it != w.early_exits.end()) {
      EarlyExit early = it->second;
      w.early_exits.erase(it);
      if (early.seq >= seq) {
        listener(early.exit);
        return;
      }
    }
    auto [it, inserted] = w.listeners.try_emplace(pid);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(listener);
  });
}

void UnixProcessWaiter::kill_registered(pid_t pid, bool group) {
  // Pids 0 and 1 (and negatives) would make kill() reach whole groups or every process.
  if (pid <= 1) return;
  auto& w = waiter();
  std::lock_guard lock(w.mutex);
  if (w.state == WaiterState::None || !w.listeners.contains(pid)) return;
  if (group) {
    if (::kill(-pid, SIGKILL) == 0) return;
  }
  ::kill(pid, SIGKILL);
}

void UnixProcessWaiter::pause() {
  auto& w = waiter();
  std::lock_guard lock(w.mutex);
  if (w.state == WaiterState::Running) w.state = WaiterState::Paused;
}

void UnixProcessWaiter::resume() {
  auto& w = waiter();
  {
    std::lock_guard lock(w.mutex);
    if (w.state != WaiterState::Paused) return;
    w.state = WaiterState::Running;
  }
  reap();
}

void UnixProcessWaiter::reap() {
  auto& w = waiter();
  guarded([&] {
    std::lock_guard lock(w.mutex);
    if (w.state != WaiterState::Running) return;
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) return;
      if (pid < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != ECHILD)
          ZLOG_ERROR(kTarget, "ProcessesWaiter wait() error: {} ({})", os_description(err), err);
        return;
      }
      kernel::ExitInfo exit = exit_info_from_status(status);
      uint64_t seq = w.exit_seq++;
      if (auto it = w.listeners.find(pid); it != w.listeners.end()) {
        ExitListener listener = std::move(it->second);
        w.listeners.erase(it);
        listener(exit);
      } else {
        w.early_exits.insert_or_assign(pid, EarlyExit{seq, exit});
        forget_old_exits(w);
      }
    }
  });
}

}  // namespace zurno::process
