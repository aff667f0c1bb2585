#include "term/grid.hpp"

#include <string>

#include <gtest/gtest.h>

#include "term/heap_counter.hpp"
#include "term/screen.hpp"
#include "term/screen_fixture.hpp"

namespace zurno::term {
namespace {

using testing::all_rows;
using testing::feed;
using testing::row_text;
using zurno::testing::live_heap_bytes;
using zurno::testing::peak_heap_bytes;
using zurno::testing::reset_heap_peak;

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

}  // namespace
}  // namespace zurno::term
