#include "process/unix_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "error/os_error.hpp"
#include "process/child_side.hpp"
#include "runtime/fd.hpp"

namespace zurno::process {

void child_reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse; they are not ours
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void child_close_range(unsigned lo, unsigned hi, unsigned limit) {
  if (lo > hi) return;
  if (::close_range(lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

namespace {

constexpr std::string_view kNulError = "data provided contains a nul byte";
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";  // what execvp searches without PATH

using rt::Fd;

// Everything the child needs, built in the parent: between the split and the exec the child only
// reads it and makes async-signal-safe calls (no allocation, no lock).
struct ExecPlan {
  std::string prog;
  std::vector<std::string> candidates;  // paths tried in order, as execvp would
  std::vector<const char*> candidate_ptrs;
  std::vector<std::string> args;  // argv[0] included
  std::vector<char*> argv;
  std::vector<char*> sh_argv;  // "/bin/sh", <the file>, argv[1..]: for scripts without "#!"
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  unsigned fd_limit = 0;  // for closing descriptors one by one where close_range is missing
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::map<std::string, std::string>> child_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (auto& [name, value] : child_env(spec)) {
    // A name with "=" would set a different variable than the one named.
    if (name.empty() || name.find('=') != std::string::npos)
      return failf("invalid environment variable name `{}`", name);
    if (value)
      vars.insert_or_assign(name, *value);
    else
      vars.erase(name);
  }
  return vars;
}

std::vector<std::string> exec_candidates(const std::string& prog, const std::map<std::string, std::string>& vars) {
  if (prog.empty()) return {};
  if (prog.find('/') != std::string::npos) return {prog};
  auto it = vars.find("PATH");
  std::string_view path = it == vars.end() ? kDefaultPath : std::string_view(it->second);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (dir.empty()) dir = ".";
    out.push_back(std::string(dir) + "/" + prog);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// A path as the child will see it: relative ones resolve against its working directory.
std::string as_child_sees(const std::string& path, const std::optional<std::string>& cwd) {
  if (!path.empty() && path[0] != '/' && cwd) return *cwd + "/" + path;
  return path;
}

// The errno execve would most likely give for `path`, 0 when it looks runnable.
int exec_check(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) < 0) return errno;
  return 0;
}

// A program that is not found or not executable, or a working directory that is missing, fails
// the spawn with the operating system's text instead of starting a child that can only fail.
// The child keeps its own report for what still goes wrong at the exec itself.
Result<void> check_runnable(const ExecPlan& p) {
  if (p.cwd) {
    struct stat st {};
    int err = ::stat(p.cwd->c_str(), &st) < 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
    if (err) return fail(Error::os(err).context(fmt::format("cannot change directory to `{}`", *p.cwd)));
  }
  bool denied = false;
  int err = ENOENT;
  for (const auto& candidate : p.candidates) {
    err = exec_check(as_child_sees(candidate, p.cwd));
    if (err == 0) return {};
    if (err == EACCES) denied = true;
  }
  return fail(Error::os(denied ? EACCES : err).context(fmt::format("cannot execute `{}`", p.prog)));
}

Result<ExecPlan> plan_exec(std::vector<std::string> argv, const ProcessSpec& spec) {
  for (const auto& a : argv)
    if (has_nul(a)) return fail(std::string(kNulError));
  if (spec.cwd && has_nul(*spec.cwd)) return fail(std::string(kNulError));
  auto vars = TRY(child_environment(spec));

  ExecPlan p;
  p.prog = argv.front();
  p.args = std::move(argv);
  p.cwd = spec.cwd;
  p.candidates = exec_candidates(p.prog, vars);  // none for an empty program: the child fails as execvp would
  for (auto& c : p.candidates) p.candidate_ptrs.push_back(c.c_str());

  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  static char sh[] = "/bin/sh";
  p.sh_argv.push_back(sh);
  p.sh_argv.push_back(nullptr);  // the file, filled in by the child
  for (size_t i = 1; i < p.args.size(); ++i) p.sh_argv.push_back(p.args[i].data());
  p.sh_argv.push_back(nullptr);

  p.env.reserve(vars.size());
  for (auto& [name, value] : vars) p.env.push_back(name + "=" + value);
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  TRY(check_runnable(p));

  struct rlimit rl {};
  p.fd_limit = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1u << 20)
                   ? static_cast<unsigned>(rl.rlim_cur)
                   : 1u << 16;
  return p;
}

// ---- Child side: async-signal-safe calls only from here to the exec. ----

// What perror prints with no prefix, without the C library's buffered streams: the program's
// terminal then shows why it could not start.
ZURNO_CHILD_SIDE void child_report(int err) {
  const char* text = ::strerrordesc_np(err);
  if (!text) text = "Unknown error";
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
}

// Tries the candidates as execvp does: a missing file moves on, a permission problem is
// remembered, anything else stops the search. Returns the errno to report.
ZURNO_CHILD_SIDE int child_exec(ExecPlan& p) {
  bool denied = false;
  int err = ENOENT;
  for (const char* path : p.candidate_ptrs) {
    ::execve(path, p.argv.data(), p.envp.data());
    err = errno;
    if (err == ENOEXEC) {
      p.sh_argv[1] = const_cast<char*>(path);
      ::execve(p.sh_argv[0], p.sh_argv.data(), p.envp.data());
      err = errno;
    }
    switch (err) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      default:
        return err;
    }
  }
  return denied ? EACCES : err;
}

[[noreturn]] ZURNO_CHILD_SIDE void pty_child(ExecPlan& p, int slave) {
  bool led = ::setsid() >= 0 && ::ioctl(slave, TIOCSCTTY, 0) >= 0;
  if (!led) ::_exit(1);
  for (int n = 0; n < 3; ++n) {
    int rc = slave == n ? ::fcntl(n, F_SETFD, 0) : ::dup2(slave, n);
    if (rc < 0) ::_exit(1);
  }
  child_reset_signals();
  if (p.cwd && ::chdir(p.cwd->c_str()) < 0) ::_exit(1);
  child_close_range(3, ~0U, p.fd_limit);
  child_report(child_exec(p));
  ::_exit(1);
}

[[noreturn]] ZURNO_CHILD_SIDE void plain_child(ExecPlan& p, int null_fd) {
  constexpr int kStatus = 127;
  child_reset_signals();
  ::setpgid(0, 0);
  for (int n = 0; n < 3; ++n) {
    if (null_fd == n)
      ::fcntl(n, F_SETFD, 0);
    else
      ::dup2(null_fd, n);
  }
  if (p.cwd && ::chdir(p.cwd->c_str()) < 0) ::_exit(kStatus);
  child_close_range(3, ~0U, p.fd_limit);
  child_exec(p);
  ::_exit(kStatus);
}

// What clone_child runs in the child. Named, not lambdas: a lambda's body would be instrumented,
// and a sanitizer's bookkeeping before the call that never returns would run on the child's stack.
struct PtyStart {
  ExecPlan& plan;
  int slave;
  [[noreturn]] ZURNO_CHILD_SIDE void operator()() const { pty_child(plan, slave); }
};
struct PlainStart {
  ExecPlan& plan;
  int null_fd;
  [[noreturn]] ZURNO_CHILD_SIDE void operator()() const { plain_child(plan, null_fd); }
};

// ---- Parent side. ----

// The child runs in the parent's memory on a stack of its own until its exec, as posix_spawn's
// does: nothing of the parent is copied, so a spawn costs the same however large the runner has
// grown (fork copies the page tables and leaves every page copy-on-write). CLONE_VFORK holds the
// calling thread until the child has exec'd or exited, so the plan it reads stays alive and it
// already leads its session or group when the spawn returns. Every signal is blocked across the
// split, so no handler of the runner runs in the child (which shares the runner's memory) before
// it resets them. `child` never returns.
constexpr size_t kChildStack = 256 << 10;  // mapped, not touched: only what the child uses costs

template <class Child>
ZURNO_CHILD_SIDE int child_entry(void* arg) {
  (*static_cast<Child*>(arg))();
  ::_exit(127);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a child that shares the runner's memory (it corrupts its own state),
// but it follows fork. A close-on-exec pipe holds the calling thread, as CLONE_VFORK does, until the
// child has exited or closed its descriptors (its last step before the exec, after it took its
// session or group).
template <class Child>
Result<pid_t> clone_child(Child& child) {
  int held[2];
  if (::pipe2(held, O_CLOEXEC) != 0) return fail(Error::os().context("cannot start a process"));
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(held[0]);
    child_entry<Child>(&child);
  }
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(held[1]);
  char byte;
  while (pid > 0 && ::read(held[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(held[0]);
  if (pid < 0) return fail(Error::os(err).context("cannot start a process"));
  return pid;
}
#else
template <class Child>
Result<pid_t> clone_child(Child& child) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(Error::os().context("cannot map a stack for the child"));
  // A guard page at the bottom: an overflowing child faults instead of writing into the runner.
  if (::mprotect(stack, static_cast<size_t>(::getpagesize()), PROT_NONE) != 0) {
    int err = errno;
    ::munmap(stack, kChildStack);
    return fail(Error::os(err).context("cannot map a stack for the child"));
  }
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_entry<Child>, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &child);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Frames the child marked on this stack would stay marked for whatever is mapped here next.
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
#endif
  ::munmap(stack, kChildStack);
  if (pid < 0) return fail(Error::os(err).context("cannot start a process"));
  return pid;
}
#endif

Result<Fd> open_slave(int master) {
  int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) return Fd(slave);
  std::vector<char> name(256);
  for (;;) {
    int rc = ::ptsname_r(master, name.data(), name.size());
    if (rc == 0) break;
    if (rc < 0) rc = errno;
    if (rc != ERANGE || name.size() >= 65536) return fail(Error::os(rc).context("cannot name the pseudo-terminal"));
    name.resize(name.size() * 2);
  }
  slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(Error::os().context("cannot open the pseudo-terminal"));
  return Fd(slave);
}

Result<void> set_window_size(int fd, uint16_t rows, uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return fail(Error::os().context("cannot set the window size"));
  return {};
}

Result<void> set_nonblocking_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::os());
  int fdflags = ::fcntl(fd, F_GETFD);
  if (fdflags < 0 || ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) < 0) return fail(Error::os());
  return {};
}

