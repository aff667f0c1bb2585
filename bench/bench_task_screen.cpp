// The cost a task screen adds to parsing: the same chunks of program output fed into a bare
// screen, and through a task screen with two viewers attached (the lock, one Changed per viewer,
// the reply queue) and, in a third run, a log subscriber as well.
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "kernel/task_screen.hpp"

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

void task_screen_run(benchmark::State& state, bool with_log) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string& text = corpus();
  auto screen = kernel::SharedScreen::make(24, 80, 10'000);
  kernel::TaskScreen ts(screen, kernel::TaskId{1}, 5);
  std::vector<kernel::ChildInput> out;
  auto [tx1, rx1] = rt::unbounded<kernel::ViewerMsg>();
  auto [tx2, rx2] = rt::unbounded<kernel::ViewerMsg>();
  ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::AddViewer{kernel::Viewer{tx1, 1, {80, 24}}}}, out);
  ts.handle_input(kernel::ScreenInput{kernel::ScreenInput::AddViewer{kernel::Viewer{tx2, 2, {80, 24}}}}, out);
  auto [log_tx, log_rx] = rt::bounded<kernel::OutputItem>(kernel::kOutputCapacity);
  if (with_log) ts.add_output(log_tx);

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t at = 0;
        for (auto _ : state) {
          if (at + chunk > text.size()) at = 0;
          co_await ts.feed(std::string_view(text).substr(at, chunk), out);
          out.clear();
          at += chunk;
          // The viewers and the logger take what they were sent, as an attach session would.
          while (rx1.try_recv()) {
          }
          while (rx2.try_recv()) {
          }
          while (log_rx.try_recv()) {
          }
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

void BM_TaskScreenTwoViewers(benchmark::State& state) { task_screen_run(state, false); }
void BM_TaskScreenTwoViewersAndLog(benchmark::State& state) { task_screen_run(state, true); }

BENCHMARK(BM_BareScreen)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TaskScreenTwoViewers)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TaskScreenTwoViewersAndLog)->Arg(1024)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
