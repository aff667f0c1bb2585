/*
 * Checks and launches the executable that a live upgrade moves to. `run_check` spawns the target
 * with standard input from the null device and both outputs on non-blocking pipes. `collect` then
 * drains those pipes and watches for the child's end until a deadline, using a pidfd where the
 * kernel has one and short polls otherwise; if time runs out it kills and reaps the child.
 * `file_identity` captures device, inode, size and nanosecond mtime, and `resume_args` builds the
 * argument list used by both the check and the exec. `exec_target` resets caught signals to their
 * defaults, calls execv, and puts the handlers back if execv returns.
 */
#include "upgrade/target_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "process/spawn_setup.hpp"
#include "runner/text.hpp"
#include "runtime/fd.hpp"

// Declared so that posix_spawn and execv callers can hand the child this process's own
// environment.
extern char** environ;

namespace zurno::upgrade {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Without a process descriptor (a kernel older than 5.3) the end of the child is looked for this
// often once its outputs have closed.
constexpr std::chrono::milliseconds kExitPoll{5};

// Turns the time left into a poll timeout: 0 once the deadline has passed, and capped at 2^30 so
// the 64-bit count fits an int. With 1.5 s left it returns 1500.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(std::min<int64_t>(left, 1 << 30)) : 0;
}

// An unset status means the child did not end before the deadline, even though it was then killed
// and reaped.
struct Collected {
  std::optional<int> status;  // the waitpid status once the child ended in time
  std::string out;
  std::string err;
};

// Reads whatever the pipe holds now; false once it reached its end.
bool read_available(int fd, std::string& sink) {
  char buf[8192];
  // Reads in 8 KiB chunks until the pipe is empty. It returns true only when a read would block,
  // meaning more may come. A zero read (every writer closed) or any error other than EINTR returns
  // false, and the caller stops watching that pipe.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Collects both outputs until the child has exited, or the deadline passed (status unset).
Collected collect(pid_t pid, int out_fd, int err_fd, Clock::time_point deadline) {
  Collected c;
  // The pidfd becomes readable when the child exits. Where pidfd_open is unavailable the call
  // returns -1, the Fd stays invalid, and the loop relies on pipes and timed retries.
  rt::Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  std::array<int, 2> pipes{out_fd, err_fd};
  std::array<std::string*, 2> sinks{&c.out, &c.err};
  bool gone = false;  // reaped, or not ours to wait for (never while the reaper is paused)
  // A waitpid result of 0 means the child still runs. The child's pid means its status is
  // recorded. A negative result such as ECHILD also ends the wait but leaves the status unset.
  auto reap = [&](int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got == pid) c.status = status;
    gone = got == pid || got < 0;
  };
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    for (int fd : pipes)
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    if (pidfd.valid()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    int wait = remaining_ms(deadline);
    // With neither a pidfd nor an open pipe, nothing wakes the wait when the child exits, so the
    // sleep is cut to kExitPoll (5 ms) and waitpid is retried that often.
    if (!pidfd.valid() && pipes[0] < 0 && pipes[1] < 0) wait = std::min<int>(wait, int(kExitPoll.count()));
    if (n > 0) {
      // A poll failure other than EINTR abandons the wait and falls through to the kill below.
      if (::poll(fds.data(), n, wait) < 0 && errno != EINTR) break;
    } else {
      ::usleep(useconds_t(wait) * 1000);
    }
    // Both pipes are read after every wakeup, whichever descriptor fired, so the child is not left
    // blocked on a full pipe.
    for (size_t k = 0; k < pipes.size(); ++k)
      if (pipes[k] >= 0 && !read_available(pipes[k], *sinks[k])) pipes[k] = -1;
    // Checked every round, not only on pidfd readiness, so the fallback without a pidfd still
    // notices the exit.
    reap(WNOHANG);
    if (gone) {
      // What it wrote is in the pipes already; a descendant holding them open does not keep the
      // check waiting.
      for (size_t k = 0; k < pipes.size(); ++k)
        if (pipes[k] >= 0) read_available(pipes[k], *sinks[k]);
      return c;
    }
    // Tested after the reap, so a child that ends in the last round still counts as finished.
    if (Clock::now() >= deadline) break;
  }
  // Out of time: the child is killed and reaped here, since no reaper will take it.
  ::kill(pid, SIGKILL);
  // A blocking wait follows SIGKILL, and the kill's status is then dropped so the caller sees a
  // timeout.
  reap(0);
  c.status.reset();
  return c;
}

}  // namespace

