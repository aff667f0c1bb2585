#include "server/runner_end.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_stream.hpp"

namespace zurno::server {

namespace {

constexpr std::string_view kLog = "lib::zurno::server";
// How often the end of the descendants is looked for, and how many SIGKILL passes are made for
// processes that keep appearing (a fork bomb of a task ends the runner anyway).
constexpr std::chrono::milliseconds kDescendantPoll{20};
constexpr int kKillPasses = 8;

asio::awaitable<void> stop_signal_loop(std::shared_ptr<rt::SignalStream> signals, kernel::KernelSender sender) {
  bool asked = false;
  for (;;) {
    int sig = 0;
    try {
      sig = co_await signals->next();
    } catch (const std::system_error&) {
      co_return;  // the watch was dropped
    }
    if (!asked) {
      ZLOG_INFO(kLog, "Received SIG{}: saving the tasks and stopping them (as `down`)", ::sigabbrev_np(sig));
      sender.send(kernel::KernelMsg::Down{});
      asked = true;
    } else {
      ZLOG_INFO(kLog, "Received SIG{} again: stopping without saving (as `quit`)", ::sigabbrev_np(sig));
      sender.send(kernel::KernelMsg::Quit{});
    }
  }
}

// Sends `sig` to the listed process only while the pid still names it: the pidfd pins the process,
// and its start time, read after the pin, tells whether it is the one that was listed.
void signal_listed(const runner::ProcessEntry& p, int sig) {
  if (p.info.status == runner::kZombieStatus) return;
  int fd = int(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0 && errno != ENOSYS) return;  // gone
  auto now = runner::process_start_info(p.pid);
  if (now && now->start_time == p.info.start_time) {
    if (fd >= 0)
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    else
      ::kill(p.pid, sig);
  }
  if (fd >= 0) ::close(fd);
}

// This process's descendants, zombies included (so that an end is seen only once it is reaped,
// by the child reaper or by the descendant's own parent), after reaping what has ended.
std::vector<runner::ProcessEntry> my_descendants() {
  process::UnixProcessWaiter::reap();
  auto all = runner::all_processes();
  if (!all) {
    ZLOG_WARN(kLog, "Cannot list the processes left behind: {}", all.error());
    return {};
  }
  return descendants_of(::getpid(), *all);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Result<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return fail(Error::os(errno).context("cannot become the child subreaper of the tasks"));
  return {};
}

Result<std::shared_ptr<void>> watch_stop_signals(asio::any_io_executor ex, kernel::KernelSender sender) {
  auto signals = std::make_shared<rt::SignalStream>(TRY(rt::SignalStream::create(ex, {SIGTERM, SIGHUP, SIGINT})));
  rt::spawn_detached(ex, stop_signal_loop(signals, std::move(sender)), "stop signals");
  // Dropping the handle cancels the wait, which ends the loop.
  return std::shared_ptr<void>(nullptr, [signals](void*) { signals->cancel(); });
}

std::vector<runner::ProcessEntry> descendants_of(pid_t root, std::span<const runner::ProcessEntry> processes) {
  std::multimap<pid_t, const runner::ProcessEntry*> children;
  for (const auto& p : processes) children.emplace(p.info.ppid, &p);
  std::vector<runner::ProcessEntry> out;
  std::set<pid_t> seen{root};
  std::vector<pid_t> parents{root};
  for (size_t i = 0; i < parents.size(); ++i) {
    auto [from, to] = children.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      if (!seen.insert(it->second->pid).second) continue;
      out.push_back(*it->second);
      parents.push_back(it->second->pid);
    }
  }
  return out;
}

asio::awaitable<void> end_descendants(std::chrono::milliseconds bound) {
  auto left = my_descendants();
  if (left.empty()) co_return;
  ZLOG_INFO(kLog, "Stopping the {} process(es) the tasks left behind", left.size());
  for (const auto& p : left) signal_listed(p, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    co_await pause_for(kDescendantPoll);
    left = my_descendants();
  }
  for (int pass = 0; pass < kKillPasses && !left.empty(); ++pass) {
    ZLOG_INFO(kLog, "Killing {} process(es) still there after SIGTERM", left.size());
    for (const auto& p : left) signal_listed(p, SIGKILL);
    // A killed process is gone at once, but its end takes a moment to show; new ones are taken
    // by the next pass.
    auto pass_end = std::chrono::steady_clock::now() + 10 * kDescendantPoll;
    do {
      co_await pause_for(kDescendantPoll);
      left = my_descendants();
    } while (!left.empty() && std::chrono::steady_clock::now() < pass_end);
  }
  if (!left.empty()) ZLOG_WARN(kLog, "{} process(es) of the tasks survived the runner's end", left.size());
}

}  // namespace zurno::server
