// A process task's output path against the bare terminal: the same child writes 256 MiB of text
// lines through its pseudo-terminal, once read raw and thrown away, once through a process task
// (ready-line scan, screen with scrollback, log file) and once through a process task without a
// log. Also the memory of 100 idle tasks whose screens each hold 10,000 lines of history, and the
// memory per task of 1,000 and 10,000 tasks that never ran and that printed 24 lines. The output
// benchmarks also count CPU time per MiB, of the loop thread and of the whole process.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "kernel/kernel_message.hpp"
#include "process/unix_process.hpp"
#include "process/unix_processes_waiter.hpp"
#include "task/process_task.hpp"

namespace {

using namespace zurno;
using namespace std::chrono_literals;

constexpr uint64_t kOutputBytes = 256ull << 20;
constexpr int kIdleTasks = 100;
constexpr int kHistoryLines = 10'000;

// The writer: 256 MiB of 100-column text lines.
process::ProcessSpec writer() {
  return process::ProcessSpec::from_argv(
      {"/bin/sh", "-c",
       "yes 'INFO 2026-12-12T21:00:00Z request served in 12ms path=/api/v1/items?page=3 status=200 bytes=5123' "
       "| head -c " + std::to_string(kOutputBytes)});
}

// CPU seconds of a clock (this process, or the calling thread).
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One event loop with the child reaper for the whole run.
struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Loop() { (void)process::UnixProcessWaiter::init_running(io.get_executor()); }
  ~Loop() {
    (void)process::UnixProcessWaiter::uninit();
    work.reset();
    io.stop();
    thread.join();
  }
};

Loop& loop() {
  static Loop l;
  return l;
}

// The loop thread's CPU seconds so far.
double loop_cpu_seconds() {
  return asio::post(loop().io, asio::use_future([] { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); })).get();
}

// CPU per MiB of output, of the loop thread and of the whole process (children not counted): under
// load, elapsed times swing with the machine, CPU spent far less.
struct CpuMeter {
  double loop0 = loop_cpu_seconds();
  double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  void report(benchmark::State& state, uint64_t bytes) const {
    double mib = static_cast<double>(bytes) / (1 << 20);
    state.counters["loop_cpu_ms_per_MiB"] = (loop_cpu_seconds() - loop0) * 1000 / mib;
    state.counters["cpu_ms_per_MiB"] = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0) * 1000 / mib;
  }
};

// A process task outside a kernel: its reports arrive on `reports`.
struct LoneTask {
  std::optional<kernel::TaskMailbox> mailbox;
  rt::Receiver<kernel::KernelEnvelope> reports;
  kernel::ScreenHandle screen;

  LoneTask(kernel::TaskId id, task::ProcessTaskSpec spec) {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    reports = std::move(rx);
    auto add = task::new_process_task(task::ProcessTaskEnv{loop().io.get_executor()}, id, std::nullopt, std::move(spec));
    screen = add.reg.screen;
    mailbox.emplace(add.spawner(kernel::KernelSender(std::make_shared<std::atomic<uint64_t>>(1000), std::move(tx), id)));
  }
  void send(kernel::TaskMsg msg) {
    std::vector<kernel::TaskReport> gone;
    mailbox->send(std::move(msg), gone);
  }
  // Waits for an exit report (bounded).
  bool wait_exit(std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto env = reports.recv_blocking(1s);
      if (env && std::holds_alternative<kernel::KernelMsg::Exited>(env->first.v)) return true;
    }
    return false;
  }
};

