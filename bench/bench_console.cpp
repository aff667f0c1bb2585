// One full console frame at 160 x 40 with 1,000 tasks in the list (in groups of ten), the
// selected task's screen full of coloured text in the pane, the hint box drawn; and the same
// frame with the selection far down the list, so that the scrolling and row lookups count.
// Beside it, its peer on the viewer's side: the screen differ turning that frame into terminal
// bytes, the whole of it for a new viewer and the change after one selection move.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.hpp"
#include "console/app.hpp"
#include "task/shared_screen.hpp"
#include "term/screen_differ.hpp"

namespace {

using namespace zurno;
using kernel::TaskId;

constexpr int kTasks = 1000;

struct Rig {
  kernel::ScreenHandle screen = kernel::SharedScreen::make(24, 80, 0);
  rt::Receiver<kernel::KernelEnvelope> kernel_rx;
  rt::Receiver<kernel::ViewerMsg> viewer_rx;
  std::unique_ptr<console::ConsoleApp> app;

  Rig() {
    auto config = std::make_shared<config::Config>(config::Config::make_default());
    console::ConsoleContext ctx{{}, config, std::make_shared<console::KeyLookup>(console::build_key_lookup(config->keymap)), {}};
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    kernel_rx = std::move(rx);
    app = std::make_unique<console::ConsoleApp>(
        ctx, kernel::KernelSender(std::make_shared<std::atomic<std::uint64_t>>(1), tx, TaskId{1}), screen, 1);
    auto [vtx, vrx] = rt::unbounded<kernel::ViewerMsg>();
    viewer_rx = std::move(vrx);
    app->handle_event(console::ScreenInput{console::ScreenInput::AddViewer{kernel::Viewer{vtx, 9, {160, 40}}}});
    std::optional<TaskId> prev;
    std::vector<term::ScreenReply> replies;
    for (int i = 0; i < kTasks; ++i) {
      kernel::TreeEvent ev;
      ev.kind = kernel::TreeEvent::Kind::Added;
      ev.path = *kernel::TaskPath::parse(fmt::format("group{:03}/task{:03}", i / 10, i));
      ev.state = i % 3 == 0 ? kernel::TaskState::of(kernel::TaskState::Kind::Running) : kernel::TaskState{};
      ev.screen = kernel::SharedScreen::make(37, 128, 0);
      {
        auto g = ev.screen->write();
        for (int line = 0; line < 40; ++line)
          g->feed(fmt::format("\x1b[3{}mline {} of task {}: the quick brown fox jumps over the lazy dog\r\n",
                              line % 8, line, i),
                  replies);
      }
      ev.before = prev;
      TaskId id{static_cast<std::uint64_t>(100 + i)};
      app->handle_tree_event(id, ev);
      prev = id;
    }
    app->rebuild_rows();
    app->apply_action(std::nullopt, config::Action::select_task(1));
    while (kernel_rx.try_recv()) {
    }
  }
};

void BM_ConsoleFrame(benchmark::State& state) {
  Rig rig;
  if (state.range(0)) rig.app->apply_action(std::nullopt, config::Action::select_task(kTasks - 5));
  for (auto _ : state) benchmark::DoNotOptimize(rig.app->compose_frame());
  state.SetLabel("160x40, 1000 tasks");
}
BENCHMARK(BM_ConsoleFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A frame after the tree changed: the rows are rebuilt first.
void BM_ConsoleFrameAfterRebuild(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.app->tree().mark_dirty();
    benchmark::DoNotOptimize(rig.app->compose_frame());
  }
}
BENCHMARK(BM_ConsoleFrameAfterRebuild)->Unit(benchmark::kMicrosecond);

void BM_DiffWholeFrame(benchmark::State& state) {
  Rig rig;
  rig.app->compose_frame();
  std::string out;
  for (auto _ : state) {
    term::ScreenDiffer differ;
    std::string title;
    out.clear();
    auto g = rig.screen->read();
    differ.diff(*g, nullptr, title, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DiffWholeFrame)->Unit(benchmark::kMicrosecond);

// A selection move: one frame drawn and the change sent, as one key press costs a viewer.
void BM_SelectionMoveFrameAndDiff(benchmark::State& state) {
  Rig rig;
  term::ScreenDiffer differ;
  std::string title, out;
  rig.app->compose_frame();
  differ.diff(*rig.screen->read(), nullptr, title, out);
  std::size_t bytes = 0;
  for (auto _ : state) {
    rig.app->apply_action(std::nullopt, config::Action::of(config::Action::Kind::NextTask));
    rig.app->compose_frame();
    out.clear();
    differ.diff(*rig.screen->read(), nullptr, title, out);
    bytes += out.size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SelectionMoveFrameAndDiff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
