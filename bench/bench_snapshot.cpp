// Saving and restoring a runner's tasks: 1,000 process tasks whose screens hold 1,000 history
// lines each, written as one snapshot document and read back (the work `down` and the next start
// do besides the file system). The document's size is reported as a counter.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "snapshot/task_record.hpp"
#include "upgrade/snapshot_document.hpp"

namespace {

using namespace zurno;

constexpr int kTasks = 1000;
constexpr int kHistoryLines = 1000;

const upgrade::Snapshot& document() {
  static const upgrade::Snapshot doc = [] {
    upgrade::Snapshot s;
    term::Screen screen(24, 80, kHistoryLines);
    std::vector<term::ScreenReply> replies;
    std::string out;
    for (int i = 0; i < kHistoryLines + 24; ++i) {
      out += "\x1b[32mINFO\x1b[m request " + std::to_string(i) + " served in " + std::to_string(i % 97) + " ms\r\n";
    }
    screen.feed(out, replies);
    for (int i = 0; i < kTasks; ++i) {
      snapshot::Task t;
      t.id = kernel::TaskId{uint64_t(i) + 2};
      t.path = "svc/task" + std::to_string(i);
      t.saved_pin = i % 2 == 0;
      auto p = std::make_shared<snapshot::ProcessTask>();
      p->spec = {"server", {"--port", std::to_string(8000 + i)}, "/srv", {{"PORT", std::to_string(8000 + i)}}};
      p->scrollback_len = kHistoryLines;
      p->mouse_scroll_speed = 5;
      p->screen = screen;
      t.kind = snapshot::TaskKind::of_process(std::move(p));
      s.tasks.push_back(std::move(t));
    }
    s.next_task_id = kTasks + 2;
    return s;
  }();
  return doc;
}

void BM_SaveTasks(benchmark::State& state) {
  const auto& doc = document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = upgrade::write_snapshot(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_SaveTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreTasks(benchmark::State& state) {
  const std::string text = upgrade::write_snapshot(document());
  for (auto _ : state) {
    auto back = upgrade::read_snapshot(text);
    if (!back || back->tasks.size() != size_t(kTasks)) state.SkipWithError("snapshot did not read back");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RestoreTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a live upgrade's check run reads: every record checked, no screen rebuilt.
void BM_CheckTasks(benchmark::State& state) {
  const std::string text = upgrade::write_snapshot(document());
  for (auto _ : state) {
    auto back = upgrade::read_snapshot(text, snapshot::ScreenReading::CheckOnly);
    if (!back || back->tasks.size() != size_t(kTasks)) state.SkipWithError("snapshot did not check");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_CheckTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
