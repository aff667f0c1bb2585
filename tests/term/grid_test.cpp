#include "term/grid.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "term/heap_counter.hpp"
#include "term/screen.hpp"
#include "term/screen_fixture.hpp"

namespace zurno::term {
namespace {

using testing::all_rows;
using testing::feed;
using testing::row_text;
using zurno::testing::heap_allocations;
using zurno::testing::live_heap_bytes;
using zurno::testing::peak_heap_bytes;
using zurno::testing::reset_heap_peak;

// Line i of a log: numbered, 60 characters long.
std::string line_text(std::size_t i) { return fmt::format("line {:05} {:.<49}", i, ""); }

// Lines first..first+n-1 of the log, each ending in CR LF.
std::string numbered_lines(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = first; i < first + n; ++i) out += line_text(i) + "\r\n";
  return out;
}

// A task that never printed anything keeps its screen for as long as the runner lives: it must
// cost no cells, and rows get theirs only once something is written on them.
TEST(GridMemory, RowsGetTheirCellsWhenFirstWritten) {
  std::size_t before = live_heap_bytes();
  Screen s(24, 80, 1000);
  // Both full grids of cells would be 2 x 24 x 80 cells; a fresh grid holds not even its list of
  // rows or a block of history.
  EXPECT_LE(live_heap_bytes() - before, 512u);
  EXPECT_EQ(s.grid.written_rows(), 0u);
  EXPECT_EQ(s.alt_grid.written_rows(), 0u);
  EXPECT_TRUE(s.view_cell(3, 5)->is_blank());
  EXPECT_EQ(s.to_ansi(), Screen(24, 80, 1000).to_ansi());

  // Erasing to default attributes and scrolling blank rows write nothing.
  feed(s, "\x1b[2J\x1b[H\n\n\x1b[K\x1b[3S");
  EXPECT_EQ(s.grid.written_rows(), 0u);

  feed(s, "\x1b[Hhello\x1b[5;3Hx");
  EXPECT_EQ(s.grid.written_rows(), 2u);
  EXPECT_EQ(row_text(s, 0), "hello");
  EXPECT_EQ(row_text(s, 4), "  x");
  EXPECT_EQ(s.alt_grid.written_rows(), 0u);

  // A coloured erase is written: every row shows the colour.
  feed(s, "\x1b[44m\x1b[2J\x1b[m");
  EXPECT_EQ(s.grid.written_rows(), 24u);
  EXPECT_EQ(s.view_cell(23, 79)->attrs.bg, Color::idx(4));

  feed(s, "\x1b[?1049h");
  EXPECT_EQ(s.alt_grid.written_rows(), 0u) << "entering the alternate screen writes nothing";
  feed(s, "\x1b[2;1Halt");
  EXPECT_EQ(s.alt_grid.written_rows(), 1u);
  EXPECT_EQ(row_text(s, 1), "alt");

  // A blank screen taking a viewer's size makes no rows.
  Screen b(24, 80, 1000);
  std::size_t at = live_heap_bytes();
  b.resize(30, 100);
  EXPECT_LE(live_heap_bytes(), at + 512u);
  EXPECT_EQ(b.to_ansi(), Screen(30, 100, 1000).to_ansi());

  // A resize keeps unwritten rows without cells.
  Screen r(24, 80, 1000);
  feed(r, "one\r\ntwo");
  r.resize(30, 100);
  EXPECT_EQ(r.grid.written_rows(), 2u);
  EXPECT_EQ(all_rows(r.grid)[1], "two");
}

// A viewer of another width reflows the whole history: the reflow packs each new row as it is
// made and consumes the old history as it reads it, so it never holds the history as full rows
// (here 20,000 rows of 100 cells, about 48 MB).
TEST(GridMemory, ReflowNeverHoldsTheHistoryAsFullRows) {
  constexpr int kLines = 10'000;
  Screen s(24, 200, kLines);
  std::string line(199, 'x');
  std::string text;
  for (int i = 0; i < kLines + 24; ++i) text += std::to_string(i % 10) + line.substr(1) + "\r\n";
  feed(s, text);
  ASSERT_EQ(s.grid.scrollback_rows(), size_t(kLines));

  std::size_t before = live_heap_bytes();
  reset_heap_peak();
  s.resize(24, 100);
  std::size_t peak = peak_heap_bytes() - before;
  EXPECT_LT(peak, std::size_t(8) << 20) << "the reflow held " << peak << " bytes more at its peak";
  EXPECT_LE(live_heap_bytes(), before + (std::size_t(1) << 20));

  // Each line of 199 cells becomes a row of 100 and a row of 99; the newest lines are kept.
  ASSERT_EQ(s.grid.scrollback_rows(), size_t(kLines));
  auto rows = all_rows(s.grid);
  // The last rows: ..., a line's 100 and 99 cells, the next line's, ..., the cursor's empty row.
  ASSERT_TRUE(s.grid.row_wrapped(kLines - 1));
  EXPECT_FALSE(s.grid.row_wrapped(kLines));
  EXPECT_EQ(rows[kLines - 1].size(), 100u);
  EXPECT_EQ(rows[kLines].size(), 99u);
  EXPECT_EQ(rows[kLines + 1][0], rows[kLines - 1][0] == '9' ? '0' : char(rows[kLines - 1][0] + 1));
  EXPECT_EQ(rows.back(), "");
}

// A copied screen shares its history rows: far fewer blocks than rows, and a change to the copy
// clones no more than one chunk of them.
TEST(GridMemory, CopyingAScreenSharesItsHistoryRows) {
  constexpr std::size_t kLines = 10'000;
  Screen s(24, 80, kLines);
  feed(s, numbered_lines(0, kLines + 24));
  ASSERT_EQ(s.grid.scrollback_rows(), kLines);

  std::size_t before = heap_allocations();
  Screen copy = s;
  std::size_t blocks = heap_allocations() - before;
  EXPECT_LT(blocks, kLines / 100) << "copying " << kLines << " history rows allocated " << blocks << " blocks";

  before = heap_allocations();
  feed(copy, numbered_lines(kLines + 24, 1));
  blocks = heap_allocations() - before;
  EXPECT_LE(blocks, History::kChunkRows + 16) << "one new line in the copy allocated " << blocks << " blocks";
  EXPECT_EQ(all_rows(copy.grid).back(), "");
  EXPECT_EQ(all_rows(copy.grid)[kLines + 22], line_text(kLines + 24));
}

// Rows leaving a history at its limit are let go: however many lines pass through it, it holds
// its rows and at most about a chunk more, also after a copy that shared its rows is gone.
TEST(GridMemory, AHistoryAtItsLimitHoldsAboutItsRows) {
  constexpr std::size_t kLimit = 1000;
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "after a copy" : "never copied");
    std::size_t empty = live_heap_bytes();
    auto s = std::make_unique<Screen>(24, 80, kLimit);
    feed(*s, numbered_lines(0, kLimit + 24));
    if (copied) {
      Screen copy = *s;
      feed(*s, numbered_lines(kLimit + 24, 300));
      feed(copy, numbered_lines(0, 10));
    }
    std::size_t at_limit = live_heap_bytes();
    std::size_t per_row = (at_limit - empty) / kLimit;
    feed(*s, numbered_lines(2 * kLimit, 5 * kLimit));
    ASSERT_EQ(s->grid.scrollback_rows(), kLimit);
    EXPECT_LE(live_heap_bytes(), at_limit + History::kChunkRows * per_row)
        << "at its limit the history grew by " << (live_heap_bytes() - at_limit) / per_row << " rows' worth";
  }
}

