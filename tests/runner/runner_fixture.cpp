#include "runner/runner_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>

#include "config/config.hpp"
#include "protocol/conn.hpp"
#include "runner/lockfile.hpp"
#include "runner/rpc_client.hpp"
#include "support/helper_child.hpp"
#include "support/send_signal.hpp"

extern char** environ;

namespace zurno::runner::testing {

namespace {

void append_line(const char* path, const std::string& line) {
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool send_frame(int fd, const protocol::CtlMsg& message) {
  auto payload = protocol::encode_ctl(message);
  if (!payload) return false;
  uint32_t len = uint32_t(payload->size() + 1);
  std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
  return write_whole(fd, frame + *payload);
}

// Answers hello with hello and every request with {"pid": <this pid>}, until the client leaves.
void serve_connection(int fd) {
  protocol::ByteQueue input;
  for (;;) {
    auto raw = protocol::decode_frame(input);
    if (!raw) return;
    if (*raw) {
      auto ctl = protocol::decode_ctl_payload((*raw)->payload);
      if (!ctl) return;
      if (!*ctl) continue;
      if (std::holds_alternative<protocol::Hello>(**ctl)) {
        if (!send_frame(fd, protocol::Hello::current())) return;
      } else if (const auto* req = std::get_if<protocol::Request>(&**ctl)) {
        protocol::Json result = {{"pid", ::getpid()}};
        if (!send_frame(fd, protocol::Response::ok(req->id, std::move(result)))) return;
      }
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    auto tail = input.reserve_tail();
    ssize_t n = ::read(fd, tail.data(), tail.size());
    if (n <= 0) return;
    input.commit_tail(size_t(n));
  }
}

// A listening socket at `path`, mode 0600.
int listen_at(const fs::path& path, bool drop_to_nobody = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::chmod(path.c_str(), 0600);
  // The peer credentials a client sees are taken when listen is called.
  if (drop_to_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return -1;
  if (::listen(fd, 64) != 0) return -1;
  return fd;
}

// Accepts and serves connections until nobody has connected for a minute.
int serve(int listen_fd) {
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return 0;
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve_connection(conn);
    ::close(conn);
  }
}

Result<config::RunnerIdentity> identity_from(const std::vector<std::string>& args, size_t from) {
  // `--dir <root> --kind <kind>`
  std::optional<fs::path> root;
  config::RunnerKind kind = config::RunnerKind::Project;
  for (size_t i = from; i + 1 < args.size(); i += 2) {
    if (args[i] == "--dir") root = args[i + 1];
    if (args[i] == "--kind") kind = config::runner_kind_from_name(args[i + 1]).value_or(kind);
  }
  if (!root) return fail("no --dir");
  return config::RunnerIdentity::create(kind, *root);
}

}  // namespace

// The stand-in runner: `runner run --dir <root> --kind <kind>`. A file `fake-fail` in the root
// makes its start-up fail (error file); `fake-exit` makes it end right after publishing, before
// it listens. With the lock taken, `fake-busy` keeps it working (using CPU, as a runner loading a
// large project does) until the file is gone, and `fake-stall` makes it wait for ever, working
// not at all.
ZURNO_TEST_HELPER(fake_runner) {
  const char* log = std::getenv(kRunnerLogVar);
  append_line(log, fmt::format("start {}", ::getpid()));
  if (args.size() < 2 || args[0] != "runner" || args[1] != "run") return 2;
  auto identity = identity_from(args, 2);
  if (!identity) return 2;
  auto lock = RunnerLock::acquire(*identity);
  if (!lock) {
    append_line(log, fmt::format("lost {}", ::getpid()));
    return 1;
  }
  std::error_code ec;
  while (fs::exists(identity->root / "fake-busy", ec)) {
  }
  if (fs::exists(identity->root / "fake-stall", ec)) {
    for (;;) ::pause();
  }
  if (fs::exists(identity->root / "fake-fail", ec)) {
    (void)write_atomic(lock->paths.error, "stand-in start-up failed\n");
    return 1;
  }
  if (fs::exists(identity->root / "fake-exit", ec)) {
    // Publishes, then dies before it ever listens.
    append_line(log, fmt::format("won {}", ::getpid()));
    return write_runner_record(*lock, *identity, {}) ? 0 : 4;
  }
  int listen_fd = listen_at(lock->paths.sock);
  if (listen_fd < 0) return 3;
  if (!write_runner_record(*lock, *identity, {})) return 4;
  append_line(log, fmt::format("won {}", ::getpid()));
  return serve(listen_fd);
}

// What a detached runner finds itself with, written to the probe file.
ZURNO_TEST_HELPER(probe) {
  const char* out = std::getenv(kProbeOutVar);
  if (!out) return 2;
  std::ostringstream text;
  text << "pid=" << ::getpid() << "\n";
  text << "sid=" << ::getsid(0) << "\n";
  text << "cwd=" << fs::current_path().string() << "\n";
  mode_t mask = ::umask(0);
  ::umask(mask);
  text << "umask=" << fmt::format("{:04o}", mask) << "\n";
  text << "argv=";
  for (size_t i = 0; i < args.size(); ++i) text << (i ? " " : "") << args[i];
  text << "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    text << "fd" << fd << "=" << fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string() << "\n";
  }
  int extra = 0;
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++extra;
  text << "extra_fds=" << extra << "\n";
  const char* mark = std::getenv("ZURNO_TEST_PROBE_MARK");
  text << "mark=" << (mark ? mark : "") << "\n";
  std::string tmp_path = std::string(out) + ".tmp";
  {
    std::ofstream f(tmp_path);
    f << text.str();
  }
  return std::rename(tmp_path.c_str(), out) == 0 ? 0 : 1;
}

// Holds the runner lock of `--dir <root> --kind <kind>`; with `serve` also listens and publishes
// its record. Prints "ready" and waits to be killed.
ZURNO_TEST_HELPER(hold_lock) {
  auto identity = identity_from(args, 0);
  if (!identity) return 2;
  auto lock = RunnerLock::acquire(*identity);
  if (!lock) {
    std::printf("error %s\n", lock.error().full().c_str());
    return 1;
  }
  if (args.back() == "serve") {
    if (listen_at(lock->paths.sock) < 0) return 3;
    if (!write_runner_record(*lock, *identity, {})) return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Listens at the path as the user nobody, prints "ready" and waits to be killed.
ZURNO_TEST_HELPER(foreign_listener) {
  if (args.empty() || listen_at(args[0], true) < 0) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// A client: connects to the project runner of the root (starting it when needed), asks for one
// request and prints the pid the runner answers with, or "error <text>".
ZURNO_TEST_HELPER(connect_client) {
  if (args.empty()) return 2;
  auto identity = config::RunnerIdentity::project(args[0]);
  if (!identity) return 2;
  asio::io_context io;
  const protocol::RpcRequest request{protocol::LsParams{}};  // named: the coroutine starts after this statement
  auto fut = asio::co_spawn(io, rpc_call(request, *identity, true), asio::use_future);
  io.run();
  auto result = fut.get();
  if (!result) {
    std::printf("error %s\n", result.error().full().c_str());
    return 1;
  }
  std::printf("%s\n", result->value("pid", protocol::Json(-1)).dump().c_str());
  return 0;
}

// --- Child ----------------------------------------------------------------------------------------

Child::Child(const std::string& helper, std::vector<std::string> args) {
  auto argv_s = zurno::testing::helper_argv(helper, std::move(args));
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      buffered_(std::move(o.buffered_)),
      reaped_(o.reaped_) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    zurno::testing::send_signal(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, size_t(n));
  }
}

int Child::wait(std::chrono::milliseconds bound) {
  int status = 0;
  bool done = eventually(
      [&] {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      bound);
  if (!done) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill(int sig) { zurno::testing::send_signal(pid_, sig); }

// --- files ----------------------------------------------------------------------------------------

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// --- fixture --------------------------------------------------------------------------------------

void RunnerTest::SetUp() {
  // Detached runners are adopted by this process, so that tests can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  old_cwd_ = fs::current_path();
  ::setenv(kRunnerLogVar, runner_log().c_str(), 1);
  ::setenv(kProbeOutVar, probe_out().c_str(), 1);
  ::unsetenv("ZURNO_RUNNER_ROOT");
  ::unsetenv("ZURNO_RUNNER_KIND");
  thread_ = std::thread([this] { io_.run(); });
}

void RunnerTest::TearDown() {
  work_.reset();
  io_.stop();
  thread_.join();
  for (pid_t pid : started_runners()) {
    zurno::testing::send_signal(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Intermediate children of detached starts that nobody else waited for.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  fs::current_path(old_cwd_);
  ::unsetenv(kRunnerLogVar);
  ::unsetenv(kProbeOutVar);
}

fs::path RunnerTest::make_dir(const std::string& rel) {
  fs::path dir = tmp() / rel;
  fs::create_directories(dir);
  return fs::canonical(dir);
}

config::RunnerIdentity RunnerTest::project(const fs::path& root) {
  auto id = config::RunnerIdentity::project(root);
  EXPECT_TRUE(id.has_value()) << id.error().full();
  return *id;
}

namespace {
fs::path write_script(const fs::path& path, const std::string& helper) {
  write_file(path, fmt::format("#!/bin/sh\nexec '{}' --zurno-helper {} \"$@\"\n", zurno::testing::self_exe(), helper));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}
}  // namespace

fs::path RunnerTest::fake_kernel() { return write_script(tmp() / "bin" / "fake-zurno", "fake_runner"); }
fs::path RunnerTest::probe_kernel() { return write_script(tmp() / "bin" / "probe-zurno", "probe"); }

std::vector<std::string> RunnerTest::runner_log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(runner_log()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> RunnerTest::started_runners() const {
  std::vector<pid_t> pids;
  for (const auto& line : runner_log_lines())
    if (line.starts_with("start ")) pids.push_back(pid_t(std::stol(line.substr(6))));
  return pids;
}

}  // namespace zurno::runner::testing
