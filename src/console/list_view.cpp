/*
 * Moves the selection of a list and decides which rows are visible. The select functions change
 * selected and turn on follow; visible_rows, called while drawing, records the drawn rect and
 * calls settle, which moves the scroll so the selection stays in view with the wanted margin and
 * clamps it to the list.
 */
#include "console/list_view.hpp"

#include <algorithm>

namespace zurno::console {

// Wraps around: with len 5, selected 4 moves to 0.
void ListView::select_next() {
  if (len == 0) return;
  selected = (selected + 1) % len;
  follow = true;
}

void ListView::select_prev() {
  if (len == 0) return;
  selected = (selected + len - 1) % len;
  follow = true;
}

// No wrapping: the result is clamped to 0..len-1, so from 3 with count -10 the selection lands on
// 0.
void ListView::select_by(std::int64_t count) {
  std::int64_t last = len == 0 ? 0 : static_cast<std::int64_t>(len - 1);
  std::int64_t s = static_cast<std::int64_t>(selected) + count;
  selected = static_cast<std::size_t>(std::clamp<std::int64_t>(s, 0, last));
  follow = true;
}

// With follow on, scrolls just enough to keep margin rows above and below the selection, the
// margin shrinking for short lists; then clamps so the last page stays full.
std::size_t ListView::settle(std::size_t h) {
  std::size_t first = scroll;
  if (h > 0 && follow) {
    std::size_t m = std::min((h - 1) / 2, margin);
    std::size_t top = selected >= m ? selected - m : 0;
    first = std::min(top, scroll);
    // Example: h 10, margin 2, selected 15, scroll 0 gives top 13 and first 0, low 15+3-10 = 8, so
    // first becomes 8.
    std::size_t low = selected + m + 1 >= h ? selected + m + 1 - h : 0;
    first = std::max(first, low);
  }
  std::size_t max_first = len >= h ? len - h : 0;
  first = std::min(first, max_first);
  scroll = offset = first;
  return first;
}

std::vector<VisibleRow> ListView::visible_rows(term::Rect r) {
  rect = r;
  std::size_t first = settle(r.height);
  std::size_t end = std::min(len, first + r.height);
  std::vector<VisibleRow> out;
  out.reserve(end - first);
  for (std::size_t i = first; i < end; ++i)
    out.push_back(VisibleRow{i, term::Rect{r.x, static_cast<std::uint16_t>(r.y + (i - first)), r.width, 1},
                             i == selected});
  return out;
}

}  // namespace zurno::console
