// One task printing a large amount of scrolling text while one client is attached, measured
// three ways in one run: the real `zurno run` client on a pseudo-terminal (bytes and bytes per
// second reaching its terminal), a protocol client of this program attached to the same kind of
// task (bytes and frames on the socket), and the same output through tmux with a client attached
// on a pseudo-terminal. Every task waits for a start file, so timing begins once the client has
// painted its first frame.
//
// Usage: bench_attach [MiB] (default 64). Needs tmux on PATH for the third figure.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "config/runner_identity.hpp"
#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"
#include "runner/rpc_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zurno;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kCols = 100;
constexpr uint16_t kRows = 30;

struct Drained {
  size_t bytes = 0;
  double seconds = 0;  // from the start file to the end of the output
  int status = -1;
};

// In a forked child: runs `argv` in `cwd`, or exits 126 (no directory) or 127 (no program).
[[noreturn]] void exec_in(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

pid_t spawn_in_pty(const std::vector<std::string>& argv, const fs::path& cwd, int& master) {
  winsize ws{kRows, kCols, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    exec_in(argv, cwd);
  }
  return pid;
}

// Reads the terminal until the program ends; creates `go` once the first bytes have arrived and
// counts what comes after.
Drained drain(int master, pid_t pid, const fs::path& go) {
  Drained d;
  bool started = false;
  Clock::time_point t0;
  char buf[1 << 16];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int ready = ::poll(&p, 1, started ? 60000 : 200);
    if (ready == 0 && !started) {
      // The client shows its first frame, or nothing at all: either way the task may start now.
      std::ofstream(go) << "go";
      started = true;
      t0 = Clock::now();
      continue;
    }
    if (ready <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program and every other holder of the terminal are gone
    if (started) d.bytes += static_cast<size_t>(n);
  }
  d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  int status = 0;
  ::waitpid(pid, &status, 0);
  d.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(master);
  return d;
}

std::string task_script(const std::string& go, size_t bytes) {
  // Numbered lines, so that every scroll changes every row.
  return "while [ ! -e " + go + " ]; do sleep 0.01; done; seq -f 'line %09g: the quick brown fox jumps over the lazy dog' 1 " +
         std::to_string(bytes / 40) + " | head -c " + std::to_string(bytes);
}

int run_quiet(const std::vector<std::string>& argv, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    exec_in(argv, cwd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SocketCount {
  size_t out_bytes = 0;    // payload of output frames
  size_t frame_bytes = 0;  // every frame with its header
  size_t frames = 0;
  double seconds = 0;
};

// Attaches to `target` with until_exit and reads every frame at full speed until the bye.
asio::awaitable<Result<SocketCount>> count_socket(config::RunnerIdentity identity, kernel::Target target, fs::path go) {
  runner::ConnectOptions options;  // named: g++ 12 destroys temporaries of a co_await twice
  auto connected = co_await runner::connect_runner(identity, false, std::move(options));
  runner::RunnerConn conn = CO_TRY(std::move(connected));
  auto hello = co_await protocol::client_hello(conn.reader, conn.writer);
  CO_TRY(std::move(hello));
  protocol::RpcRequest attach{protocol::AttachParams{target, kCols, kRows, true}};
  protocol::Request req = protocol::Request::from_rpc(attach);
  req.id = 1;
  protocol::CtlMsg msg(std::move(req));
  auto sent = co_await protocol::send_ctl(conn.writer, msg);
  CO_TRY(std::move(sent));
  SocketCount c;
  bool started = false;
  Clock::time_point t0;
  for (;;) {
    auto frame = co_await conn.reader.read_frame();
    auto got = CO_TRY(std::move(frame));
    if (!got) break;
    if (got->kind == protocol::FrameKind::Out) {
      if (!started) {
        std::ofstream(go) << "go";
        started = true;
        t0 = Clock::now();
        continue;
      }
      c.out_bytes += got->out.size();
      c.frame_bytes += got->out.size() + protocol::kFrameHeader + 1;
      ++c.frames;
    } else if (std::holds_alternative<protocol::Bye>(got->ctl)) {
      break;
    }
  }
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  co_return c;
}

size_t g_total = 0;

// The bytes shown, and the task's output rate while it was shown (the raw bytes over the time).
void report(const char* what, size_t bytes, double seconds) {
  std::printf("%-34s %12zu bytes %8.3f s %9.1f MiB/s shown, task output %7.1f MiB/s\n", what, bytes, seconds,
              bytes / seconds / (1 << 20), g_total / seconds / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  size_t total = mib << 20;
  g_total = total;
  fs::path zurno = fs::canonical("/proc/self/exe").parent_path() / "zurno";
  char tmpl[] = "/tmp/zurno-bench-attach-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  for (const char* var : {"XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    fs::path dir = root / var;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv(var, dir.c_str(), 1);
  }
  ::unsetenv("TMUX");
  fs::path project = root / "project";
  fs::create_directories(project);
  std::ofstream(project / "zurno.yaml") << "tasks: {}\n";
  std::printf("raw output of the task: %zu bytes, terminal %ux%u\n", total, kCols, kRows);

  // 1. The real client on a terminal.
  {
    int master = -1;
    fs::path go = project / "go1";
    pid_t pid = spawn_in_pty({zurno.string(), "run", "t1", "--", "sh", "-c", task_script(go.string(), total)}, project,
                             master);
    Drained d = drain(master, pid, go);
    report("zurno run: terminal", d.bytes, d.seconds);
    if (d.status != 0) std::printf("  (zurno run ended with status %d)\n", d.status);
  }

  // 2. The bytes on the socket, read as fast as they come.
  {
    fs::path go = project / "go2";
    run_quiet({zurno.string(), "spawn", "t2", "--", "sh", "-c", task_script(go.string(), total)}, project);
    asio::io_context io;
    auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project);
    auto target = kernel::parse_target("t2");
    auto fut = asio::co_spawn(io, count_socket(*identity, *target, go), asio::use_future);
    io.run();
    auto counted = fut.get();
    if (counted) {
      report("zurno attach: output on the socket", counted->out_bytes, counted->seconds);
      std::printf("%-34s %12zu bytes in %zu frames (%.2f%% of the raw output)\n", "  frames with headers",
                  counted->frame_bytes, counted->frames, 100.0 * counted->frame_bytes / total);
    } else {
      std::printf("socket count failed: %s\n", counted.error().full().c_str());
    }
  }
  {
    // The runner is asked to quit through the protocol, as `runner stop` may not exist yet.
    asio::io_context io;
    auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project);
    protocol::RpcRequest quit{command::Command::plain(command::Command::Verb::Quit)};
    auto fut = asio::co_spawn(io, runner::rpc_call(quit, *identity, false), asio::use_future);
    io.run();
  }

  // 3. tmux, with a client attached on a terminal.
  if (run_quiet({"tmux", "-V"}, project) == 0) {
    fs::path sock = root / "tmux.sock";
    fs::path go = project / "go3";
    run_quiet({"tmux", "-S", sock.string(), "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(kCols), "-y",
               std::to_string(kRows), "sh -c \"" + task_script(go.string(), total) + "\""},
              project);
    int master = -1;
    pid_t pid = spawn_in_pty({"tmux", "-S", sock.string(), "attach"}, project, master);
    Drained d = drain(master, pid, go);
    report("tmux attach: terminal", d.bytes, d.seconds);
    run_quiet({"tmux", "-S", sock.string(), "kill-server"}, project);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