void BM_RawPty(benchmark::State& state) {
  for (auto _ : state) {
    CpuMeter cpu;
    auto start = std::chrono::steady_clock::now();
    auto body = []() -> asio::awaitable<uint64_t> {
      auto ex = co_await asio::this_coro::executor;
      auto child = process::spawn_pty(ex, writer(), 24, 80, [](const kernel::ExitInfo&) {});
      if (!child) co_return 0;
      std::vector<char> buf(8192);
      uint64_t total = 0;
      for (;;) {
        auto n = co_await child->read(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      co_return total;
    };
    auto fut = asio::co_spawn(loop().io, body(), asio::use_future);
    uint64_t total = fut.get();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["pty_bytes"] = static_cast<double>(total);
    cpu.report(state, total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}

// state.range(0): 1 with a log file, 0 without.
void BM_ProcessTask(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("zurno-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    task::ProcessTaskSpec spec;
    spec.process = writer();
    spec.ready = task::ReadySpec{config::ReadyLog{"a text that never comes"}, {}};
    if (state.range(0) == 1) spec.log = task::LogSpec{"bench", dir.string(), std::nullopt, true, true};
    LoneTask t(kernel::TaskId{1}, std::move(spec));
    CpuMeter cpu;
    auto start = std::chrono::steady_clock::now();
    t.send(kernel::TaskMsg::Start{});
    if (!t.wait_exit(600s)) state.SkipWithError("the task did not finish");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.report(state, kOutputBytes);
    t.mailbox.reset();
    while (!t.reports.is_closed()) t.reports.recv_blocking(1s);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}

uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleTasksMemory(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t before = resident_bytes();
    std::vector<std::unique_ptr<LoneTask>> tasks;
    for (int i = 0; i < kIdleTasks; ++i) {
      task::ProcessTaskSpec spec;
      spec.process = process::ProcessSpec::from_argv(
          {"/bin/sh", "-c", "i=0; while [ $i -lt " + std::to_string(kHistoryLines + 24) +
                                " ]; do echo \"line $i of the history of an idle task\"; i=$((i+1)); done"});
      spec.scrollback_len = kHistoryLines;
      tasks.push_back(std::make_unique<LoneTask>(kernel::TaskId{static_cast<uint64_t>(i + 1)}, std::move(spec)));
      tasks.back()->send(kernel::TaskMsg::Start{});
    }
    for (auto& t : tasks)
      if (!t->wait_exit(120s)) state.SkipWithError("a task did not finish");
    uint64_t after = resident_bytes();
    state.counters["tasks"] = kIdleTasks;
    state.counters["rss_bytes_per_task"] = static_cast<double>(after - before) / kIdleTasks;
    for (auto& t : tasks) t->mailbox.reset();
    for (auto& t : tasks)
      while (!t->reports.is_closed()) t->reports.recv_blocking(1s);
  }
}

// state.range(0) tasks that never ran (state.range(1) == 0) or that each printed 24 lines.
void BM_TaskMemory(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const bool printed = state.range(1) == 1;
  for (auto _ : state) {
    uint64_t before = resident_bytes();
    std::vector<std::unique_ptr<LoneTask>> tasks;
    for (int i = 0; i < n; ++i) {
      task::ProcessTaskSpec spec;
      spec.process = process::ProcessSpec::from_argv(
          {"/bin/sh", "-c", "i=0; while [ $i -lt 24 ]; do echo \"line $i of a short task\"; i=$((i+1)); done"});
      tasks.push_back(std::make_unique<LoneTask>(kernel::TaskId{static_cast<uint64_t>(i + 1)}, std::move(spec)));
    }
    if (printed) {
      // A few at a time: the machine's process limit is not the subject.
      for (int first = 0; first < n; first += 100) {
        int last = std::min(n, first + 100);
        for (int i = first; i < last; ++i) tasks[i]->send(kernel::TaskMsg::Start{});
        for (int i = first; i < last; ++i)
          if (!tasks[i]->wait_exit(120s)) state.SkipWithError("a task did not finish");
      }
    } else {
      std::this_thread::sleep_for(500ms);  // the loop thread runs each new task's coroutine
    }
    uint64_t after = resident_bytes();
    state.counters["rss_bytes_per_task"] = (static_cast<double>(after) - static_cast<double>(before)) / n;
    for (auto& t : tasks) t->mailbox.reset();
    for (auto& t : tasks)
      while (!t->reports.is_closed()) t->reports.recv_blocking(1s);
  }
}

BENCHMARK(BM_RawPty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessTask)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTasksMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskMemory)->Args({1000, 0})->Args({10000, 0})->Args({1000, 1})->Args({10000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
