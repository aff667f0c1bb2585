// How long a spawn holds its caller, with nothing and with 2 GiB touched in the runner, beside
// posix_spawn (glibc: clone with CLONE_VM|CLONE_VFORK, waits for the exec) and beside a bare
// fork (what the spawns used before: its cost grows with the parent's page tables). Each
// iteration times the spawn call alone; the child (/bin/true) is reaped outside the timing.
// The 8-thread runs show the latency when many tasks start at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "process/unix_process.hpp"

extern char** environ;

namespace {

using zurno::process::ProcessSpec;

constexpr const char* kProgram = "/bin/true";

// Memory the runner has touched, kept across benchmarks of the same size.
class Touched {
 public:
  void ensure(size_t gib) {
    std::lock_guard lock(mu_);
    size_t bytes = gib << 30;
    if (bytes == bytes_) return;
    if (mem_) ::munmap(mem_, bytes_);
    mem_ = nullptr;
    bytes_ = 0;
    if (!bytes) return;
    mem_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem_ == MAP_FAILED) {
      mem_ = nullptr;
      return;
    }
    std::memset(mem_, 1, bytes);
    bytes_ = bytes;
  }

 private:
  std::mutex mu_;
  void* mem_ = nullptr;
  size_t bytes_ = 0;
};

Touched touched;

// `spawn` returns the pid; `done` drops what the spawn left open, outside the timing.
template <class Spawn, class Done>
void run(benchmark::State& state, Spawn spawn, Done done) {
  if (state.thread_index() == 0) touched.ensure(size_t(state.range(0)));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn();
    auto took = std::chrono::steady_clock::now() - start;
    if (pid <= 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    int status = 0;
    ::waitpid(pid, &status, 0);
    done();
  }
}

template <class Spawn>
void run(benchmark::State& state, Spawn spawn) {
  run(state, spawn, [] {});
}

ProcessSpec spec() { return ProcessSpec::from_argv({kProgram}); }

void BM_SpawnPlain(benchmark::State& state) {
  const ProcessSpec s = spec();
  run(state, [&] {
    auto pid = zurno::process::spawn_plain({kProgram}, s, {});
    return pid ? *pid : -1;
  });
}

void BM_SpawnPty(benchmark::State& state) {
  asio::io_context io;
  const ProcessSpec s = spec();
  std::optional<zurno::process::PtyChild> held;
  run(
      state,
      [&] {
        auto child = zurno::process::spawn_pty(io.get_executor(), s, 24, 80, {});
        if (!child) return pid_t(-1);
        held = std::move(*child);
        return held->pid();
      },
      [&] { held.reset(); });
}

void BM_PosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  run(state, [&] {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kProgram, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : pid_t(-1);
  });
}

// The same terminal set-up as spawn_pty, then posix_spawn on it in a new session (posix_spawn
// cannot make it the controlling terminal).
void BM_PosixSpawnPty(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  int master = -1;
  run(
      state,
      [&] {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) return pid_t(-1);
        int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return pid_t(-1);
        struct winsize ws {};
        ws.ws_row = 24;
        ws.ws_col = 80;
        ::ioctl(slave, TIOCSWINSZ, &ws);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, kProgram, &actions, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
        return rc == 0 ? pid : pid_t(-1);
      },
      [&] { ::close(master); });
}

void BM_Fork(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  run(state, [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(kProgram, argv, environ);
      ::_exit(127);
    }
    return pid;
  });
}

#define SPAWN_BENCH(fn)                                                                        \
  BENCHMARK(fn)->ArgName("touched_gib")->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond); \
  BENCHMARK(fn)->ArgName("touched_gib")->Arg(2)->Threads(8)->UseManualTime()->Unit(benchmark::kMicrosecond)

SPAWN_BENCH(BM_SpawnPlain);
SPAWN_BENCH(BM_SpawnPty);
SPAWN_BENCH(BM_PosixSpawn);
SPAWN_BENCH(BM_PosixSpawnPty);
SPAWN_BENCH(BM_Fork);

}  // namespace

BENCHMARK_MAIN();