// stat follows symbolic links, so the identity is that of the file a link points to.
Result<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::os(errno));
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// For snapshot /tmp/s, level "debug" and check set, this gives runner resume --snapshot /tmp/s
// --log-level debug --check.
std::vector<std::string> resume_args(const fs::path& snapshot, const std::optional<std::string>& log_level, bool check) {
  std::vector<std::string> args{"runner", "resume", "--snapshot", snapshot.string()};
  if (log_level) {
    args.push_back("--log-level");
    args.push_back(*log_level);
  }
  if (check) args.push_back("--check");
  return args;
}

Result<void> run_check(const fs::path& target, const std::vector<std::string>& args, pid_t expected_pid,
                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto cannot_run = [](int err) { return failf("cannot run the target binary: {}", Error::os(err)); };
  std::array<int, 2> out_pipe{}, err_pipe{};
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 actions give it
  // descriptors 1 and 2. O_NONBLOCK lets read_available drain a pipe without blocking.
  if (::pipe2(out_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return cannot_run(errno);
  rt::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return cannot_run(errno);
  rt::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> argv_text{target.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text, which must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  process::SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, uses the target path as given without a PATH search. Its rc
  // is an error number, not a value left in errno.
  int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return cannot_run(rc);
  // The parent's write ends are closed so that each pipe reaches end-of-file once the child's
  // copies close.
  out_w.reset();
  err_w.reset();

  Collected c = collect(pid, out_r.get(), err_r.get(), deadline);
  if (!c.status) return fail("the target binary did not finish its check");
  if (!WIFEXITED(*c.status) || WEXITSTATUS(*c.status) != 0)
    return failf("the target binary rejected the snapshot: {}", runner::trim_space(runner::utf8_lossy(c.err)));
  // With expected_pid 4242, the only accepted output is "ok 4242", surrounding white space aside.
  if (runner::trim_space(runner::utf8_lossy(c.out)) != fmt::format("ok {}", expected_pid))
    return fail("the target binary did not confirm the check; is it zurno?");
  return {};
}

SavedHandlers reset_signal_handlers() {
  SavedHandlers saved;
  // Numbers the system lacks make sigaction fail and are skipped by the continue below.
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // With SA_SIGINFO the handler lives in sa_sigaction; otherwise sa_handler counts as own unless
    // it is SIG_DFL or SIG_IGN.
    bool own = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr
                                            : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (!own) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // Only signals whose reset succeeded are saved, so a restore touches exactly what was changed.
    if (::sigaction(sig, &dfl, nullptr) == 0) saved.emplace_back(sig, old);
  }
  return saved;
}

void restore_signal_handlers(const SavedHandlers& saved) {
  for (const auto& [sig, action] : saved) ::sigaction(sig, &action, nullptr);
}

Error exec_target(const fs::path& target, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{target.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // An argument with an embedded NUL would be cut short as a C string, so it is rejected with
  // EINVAL before any handler is touched.
  for (const auto& a : argv_text)
    if (a.find('\0') != std::string::npos) return Error(fmt::format("exec failed: {}", Error::os(EINVAL)));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto saved = reset_signal_handlers();
  ::execv(argv[0], argv.data());
  // errno is taken before the restore, whose sigaction calls may overwrite it.
  int err = errno;
  restore_signal_handlers(saved);
  return Error(fmt::format("exec failed: {}", Error::os(err)));
}

}  // namespace zurno::upgrade