// A short history, or a copy's own clone of one, holds its rows, not a whole chunk's worth of
// room (a chunk of slots alone is several KiB). Only the line feed is measured: the line's own
// cells on the screen are written before.
TEST(GridMemory, AShortHistoryReservesNoWholeChunk) {
  constexpr std::size_t kMaxBytes = 1024;
  auto s = std::make_unique<Screen>(24, 80, 1000);
  feed(*s, numbered_lines(0, 23) + line_text(23));
  std::size_t before = live_heap_bytes();
  feed(*s, "\r\n");
  ASSERT_EQ(s->grid.scrollback_rows(), 1u);
  EXPECT_LE(live_heap_bytes() - before, kMaxBytes) << "a row into an empty history";

  auto copy = std::make_unique<Screen>(*s);
  feed(*copy, line_text(24));
  before = live_heap_bytes();
  feed(*copy, "\r\n");
  ASSERT_EQ(copy->grid.scrollback_rows(), 2u);
  EXPECT_LE(live_heap_bytes() - before, kMaxBytes) << "a row into a copy's short history";
  EXPECT_EQ(all_rows(copy->grid)[1], line_text(1));
}

// A screen at its history limit whose oldest row sits part-way into a chunk and whose newest row
// part-way into another, as a long-running task's does.
constexpr std::size_t kCopiedHistory = 1000;
Screen screen_with_history() {
  Screen s(24, 80, kCopiedHistory);
  feed(s, numbered_lines(0, kCopiedHistory + 24 + 37));
  return s;
}