std::vector<std::string> spec_argv(const ProcessSpec& spec) {
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.prog);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return argv;
}

}  // namespace

// ---- PtyChild ----

PtyChild::PtyChild(asio::posix::stream_descriptor master, pid_t pid)
    : master_(std::make_unique<asio::posix::stream_descriptor>(std::move(master))), pid_(pid) {}

PtyChild::PtyChild(PtyChild&& o) noexcept
    : master_(std::move(o.master_)), pid_(std::exchange(o.pid_, 0)), kill_group_(o.kill_group_) {}

PtyChild& PtyChild::operator=(PtyChild&& o) noexcept {
  if (this != &o) {
    release();
    master_ = std::move(o.master_);
    pid_ = std::exchange(o.pid_, 0);
    kill_group_ = o.kill_group_;
  }
  return *this;
}

PtyChild::~PtyChild() { release(); }

void PtyChild::release() {
  if (pid_ > 0) UnixProcessWaiter::kill_registered(pid_, kill_group_);
  pid_ = 0;
  master_.reset();
}

int PtyChild::master_fd() const { return master_ ? master_->native_handle() : -1; }

asio::awaitable<void> PtyChild::wait_readable() {
  co_await master_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<void> PtyChild::wait_writable() {
  co_await master_->async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
}

Result<std::optional<size_t>> PtyChild::try_read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(master_fd(), buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    if (errno == EIO) return std::optional<size_t>(0);
    return fail(Error::os());
  }
}

