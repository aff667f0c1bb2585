#include "process_fixture.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "runtime/fd.hpp"

namespace zurno::process::testing {

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

namespace {

// How far the reaper got with a child that has ended but whose exit did not arrive.
std::string reaper_progress(rt::Receiver<kernel::ExitInfo>& rx, const rt::Fd& pidfd, pid_t pid) {
  siginfo_t info{};
  if (pidfd.valid() && ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid)
    return fmt::format("after {} s it is a zombie still: its SIGCHLD did not wake the reaper, or the reaper did not run",
                       kBound.count());
  // A reap calls the listener under the reaper's lock, so with the lock taken since, an exit
  // that is still missing will not come.
  (void)UnixProcessWaiter::exit_seq();
  if (rx.try_recv()) return fmt::format("it was reaped, and its exit arrived only after {} s", kBound.count());
  return rx.is_closed() ? "it was reaped, and its listener was dropped unheard" : "it was reaped, and its exit was lost";
}

}  // namespace

std::optional<kernel::ExitInfo> await_exit(rt::Receiver<kernel::ExitInfo>& rx, pid_t pid) {
  // The pidfd keeps to this child even if its pid is reused meanwhile; it cannot be opened only
  // once the child has been reaped, that is once it has ended.
  rt::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kBound;
    int n;
    do {  // the reaper's SIGCHLD interrupts the wait
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      n = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ADD_FAILURE() << fmt::format("child {} has not ended within {} s (state '{}'): the child is late, not the reaper",
                                   pid, kBound.count(), process_state(pid));
      return std::nullopt;
    }
  }
  if (auto exit = rx.recv_blocking(kBound)) return exit;
  ADD_FAILURE() << fmt::format("child {} ended, but its exit did not reach the listener: {}", pid,
                               reaper_progress(rx, pidfd, pid));
  return std::nullopt;
}

}  // namespace zurno::process::testing
