// Saving and restoring a runner's tasks: 1,000 process tasks whose screens hold 1,000 history
// lines each, written as one snapshot document and read back (the work `down` and the next start
// do besides the file system), and written into a file as a live upgrade writes it; one screen of
// 10,000 history lines; and 10,000 tasks that never ran, whose screens nothing was ever written
// on. The document's size is reported as a counter.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/json_writer.hpp"
#include "snapshot/task_record.hpp"
#include "term/screen_record.hpp"
#include "upgrade/snapshot_document.hpp"

namespace {

using namespace zurno;

constexpr int kTasks = 1000;
constexpr int kHistoryLines = 1000;

// A screen of `lines` log lines, all but the last 24 in its history.
term::Screen log_screen(int lines) {
  term::Screen screen(24, 80, lines);
  std::vector<term::ScreenReply> replies;
  std::string out;
  for (int i = 0; i < lines + 24; ++i) {
    out += "\x1b[32mINFO\x1b[m request " + std::to_string(i) + " served in " + std::to_string(i % 97) + " ms\r\n";
  }
  screen.feed(out, replies);
  return screen;
}

// `n` process tasks showing `screen`.
upgrade::Snapshot tasks_showing(const term::Screen& screen, int n) {
  upgrade::Snapshot s;
  for (int i = 0; i < n; ++i) {
    snapshot::Task t;
    t.id = kernel::TaskId{uint64_t(i) + 2};
    t.path = "svc/task" + std::to_string(i);
    t.saved_pin = i % 2 == 0;
    auto p = std::make_shared<snapshot::ProcessTask>();
    p->spec = {"server", {"--port", std::to_string(8000 + i)}, "/srv", {{"PORT", std::to_string(8000 + i)}}};
    p->scrollback_len = screen.grid.scrollback_len();
    p->mouse_scroll_speed = 5;
    p->screen = screen;
    t.kind = snapshot::TaskKind::of_process(std::move(p));
    s.tasks.push_back(std::move(t));
  }
  s.next_task_id = uint64_t(n) + 2;
  return s;
}

const upgrade::Snapshot& document() {
  static const upgrade::Snapshot doc = tasks_showing(log_screen(kHistoryLines), kTasks);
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

// What a live upgrade's old image does with the document: written into its file.
void BM_SaveTasksToFile(benchmark::State& state) {
  const auto& doc = document();
  std::string dir = (std::filesystem::temp_directory_path() / "bench_snapshot-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("no temporary directory");
  const std::filesystem::path file = std::filesystem::path(dir) / "snapshot";
  for (auto _ : state) {
    if (!upgrade::write_snapshot_file(file, doc)) state.SkipWithError("snapshot not written");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveTasksToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreTasks(benchmark::State& state) {
  const std::string text = upgrade::write_snapshot(document());
  for (auto _ : state) {
    auto back = upgrade::read_snapshot(text);
    if (!back || back->tasks.size() != size_t(kTasks)) state.SkipWithError("snapshot did not read back");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RestoreTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads a document back, `tasks` tasks expected; the document's size as a counter.
void read_back(benchmark::State& state, const upgrade::Snapshot& doc) {
  const std::string text = upgrade::write_snapshot(doc);
  for (auto _ : state) {
    auto back = upgrade::read_snapshot(text);
    if (!back || back->tasks.size() != doc.tasks.size()) state.SkipWithError("snapshot did not read back");
    benchmark::DoNotOptimize(back);
  }
  state.counters["file_MiB"] = double(text.size()) / (1 << 20);
}

// One screen with 10,000 lines of history, as a restart reads it.
void BM_ReadLongHistory(benchmark::State& state) {
  static const upgrade::Snapshot doc = tasks_showing(log_screen(10'000), 1);
  read_back(state, doc);
}
BENCHMARK(BM_ReadLongHistory)->Unit(benchmark::kMillisecond);

void BM_WriteLongHistory(benchmark::State& state) {
  static const upgrade::Snapshot doc = tasks_showing(log_screen(10'000), 1);
  for (auto _ : state) benchmark::DoNotOptimize(upgrade::write_snapshot(doc));
}
BENCHMARK(BM_WriteLongHistory)->Unit(benchmark::kMillisecond);

// The screen alone, without the document around it: its record written, and its grids rebuilt
// from a record whose rows were packed as the document reader packs them while it parses.
void write_screen(benchmark::State& state, const term::Screen& screen) {
  std::string text;
  for (auto _ : state) {
    text.clear();
    json::Writer w(text);
    term::screen_to_snapshot(w, screen);
    benchmark::DoNotOptimize(text);
  }
}

void rebuild_screen(benchmark::State& state, const term::Screen& screen) {
  auto record = json::parse_strict(json::write_text([&](json::Writer& w) { term::screen_to_snapshot(w, screen); }));
  for (const char* grid : {"grid", "alt_grid"}) {
    std::vector<std::uint8_t> bytes;
    for (const auto& row : (*record)[grid]["rows"]) term::pack_row(json::Json(row), bytes);
    (*record)[grid]["rows"] = json::Json::binary(std::move(bytes));
  }
  for (auto _ : state) {
    auto back = term::screen_from_snapshot(*record);
    if (!back) state.SkipWithError("screen did not read back");
    benchmark::DoNotOptimize(back);
  }
}

const term::Screen& long_history() {
  static const term::Screen screen = log_screen(10'000);
  return screen;
}
void BM_WriteScreenLongHistory(benchmark::State& state) { write_screen(state, long_history()); }
BENCHMARK(BM_WriteScreenLongHistory)->Unit(benchmark::kMicrosecond);
void BM_RebuildScreenLongHistory(benchmark::State& state) { rebuild_screen(state, long_history()); }
BENCHMARK(BM_RebuildScreenLongHistory)->Unit(benchmark::kMicrosecond);
void BM_WriteScreenNeverWritten(benchmark::State& state) { write_screen(state, term::Screen(24, 80, 1000)); }
BENCHMARK(BM_WriteScreenNeverWritten)->Unit(benchmark::kMicrosecond);
void BM_RebuildScreenNeverWritten(benchmark::State& state) { rebuild_screen(state, term::Screen(24, 80, 1000)); }
BENCHMARK(BM_RebuildScreenNeverWritten)->Unit(benchmark::kMicrosecond);

// 10,000 tasks that never ran (`down`, then `up`, of a large project).
const upgrade::Snapshot& never_ran() {
  static const upgrade::Snapshot doc = tasks_showing(term::Screen(24, 80, 1000), 10'000);
  return doc;
}

void BM_SaveNeverRan(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = upgrade::write_snapshot(never_ran());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_SaveNeverRan)->Unit(benchmark::kMillisecond);

void BM_RestoreNeverRan(benchmark::State& state) { read_back(state, never_ran()); }
BENCHMARK(BM_RestoreNeverRan)->Unit(benchmark::kMillisecond);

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
