#pragma once
// Helpers for screen tests: feed bytes, read back rows as text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/screen.hpp"

namespace zurno::term::testing {

// Feeds bytes and returns the replies.
inline std::vector<ScreenReply> feed(Screen& s, std::string_view bytes) {
  std::vector<ScreenReply> replies;
  s.feed(bytes, replies);
  return replies;
}

// Cells as text: blank cells as spaces, continuations skipped, trailing spaces cut.
inline std::string cells_text(std::span<const Cell> cells) {
  std::string out;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c > 0 && cells[c - 1].width == 2) continue;
    out += cells[c].is_blank() ? std::string_view(" ") : cells[c].text();
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline std::string row_text(const Screen& s, std::uint16_t row) {
  std::vector<Cell> scratch;
  return cells_text(s.view_row(row, scratch));
}

inline std::vector<std::string> screen_text(const Screen& s) {
  std::vector<std::string> rows;
  for (std::uint16_t r = 0; r < s.size().first; ++r) rows.push_back(row_text(s, r));
  return rows;
}

// Every row of a grid, history first, as text.
inline std::vector<std::string> all_rows(const Grid& g) {
  std::vector<std::string> rows;
  std::vector<Cell> scratch;
  for (std::size_t i = 0; i < g.row_count(); ++i) rows.push_back(cells_text(g.row_cells(i, scratch)));
  return rows;
}

}  // namespace zurno::term::testing
