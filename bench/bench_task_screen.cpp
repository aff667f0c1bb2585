// The cost a task screen adds to parsing: the same chunks of program output fed into a bare
// screen, and through a task screen with two viewers attached (the lock, one Changed per viewer,
// the reply queue) and, in a third run, a log subscriber as well; then the first two interleaved.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "task/task_screen.hpp"

namespace {

using namespace zurno;

constexpr std::size_t kCorpusBytes = 8u << 20;

// Coloured log lines, as a busy server prints them.
const std::string& corpus() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kCorpusBytes + 256);
    std::mt19937 rng(1);
    while (out.size() < kCorpusBytes) {
      out += "\x1b[32mINFO\x1b[0m ";
      for (int i = 0; i < 100; ++i) out.push_back(static_cast<char>(' ' + rng() % 95));
      out += "\r\n";
    }
    out.resize(kCorpusBytes);
    return out;
  }();
  return text;
}

void BM_BareScreen(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string& text = corpus();
  term::Screen screen(24, 80, 10'000);
  std::vector<term::ScreenReply> replies;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + chunk > text.size()) at = 0;
    screen.feed(std::string_view(text).substr(at, chunk), replies);
    replies.clear();
    at += chunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// A task screen with two viewers attached (and optionally a log subscriber), whose ends take what
// they are sent, as attach sessions and a logger would.
struct Rig {
  kernel::ScreenHandle screen = kernel::SharedScreen::make(24, 80, 10'000);
  kernel::TaskScreen ts{screen, kernel::TaskId{1}, 5};
  std::vector<kernel::ChildInput> out;
  std::vector<rt::Receiver<kernel::ViewerMsg>> viewers;
  rt::Receiver<kernel::OutputItem> log;

  explicit Rig(bool with_log) {
    for (std::uint64_t id = 1; id <= 2; ++id) {
      auto [tx, rx] = rt::unbounded<kernel::ViewerMsg>();
      ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::AddViewer{kernel::Viewer{tx, id, {80, 24}}}}, out);
      viewers.push_back(std::move(rx));
    }
    auto [log_tx, log_rx] = rt::bounded<kernel::OutputItem>(kernel::kOutputCapacity);
    if (with_log) ts.add_output(log_tx);
    log = std::move(log_rx);
    out.clear();
  }
  void drain() {
    for (auto& rx : viewers)
      while (rx.try_recv()) {
      }
    while (log.try_recv()) {
    }
  }
};

// Runs `body` as the coroutine a task would feed from.
template <class Body>
void on_loop(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

void task_screen_run(benchmark::State& state, bool with_log) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string& text = corpus();
  Rig rig(with_log);
  on_loop([&]() -> asio::awaitable<void> {
    std::size_t at = 0;
    for (auto _ : state) {
      if (at + chunk > text.size()) at = 0;
      co_await rig.ts.feed(std::string_view(text).substr(at, chunk), rig.out);
      rig.out.clear();
      at += chunk;
      rig.drain();
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// Both in one loop, chunk by chunk, so that the load of a shared machine falls on both alike:
// the counter `ratio` is the task screen's time over the bare screen's.
void BM_Interleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string& text = corpus();
  term::Screen bare(24, 80, 10'000);
  std::vector<term::ScreenReply> replies;
  Rig rig(false);
  Clock::duration bare_time{}, task_time{};
  on_loop([&]() -> asio::awaitable<void> {
    std::size_t at = 0;
    for (auto _ : state) {
      if (at + chunk > text.size()) at = 0;
      const auto piece = std::string_view(text).substr(at, chunk);
      auto t0 = Clock::now();
      bare.feed(piece, replies);
      replies.clear();
      auto t1 = Clock::now();
      co_await rig.ts.feed(piece, rig.out);
      rig.out.clear();
      auto t2 = Clock::now();
      bare_time += t1 - t0;
      task_time += t2 - t1;
      at += chunk;
      rig.drain();
    }
  });
  state.counters["ratio"] = static_cast<double>(task_time.count()) / static_cast<double>(bare_time.count());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

void BM_TaskScreenTwoViewers(benchmark::State& state) { task_screen_run(state, false); }
void BM_TaskScreenTwoViewersAndLog(benchmark::State& state) { task_screen_run(state, true); }

BENCHMARK(BM_BareScreen)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TaskScreenTwoViewers)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TaskScreenTwoViewersAndLog)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Interleaved)->Arg(1024)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