asio::awaitable<Result<size_t>> PtyChild::read(std::span<char> buf) {
  for (;;) {
    auto got = CO_TRY(try_read(buf));
    if (got) co_return *got;
    co_await wait_readable();
  }
}

Result<void> PtyChild::resize(uint16_t rows, uint16_t cols) { return set_window_size(master_fd(), rows, cols); }

// ---- Spawning ----

Result<PtyChild> spawn_pty(asio::any_io_executor ex, const ProcessSpec& spec, uint16_t rows, uint16_t cols,
                           ExitListener listener) {
  auto plan = TRY(plan_exec(spec_argv(spec), spec));

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(Error::os().context("cannot open a pseudo-terminal"));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0)
    return fail(Error::os().context("cannot unlock the pseudo-terminal"));
  auto slave = TRY(open_slave(master.get()));
  TRY(set_window_size(slave.get(), rows, cols));
  TRY(set_nonblocking_cloexec(master.get()));

  uint64_t seq = UnixProcessWaiter::exit_seq();
  PtyStart child{plan, slave.get()};
  auto pid = TRY(clone_child(child));
  UnixProcessWaiter::on_exit(pid, seq, std::move(listener));
  slave.reset();

  asio::posix::stream_descriptor sd(ex);
  std::error_code ec;
  sd.assign(master.get(), ec);
  if (ec) {
    UnixProcessWaiter::kill_registered(pid, true);
    return fail(os_error(ec).context("cannot register the pseudo-terminal"));
  }
  master.release();
  return PtyChild(std::move(sd), pid);
}

Result<PtyChild> adopt_pty(asio::any_io_executor ex, pid_t pid, int master_fd) {
  Fd master(master_fd);
  // Only a child's pid may be adopted: 0, 1 and negatives would make a kill reach every process.
  if (pid <= 1) return failf("pid {}", pid);
  TRY(set_nonblocking_cloexec(master.get()));
  asio::posix::stream_descriptor sd(ex);
  std::error_code ec;
  sd.assign(master.get(), ec);
  if (ec) return fail(os_error(ec));
  master.release();
  return PtyChild(std::move(sd), pid);
}

Result<pid_t> spawn_plain(const std::vector<std::string>& argv, const ProcessSpec& spec, ExitListener listener) {
  if (argv.empty()) return fail("empty command");
  auto plan = TRY(plan_exec(argv, spec));
  Fd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_dev.get() < 0) return fail(Error::os().context("cannot open /dev/null"));

  uint64_t seq = UnixProcessWaiter::exit_seq();
  PlainStart child{plan, null_dev.get()};
  auto cloned = clone_child(child);
  null_dev.reset();
  auto pid = TRY(std::move(cloned));
  UnixProcessWaiter::on_exit(pid, seq, std::move(listener));
  return pid;
}

asio::awaitable<Result<void>> write_pty(PtyChild& child, std::span<const char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(child.master_fd(), bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(Error::os());
    co_await child.wait_writable();
  }
  co_return Result<void>{};
}

Result<void> kill_pid(pid_t pid, int signal, bool group) {
  if (pid <= 1) return failf("invalid pid {}", pid);
  if (::kill(group ? -pid : pid, signal) < 0) return fail(Error::os());
  return {};
}

}  // namespace zurno::process
