#pragma once
// The selection and scroll position of a scrolling list (the task list, the commands menu).
// Plain value owned by its list's owner.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "term/grid.hpp"

namespace zurno::console {

struct VisibleRow {
  std::size_t index;
  term::Rect rect;
  bool selected;
};

struct ListView {
  std::size_t len = 0;       // rows when last rebuilt; 0: no selection
  std::size_t selected = 0;  // meaningful only when len != 0
  std::size_t scroll = 0;    // first visible row as the user scrolled it
  std::size_t offset = 0;    // first visible row at the last draw
  term::Rect rect;           // where the list was last drawn; its height is the page size
  std::size_t margin = 0;    // rows kept visible around the selection while following
  bool follow = true;        // drawing follows the selection

  void select_next();
  void select_prev();
  // Moves without wrapping, clamped to the rows.
  void select_by(std::int64_t count);
  // Stores the rect, settles the first visible row and lists the visible rows.
  std::vector<VisibleRow> visible_rows(term::Rect rect);
  // The first visible row for a list of height h (also stored in scroll and offset).
  std::size_t settle(std::size_t h);
};

}  // namespace zurno::console
