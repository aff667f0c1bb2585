#include "runner/spawn.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "process/child_side.hpp"
#include "runtime/fd.hpp"

extern char** environ;

namespace zurno::runner {

namespace fs = std::filesystem;

namespace {

// What a child reports on the status pipe before it gives up: which step failed, then errno.
enum : char { kForkFailed = 'F', kExecFailed = 'E' };

struct ChildReport {
  char step;
  int err;
};

// ---- Child side: async-signal-safe calls only, on data built by the parent. -------------------

[[noreturn]] void report_and_exit(int status_fd, char step, int err) {
  ChildReport report{step, err};
  (void)!::write(status_fd, &report, sizeof report);
  ::_exit(1);
}

[[noreturn]] void run_grandchild(int status_fd, const char* exe, char* const* argv, unsigned fd_limit) {
  // Above the standard streams, which /dev/null is about to take.
  int keep = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 3);
  if (keep < 0) keep = status_fd;
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int std_fd = 0; std_fd <= 2; ++std_fd) ::dup2(null_fd, std_fd);
    if (null_fd > 2 && null_fd != keep) ::close(null_fd);
  }
  // Not a group leader, so this makes it the leader of a new session: its session id is its pid.
  ::setsid();
  process::child_close_range(3, unsigned(keep) - 1, fd_limit);
  process::child_close_range(unsigned(keep) + 1, ~0U, fd_limit);
  process::child_reset_signals();
  ::execve(exe, argv, environ);
  report_and_exit(keep, kExecFailed, errno);
}

[[noreturn]] void run_child(int status_fd, const char* exe, char* const* argv, unsigned fd_limit) {
  (void)!::chdir("/");
  ::setsid();
  ::umask(027);
  pid_t pid = ::fork();
  if (pid < 0) report_and_exit(status_fd, kForkFailed, errno);
  if (pid == 0) run_grandchild(status_fd, exe, argv, fd_limit);
  ::_exit(0);
}

}  // namespace

Result<void> spawn_runner(const config::RunnerIdentity& identity, const fs::path& kernel) {
  fs::path exe = TRY_CONTEXT(config::canonical_path(kernel), fmt::format("invalid zurno binary `{}`", kernel.string()));
  if (!config::is_valid_utf8(exe.native())) return failf("Failed to convert exe path: {}", exe.string());
  std::vector<std::string> args{exe.string(), "runner", "run", "--dir", identity.root.string(), "--kind",
                                std::string(config::runner_kind_name(identity.kind))};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  rlimit lim{};
  unsigned fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? unsigned(lim.rlim_cur) : 65536;

  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return fail(Error::os(errno).context("failed to start the runner"));
  rt::Fd status_r(pipe_fds[0]), status_w(pipe_fds[1]);

  pid_t child = ::fork();
  if (child < 0) return fail(Error::os(errno).context("failed to start the runner"));
  if (child == 0) run_child(status_w.get(), args[0].c_str(), argv.data(), fd_limit);
  status_w.reset();

  // The pipe closes when the runner's program replaces the grandchild (close-on-exec), or
  // carries a report when a step before it failed.
  ChildReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(status_r.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof report) return {};
  if (report.step == kForkFailed) return fail(Error::os(report.err).context("failed to start the runner"));
  return fail(Error::os(report.err).context("Error calling execvp"));
}

}  // namespace zurno::runner