struct HistoryChange {
  const char* name;
  std::function<void(Screen&)> apply;
};

const std::vector<HistoryChange>& history_changes() {
  static const std::vector<HistoryChange> changes = {
      {"a line scrolls in", [](Screen& s) { feed(s, numbered_lines(5000, 1)); }},
      {"lines scroll in past several chunks", [](Screen& s) { feed(s, numbered_lines(5000, 700)); }},
      {"the history shrinks", [](Screen& s) { s.grid.set_scrollback_len(300); }},
      {"the history goes", [](Screen& s) { s.grid.set_scrollback_len(0); }},
      {"the history shrinks, then lines scroll in",
       [](Screen& s) {
         s.grid.set_scrollback_len(300);
         feed(s, numbered_lines(5000, 20));
       }},
      {"the history shrinks within its newest chunk, then lines scroll in",
       [](Screen& s) {
         s.grid.set_scrollback_len(5);
         feed(s, numbered_lines(5000, 3));
       }},
      {"a narrower viewer reflows", [](Screen& s) { s.resize(30, 40); }},
      {"a wider viewer reflows", [](Screen& s) { s.resize(20, 120); }},
      {"the rows are replaced", [](Screen& s) { s.grid.assign_rows(std::vector<Row>(30, Row(80))); }},
      {"a full reset", [](Screen& s) { feed(s, "\x1b" "c"); }},
  };
  return changes;
}

// Each change to one of two copies leaves the other's rows as they were, and makes the changed
// one what the change makes of a screen never copied.
TEST(HistoryCopy, AChangeToOneCopyLeavesTheOtherAsItWas) {
  const Screen reference_before = screen_with_history();
  const auto rows_before = all_rows(reference_before.grid);
  ASSERT_EQ(reference_before.grid.scrollback_rows(), kCopiedHistory);
  for (const HistoryChange& change : history_changes()) {
    Screen reference = screen_with_history();
    change.apply(reference);
    const auto rows_after = all_rows(reference.grid);
    for (bool change_original : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, in the {}", change.name, change_original ? "original" : "copy"));
      Screen original = screen_with_history();
      Screen copy = original;
      change.apply(change_original ? original : copy);
      EXPECT_EQ(all_rows((change_original ? copy : original).grid), rows_before);
      EXPECT_EQ(all_rows((change_original ? original : copy).grid), rows_after);
    }
  }
}

// Two copies taking different lines each keep their own, both appending to the chunk they shared.
TEST(HistoryCopy, CopiesTakingDifferentLinesKeepTheirOwn) {
  for (std::size_t n : {std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(fmt::format("{} lines each", n));
    Screen a = screen_with_history();
    Screen b = a;
    feed(a, numbered_lines(5000, n));
    feed(b, numbered_lines(7000, n));
    Screen ref_a = screen_with_history();
    Screen ref_b = screen_with_history();
    feed(ref_a, numbered_lines(5000, n));
    feed(ref_b, numbered_lines(7000, n));
    EXPECT_EQ(all_rows(a.grid), all_rows(ref_a.grid));
    EXPECT_EQ(all_rows(b.grid), all_rows(ref_b.grid));
  }
}

// A frozen copy is read on another thread while the live screen takes lines, then let go there;
// the live screen goes on over the rows the copy shared, with nothing but the chunks' own counts
// ordering the two threads.
TEST(HistoryCopy, ACopyReadAndLetGoOnAnotherThreadWhileTheOriginalChanges) {
  constexpr auto kBound = std::chrono::seconds(60);
  Screen live = screen_with_history();
  const auto rows_before = all_rows(live.grid);
  auto frozen = std::make_unique<Screen>(live);
  std::vector<std::string> read;
  std::atomic<bool> let_go{false};
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) read = all_rows(frozen->grid);
    frozen.reset();
    let_go.store(true, std::memory_order_relaxed);  // relaxed: it orders nothing
  });
  feed(live, numbered_lines(5000, 10));
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!let_go.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  feed(live, numbered_lines(5010, 2 * kCopiedHistory));
  reader.join();
  EXPECT_EQ(read, rows_before);
  Screen reference = screen_with_history();
  feed(reference, numbered_lines(5000, 2 * kCopiedHistory + 10));
  EXPECT_EQ(all_rows(live.grid), all_rows(reference.grid));
}

}  // namespace
}  // namespace zurno::term
