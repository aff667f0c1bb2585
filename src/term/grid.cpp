/*
 * Keeps an emulated screen as a vector of visible rows plus a scrollback History of packed rows,
 * with a cursor, a saved cursor and a scroll region. Scrolling the whole screen only advances
 * ring_start_ and recycles the top row, so no rows move; operations on part of the screen first
 * call unring to put the rows back in order. History stores packed rows in chunks shared between
 * copies through counted holds, and clones the last chunk before writing to it if another hold
 * still reads it. resize feeds the history and the used screen rows through Reflow at the new
 * width, tracking the line that holds the cursor, and then splits the result into a new history
 * and a new screen.
 */
#include "term/grid.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include <utf8proc.h>

namespace zurno::term {

namespace {
// Zero becomes 1 and larger values are capped: clamp_dim(0, kMaxWidth) is 1.
std::uint16_t clamp_dim(std::uint16_t v, std::uint16_t max) { return v == 0 ? 1 : std::min(v, max); }
// Saturates instead of wrapping: sat_add(65530, 10) is 65535.
std::uint16_t sat_add(std::uint16_t a, std::size_t b) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{a} + b, 65535));
}
}  // namespace

// Takes up to n rows off the top and shrinks this rect: with height 5 and n 8, the top part has
// height 5 and this rect has height 0, with y advanced by 5.
Rect Rect::take_top(std::uint16_t n) {
  std::uint16_t m = std::min(n, height);
  Rect top{x, y, width, m};
  y = static_cast<std::uint16_t>(y + m);
  height = static_cast<std::uint16_t>(height - m);
  return top;
}

// Takes up to n columns from the right edge: with x 0, width 10 and n 3, this rect keeps width 7
// and the returned rect has x 7 and width 3.
Rect Rect::split_right(std::uint16_t n) {
  std::uint16_t m = std::min(n, width);
  width = static_cast<std::uint16_t>(width - m);
  return Rect{static_cast<std::uint16_t>(x + width), y, m, height};
}

History::Hold::Hold(const Hold& o) noexcept : chunk_(o.chunk_) {
  // Relaxed is enough here: the copied hold already keeps the chunk alive while the count goes up.
  if (chunk_) chunk_->holders.fetch_add(1, std::memory_order_relaxed);
}

History::Hold::~Hold() {
  // The last holder deletes the chunk after every other holder's reads (acquire on their release).
  if (chunk_ && chunk_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete chunk_;
}

History::History(Rows&& rows) {
  // Taken from the front, so that the list's blocks go as the chunks fill.
  while (!rows.empty()) {
    push_back(std::move(rows.front()));
    rows.pop_front();
  }
}

// A new chunk is started when there is none yet or the last one holds kChunkRows rows.
void History::push_back(PackedRow row) {
  if (chunks_.empty() || chunks_.back()->size() == kChunkRows) {
    chunks_.push_back(Hold::fresh());
  } else if (!chunks_.back().sole()) {
    // A copy reads this chunk: ours becomes a clone, without the rows already dropped from it.
    const std::vector<PackedRow>& shared = *chunks_.back();
    // If the last chunk is also the first live one, its first head_ rows were popped already.
    // resize(dropped) puts empty rows in their place so that head_ still indexes the same row in
    // the clone.
    std::size_t dropped = chunks_.size() - 1 == first_ ? head_ : 0;
    Hold own = Hold::fresh();
    // Room for the rows plus one, rounded up to a power of two: with 5 shared rows, bit_ceil(6)
    // reserves 8.
    own->reserve(std::min(kChunkRows, std::bit_ceil(shared.size() + 1)));
    own->resize(dropped);
    own->insert(own->end(), shared.begin() + static_cast<std::ptrdiff_t>(dropped), shared.end());
    chunks_.back() = std::move(own);
  }
  std::vector<PackedRow>& chunk = *chunks_.back();
  // Doubling, but never past a whole chunk.
  if (chunk.size() == chunk.capacity()) chunk.reserve(std::min(kChunkRows, std::max<std::size_t>(1, 2 * chunk.size())));
  chunk.push_back(std::move(row));
  ++size_;
}

// Must only be called on a non-empty history: it indexes chunks_[first_] without checking.
void History::pop_front() {
  Hold& chunk = chunks_[first_];
  // The row's storage is released only when no other hold reads this chunk; a shared chunk stays
  // untouched for its readers.
  if (chunk.sole()) (*chunk)[head_] = PackedRow();
  if (--size_ == 0) {
    // When the last row goes, the whole history is reset through clear() instead of advancing
    // head_.
    clear();
    return;
  }
  // head_ reaching kChunkRows means every row of this chunk was popped, so its hold is released.
  if (++head_ < kChunkRows) return;
  chunk = Hold();
  head_ = 0;
  // The empty holds are removed once they outnumber the others: O(1) per row amortized.
  ++first_;
  // For example, with 10 chunks and first_ at 5, 5 >= 5 and the 5 empty holds are erased.
  if (first_ >= chunks_.size() - first_) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + first_);
    first_ = 0;
  }
}

Grid::Grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len)
    : width_(clamp_dim(cols, kMaxWidth)),
      height_(clamp_dim(rows, kMaxHeight)),
      scrollback_len_(std::min(scrollback_len, kMaxScrollback)) {
  // The scroll region starts as the whole screen.
  scroll_bottom = static_cast<std::uint16_t>(height_ - 1);
}

const Cell Grid::kBlankCell{};
const Row Grid::kUnwrittenRow = Row::unwritten();

// Counts the visible rows that are not unwritten.
std::size_t Grid::written_rows() const {
  return static_cast<std::size_t>(std::count_if(visible_.begin(), visible_.end(), [](const Row& r) { return !r.is_unwritten(); }));
}

Cell* Grid::cell_mut(std::uint16_t x, std::uint16_t y) {
  // Returns null off the grid; otherwise used_rows grows to include row y even if the caller then
  // writes nothing.
  if (x >= width_ || y >= height_) return nullptr;
  used_rows = std::max<std::uint16_t>(used_rows, static_cast<std::uint16_t>(y + 1));
  return &row(y).cell_mut(x);
}

// Index 0 is the oldest history row; indexes past the history count screen rows from the top. The
// span may point into scratch, so it is valid only until scratch is reused; unwritten screen rows
// come back as width_ blank cells, and indexes past the screen give an empty span.
std::span<const Cell> Grid::row_cells(std::size_t index, std::vector<Cell>& scratch) const {
  if (index < history_.size()) {
    scratch.assign(width_, Cell{});
    history_[index].unpack_cells(scratch.data(), scratch.size());
    return scratch;
  }
  index -= history_.size();
  if (index >= height_) return {};
  const Row& r = row(static_cast<std::uint16_t>(index));
  if (!r.is_unwritten()) return r.cells;
  scratch.assign(width_, Cell{});
  return scratch;
}

// Same indexing as row_cells: history first, then screen rows; past the screen gives false.
bool Grid::row_wrapped(std::size_t index) const {
  if (index < history_.size()) return history_[index].wrapped;
  index -= history_.size();
  return index < height_ && row(static_cast<std::uint16_t>(index)).wrapped;
}

std::uint16_t Grid::row_size(std::size_t index) const {
  if (index < history_.size()) return history_[index].size;
  index -= history_.size();
  return index < height_ ? row(static_cast<std::uint16_t>(index)).size : 0;
}

// Drops the oldest rows until the history fits, then clamps the viewer's offset to what is left.
void Grid::set_scrollback_len(std::size_t n) {
  scrollback_len_ = std::min(n, kMaxScrollback);
  while (history_.size() > scrollback_len_) history_.pop_front();
  scrollback_offset = std::min(scrollback_offset, history_.size());
}

// Returns how far y went past the limit: with limit 23 and pos.y 26, pos.y becomes 23 and 3 is
// returned, which linefeed uses as its scroll count.
std::uint16_t Grid::clamp_y(bool in_region) {
  std::uint16_t limit = in_region ? scroll_bottom : static_cast<std::uint16_t>(height_ - 1);
  if (pos.y > limit) {
    auto excess = static_cast<std::uint16_t>(pos.y - limit);
    pos.y = limit;
    return excess;
  }
  return 0;
}

void Grid::move_to(std::uint16_t x, std::uint16_t y) {
  // In origin mode y counts from scroll_top and is clamped to scroll_bottom: with scroll_top 5,
  // move_to(0, 2) puts the cursor on row 7.
  if (origin_mode) y = sat_add(y, scroll_top);
  pos = Pos{x, y};
  clamp_y(origin_mode);
  pos.x = std::min<std::uint16_t>(pos.x, static_cast<std::uint16_t>(width_ - 1));
}

// Stops at column 0 instead of underflowing.
void Grid::cursor_left(std::size_t n) { set_column(n > pos.x ? 0 : pos.x - n); }

void Grid::cursor_right(std::size_t n) { set_column(std::size_t{pos.x} + n); }

// Next multiple of 8: column 3 goes to 8 and column 8 goes to 16.
void Grid::tab_forward() { set_column((std::size_t{pos.x} / 8 + 1) * 8); }

void Grid::next_line(std::uint16_t n) {
  cursor_down(n);
  set_column(0);
}

void Grid::previous_line(std::uint16_t n) {
  cursor_up(n);
  set_column(0);
}

void Grid::restore_pos() {
  advance_to(saved_pos.x);
  set_row(saved_pos.y);
}

// A cursor that starts inside the region stops at scroll_top: with scroll_top 5, y 7 and n 4, y
// becomes max(3, 5), which is 5. Outside the region it stops only at 0.
void Grid::cursor_up(std::uint16_t n) {
  std::uint16_t y = n > pos.y ? 0 : static_cast<std::uint16_t>(pos.y - n);
  if (in_region(pos.y)) y = std::max(y, scroll_top);
  pos.y = y;
}

// Clamped to scroll_bottom when starting in the region, else to the last row; never scrolls.
void Grid::cursor_down(std::uint16_t n) {
  bool in = in_region(pos.y);
  pos.y = sat_add(pos.y, n);
  clamp_y(in);
}

// Scrolls the region only when the cursor started in it and moved past scroll_bottom; outside the
// region the cursor stops at the last row and 0 is returned.
std::uint16_t Grid::linefeed() {
  bool in = in_region(pos.y);
  pos.y = sat_add(pos.y, 1);
  std::uint16_t excess = clamp_y(in);
  if (!in) return 0;
  if (excess > 0) scroll_up(excess);
  return excess;
}

// Moving above scroll_top from inside the region keeps the cursor at scroll_top and scrolls the
// region down. At row 0, y1 is also 0, so the first branch cannot fire and was_top does the single
// scroll.
void Grid::reverse_index() {
  bool in = in_region(pos.y);
  bool was_top = pos.y == 0;
  std::uint16_t y1 = pos.y == 0 ? 0 : static_cast<std::uint16_t>(pos.y - 1);
  if (in && y1 < scroll_top) {
    pos.y = scroll_top;
    scroll_down(static_cast<std::size_t>(scroll_top - y1));
  } else {
    pos.y = y1;
  }
  if (was_top) scroll_down(1);
}

void Grid::push_history(const Row& r) { append_history(PackedRow::pack(r)); }

// Appends one row and drops the oldest once the history is over scrollback_len_.
void Grid::append_history(PackedRow row) {
  history_.push_back(std::move(row));
  if (history_.size() > scrollback_len_) history_.pop_front();
  // A viewer reading history keeps its rows, also when the oldest row just went.
  if (scrollback_offset != 0) scrollback_offset = std::min(scrollback_offset + 1, history_.size());
}

// Puts the ring back in order so that visible_[y] is screen row y, as index-based work on part of
// the screen needs.
void Grid::unring() {
  if (ring_start_ == 0) return;
  std::rotate(visible_.begin(), visible_.begin() + static_cast<std::ptrdiff_t>(ring_start_), visible_.end());
  ring_start_ = 0;
}

// Scrolls rows top..bottom up by n and fills the n freed rows at the bottom with fill; with
// to_history the rows leaving the top go to the history first. Ranges with top > bottom or off the
// screen are ignored.
void Grid::rotate_up(std::uint16_t top, std::uint16_t bottom, std::size_t n, bool to_history, const Attrs& fill) {
  if (top > bottom || bottom >= height_) return;
  // Rows in the range: top 2 and bottom 5 give 4, and n is capped at that.
  std::size_t span = std::size_t{bottom} - top + 1;
  n = std::min(n, span);
  if (n == 0) return;
  rows_mut();
  // On the whole screen the top row goes to the history, is cleared and becomes the new bottom by
  // moving ring_start_; no rows are moved.
  if (top == 0 && bottom == height_ - 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Row& r = visible_[ring_index(0)];
      if (to_history) push_history(r);
      clear_row(r, fill);
      ring_start_ = ring_index(1);
    }
    return;
  }
  unring();
  auto first = visible_.begin() + top;
  if (to_history) {
    // Pushed before the rotate, while rows top..top+n-1 are still the ones leaving.
    for (std::size_t i = 0; i < n; ++i) push_history(first[static_cast<std::ptrdiff_t>(i)]);
  }
  // Rows top+n..bottom move up to top; the n old top rows end up last and are cleared below.
  std::rotate(first, first + static_cast<std::ptrdiff_t>(n), first + static_cast<std::ptrdiff_t>(span));
  for (std::size_t i = span - n; i < span; ++i) clear_row(first[static_cast<std::ptrdiff_t>(i)], fill);
}

// Scrolls rows top..bottom down by n; the n rows that come around to the top are cleared with
// default attributes, and nothing goes to the history.
void Grid::rotate_down(std::uint16_t top, std::uint16_t bottom, std::size_t n) {
  if (top > bottom || bottom >= height_) return;
  std::size_t span = std::size_t{bottom} - top + 1;
  n = std::min(n, span);
  if (n == 0) return;
  rows_mut();
  unring();
  auto first = visible_.begin() + top;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(span - n), first + static_cast<std::ptrdiff_t>(span));
  for (std::size_t i = 0; i < n; ++i) first[static_cast<std::ptrdiff_t>(i)].clear(Attrs{});
}

void Grid::scroll_up(std::size_t n) {
  // Capped at the rows from scroll_top to the bottom. Rows reach the history only when the region
  // is the whole screen and scrollback is on.
  n = std::min<std::size_t>(n, height_ - scroll_top);
  bool whole = scroll_top == 0 && scroll_bottom == height_ - 1;
  rotate_up(scroll_top, scroll_bottom, n, whole && scrollback_len_ > 0, Attrs{});
}

void Grid::scroll_down(std::size_t n) {
  if (n == 0) return;
  rotate_down(scroll_top, scroll_bottom, n);
  // The row now at scroll_bottom lost the row it continued into, so it must not stay joined to the
  // row below.
  rows_mut()[ring_index(scroll_bottom)].wrapped = false;
}

void Grid::insert_lines(std::size_t n) {
  if (n == 0) return;
  std::uint16_t y = pos.y;
  // At or above scroll_bottom, rows from the cursor to scroll_bottom move down n and the last of
  // them are lost.
  if (y <= scroll_bottom) {
    rotate_down(y, scroll_bottom, n);
  } else {
    rotate_up(scroll_bottom, y, n, false, Attrs{});
  }
  rows_mut()[ring_index(scroll_bottom)].wrapped = false;
}

void Grid::delete_lines(std::size_t n, const Attrs& attrs) {
  std::uint16_t y = pos.y;
  // At least one row, capped at the rows from the cursor to the screen bottom: with height 24, y
  // 20 and n 10, n becomes 4. Nothing happens when y is scroll_bottom + 1.
  n = std::min<std::size_t>(std::max<std::size_t>(n, 1), height_ - y);
  if (y <= scroll_bottom) {
    rotate_up(y, scroll_bottom, n, false, attrs);
  } else if (y > scroll_bottom + 1) {
    // Each step puts a row below the region and removes the row above the cursor.
    std::uint16_t top = static_cast<std::uint16_t>(scroll_bottom + 1);
    std::uint16_t bottom = static_cast<std::uint16_t>(y - 1);
    rotate_down(top, bottom, n);
    // The rows rotate_down cleared, recoloured with attrs: with top 10, bottom 12 and n 5, 3 rows.
    std::size_t filled = std::min<std::size_t>(n, std::size_t{bottom} - top + 1);
    for (std::size_t i = 0; i < filled; ++i) {
      Row& r = row(static_cast<std::uint16_t>(top + i));
      for (auto& c : r.cells) c.reset(attrs);
    }
  }
}

// Shifts the cells from the cursor right by n; cells pushed past the edge are lost. With width 10,
// x 7 and n 5, n becomes 3.
void Grid::insert_blanks(std::size_t n) {
  if (pos.x >= width_ || n == 0) return;
  Row& r = row(pos.y);
  n = std::min<std::size_t>(n, width_ - pos.x);
  auto at = r.cells.begin() + pos.x;
  std::move_backward(at, r.cells.end() - static_cast<std::ptrdiff_t>(n), r.cells.end());
  std::fill(at, at + static_cast<std::ptrdiff_t>(n), Cell{});
  r.wrapped = false;
  Cell& last = r.cells.back();
  // A wide cell pushed into the last column has no room for its continuation, so it becomes a
  // blank with its attributes.
  if (last.width == 2) last.reset(last.attrs);
}

void Grid::delete_chars(std::size_t n) {
  if (pos.x >= width_) return;
  Row& r = row(pos.y);
  std::size_t x = pos.x;
  // At least one cell, capped at the cells from the cursor to the row end.
  n = std::min<std::size_t>(std::max<std::size_t>(n, 1), width_ - x);
  r.fix_wide_at(x);
  for (std::size_t i = x; i < x + n; ++i) {
    // A wide cell being deleted blanks the cell after it, so a continuation that survives the
    // shift is not left without its wide cell.
    if (r.cells[i].width == 2 && i + 1 < width_) r.cells[i + 1].reset(r.cells[i + 1].attrs);
  }
  auto at = r.cells.begin() + static_cast<std::ptrdiff_t>(x);
  std::move(at + static_cast<std::ptrdiff_t>(n), r.cells.end(), at);
  std::fill(r.cells.end() - static_cast<std::ptrdiff_t>(n), r.cells.end(), Cell{});
  r.wrapped = false;
}

// Erases from the cursor column through the end of the row, the cursor cell included.
void Grid::erase_to_end(const Attrs& attrs) {
  if (erases_nothing(pos.y, attrs)) return;
  Row& r = row(pos.y);
  for (std::size_t x = pos.x; x < width_; ++x) r.erase_cell(x, attrs);
}

void Grid::erase_to_cursor(const Attrs& attrs) {
  if (erases_nothing(pos.y, attrs)) return;
  Row& r = row(pos.y);
  // pos.x can equal width_, since normalize allows it, so the end is capped at the last column.
  std::size_t end = std::min<std::size_t>(pos.x, width_ - 1);
  for (std::size_t x = 0; x <= end; ++x) r.erase_cell(x, attrs);
}

void Grid::erase_chars(std::size_t n, const Attrs& attrs) {
  if (erases_nothing(pos.y, attrs)) return;
  Row& r = row(pos.y);
  // At least one cell: with x 78, n 5 and width 80, columns 78 and 79 are erased.
  std::size_t end = std::min<std::size_t>(std::size_t{pos.x} + std::max<std::size_t>(n, 1), width_);
  for (std::size_t x = pos.x; x < end; ++x) r.erase_cell(x, attrs);
}

// Stored without checks; rotate_up and rotate_down ignore a region with top > bottom or bottom off
// the screen. The cursor goes to column 0 of top.
void Grid::set_region(std::uint16_t top, std::uint16_t bottom) {
  scroll_top = top;
  scroll_bottom = bottom;
  pos = Pos{0, top};
}

// Clears every row and returns the cursor, the saved cursor, the region and origin mode to their
// starting values; history is kept.
void Grid::reset_blank() {
  pos = Pos{};
  saved_pos = Pos{};
  for (std::uint16_t y = 0; y < height_; ++y) clear_row(y, Attrs{});
  scroll_top = 0;
  scroll_bottom = static_cast<std::uint16_t>(height_ - 1);
  used_rows = 0;
  origin_mode = false;
  saved_origin_mode = false;
}

// Clears all screen rows with attrs; cursor, region and history are left as they are.
void clear_grid(Grid& grid, const Attrs& attrs) {
  grid.used_rows = 0;
  for (std::uint16_t y = 0; y < grid.height(); ++y) grid.clear_row(y, attrs);
}

namespace {
// Cuts logical lines into rows of a new width, one cell at a time, and packs each row as soon as
// it is finished: a long history is never held as full rows, only the row being filled. Rows past
// the newest `keep` are dropped from the front as they go.
class Reflow {
 public:
  // keep is the most rows kept; resize passes scrollback_len_ + rows, so it is never below 1.
  Reflow(std::uint16_t cols, std::size_t keep) : cols_(cols), keep_(keep), row_(cols) {}

  // A row still open from the previous line is emitted unwrapped first.
  void start_line() {
    if (open_) emit(false);
    open_ = true;
  }
  void put(Cell cell) {
    // A wide cell cannot fit in one column, so it becomes a blank with its attributes.
    if (cell.width == 2 && cols_ < 2) cell.reset(cell.attrs);
    // After a wide cell, an incoming blank of width 0 is taken as its continuation; anything else
    // gets a blank continuation inserted first.
    if (need_continuation_) {
      need_continuation_ = false;
      if (cell.is_blank() && cell.width == 0) {
        place(cell);
        return;
      }
      place(Cell{});
    }
    place(cell);
    need_continuation_ = cell.width == 2;
  }
  // A wide cell always keeps a blank continuation after it, even when a record cut it off.
  void end_line() {
    if (need_continuation_) place(Cell{});
    need_continuation_ = false;
  }
  // Finishes the row being filled.
  void finish() {
    if (open_) emit(false);
    open_ = false;
  }
  // Appends a blank row.
  void blank() {
    finish();
    push(PackedRow{});
  }

  // Rows made so far, the dropped ones counted; the row being filled has this index.
  std::size_t total() const { return dropped + out.size(); }
  std::deque<PackedRow> out;
  std::size_t dropped = 0;

 private:
  void place(const Cell& cell) {
    // A wide cell needs two columns: with cols 10 and col_ 9 it does not fit, so the row is
    // emitted wrapped and the cell goes to column 0. An empty row takes any cell.
    std::size_t w = std::max<std::size_t>(cell.width, 1);
    if (col_ > 0 && col_ + w > cols_) {
      emit(true);
      open_ = true;
    }
    row_.cells[col_] = cell;
    ++col_;
  }
  void emit(bool wrapped) {
    // A row with nothing placed is pushed as an empty packed row; the wrapped flag is set on it
    // below all the same.
    if (col_ == 0) {
      push(PackedRow{});
    } else {
      row_.size = static_cast<std::uint16_t>(col_);
      row_.wrapped = wrapped;
      push(PackedRow::pack(row_));
      row_.clear(Attrs{});
    }
    // out.back() is always the row just pushed, since keep_ is at least 1.
    out.back().wrapped = wrapped;
    col_ = 0;
  }
  // Keeps at most keep_ rows; older ones leave from the front and are counted in dropped.
  void push(PackedRow p) {
    out.push_back(std::move(p));
    if (out.size() > keep_) {
      out.pop_front();
      ++dropped;
    }
  }

  std::uint16_t cols_;
  std::size_t keep_;
  Row row_;
  std::size_t col_ = 0;
  bool open_ = false;
  bool need_continuation_ = false;
};
}  // namespace

void Grid::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = clamp_dim(rows, kMaxHeight);
  cols = clamp_dim(cols, kMaxWidth);
  if (rows == height_ && cols == width_) return;

  // Only the history and the used screen rows are carried; blank rows below used_rows are not.
  const std::size_t hist = history_.size();
  const std::size_t carried = hist + used_rows;
  const std::size_t cursor_index = hist + pos.y;
  const bool cursor_carried = pos.y < used_rows;

  // The old history is consumed as it is read, so the old and the new packed forms never both
  // exist whole.
  History old_history = std::exchange(history_, History{});
  // Rows past scrollback_len_ + rows could never be kept, so Reflow drops them as it goes.
  Reflow flow(cols, scrollback_len_ + rows);
  std::vector<Cell> scratch;
  std::size_t cursor_new = 0;
  bool line_open = false;
  for (std::size_t idx = 0; idx < carried; ++idx) {
    if (!line_open) {
      flow.start_line();
      line_open = true;
    }
    // The first new row this old row feeds; it may already hold cells from earlier old rows of the
    // same line.
    if (idx == cursor_index) cursor_new = flow.total();
    std::span<const Cell> cells;
    std::size_t size = 0;
    bool wrapped = false;
    if (idx < hist) {
      const PackedRow& p = old_history.front();
      // History rows are cut to the old width.
      std::size_t n = std::min<std::size_t>(p.size, width_);
      scratch.assign(n, Cell{});
      p.unpack_cells(scratch.data(), n);
      cells = scratch;
      size = n;
      wrapped = p.wrapped;
    } else {
      const Row& r = std::as_const(*this).row(static_cast<std::uint16_t>(idx - hist));
      // An unwritten row leaves cells empty, so size is 0 and it adds only an empty line.
      if (!r.is_unwritten()) cells = r.cells;
      size = std::min<std::size_t>(r.size, cells.size());
      wrapped = r.wrapped;
    }
    for (std::size_t c = 0; c < size; ++c) flow.put(cells[c]);
    // Popped only after its cells are read, since p refers to it.
    if (idx < hist) old_history.pop_front();
    // A wrapped row continues into the next one, so the line stays open.
    if (!wrapped) {
      flow.end_line();
      line_open = false;
    }
  }
  flow.finish();
  // The line holding the cursor is remembered by its first new row.
  if (cursor_carried) {
    std::size_t i = cursor_new;
    while (i > flow.dropped && flow.out[i - 1 - flow.dropped].wrapped) --i;
    cursor_new = i;
  }
  const std::size_t carried_new = flow.total();
  if (!cursor_carried) {
    // Keep the cursor below the carried text, as far below it as it was.
    cursor_new = carried_new + (pos.y - used_rows);
  }
  while (flow.total() < std::max<std::size_t>(rows, cursor_new + 1)) flow.blank();

  const std::size_t total = flow.total();
  // The last rows rows become the screen and everything before them becomes the history.
  const std::size_t first_visible = total - rows;

  bool bottom_was_last = scroll_bottom == height_ - 1;
  width_ = cols;
  height_ = rows;

  std::deque<PackedRow>& all = flow.out;
  visible_.clear();
  visible_.reserve(rows);
  // all holds at least rows rows: it keeps min(total, keep) rows, and both are at least rows.
  for (std::size_t i = all.size() - rows; i < all.size(); ++i) {
    const PackedRow& p = all[i];
    Row r = Row::unwritten();
    // Rows with no cells and size 0 stay unwritten and own no cell storage.
    if (p.stored_cells() > 0 || p.size > 0) p.unpack(r, cols);
    r.size = p.size;
    r.wrapped = p.wrapped;
    visible_.push_back(std::move(r));
  }
  all.resize(all.size() - rows);
  history_ = History(std::move(all));
  ring_start_ = 0;
  drop_rows_if_unwritten();

  scrollback_offset = std::min(scrollback_offset, history_.size());
  // Carried rows that land on the screen: with carried_new 30, first_visible 20 and rows 24,
  // used_rows is 10.
  used_rows = static_cast<std::uint16_t>(carried_new > first_visible ? std::min<std::size_t>(carried_new - first_visible, rows) : 0);

  // The region's bottom follows the screen bottom if it was the last row before, or if it no
  // longer fits.
  if (bottom_was_last || scroll_bottom > rows - 1) scroll_bottom = static_cast<std::uint16_t>(rows - 1);
  if (scroll_bottom < scroll_top) scroll_top = 0;

  // A cursor row that ended up in the history is put on row 0.
  std::size_t y = cursor_new >= first_visible ? cursor_new - first_visible : 0;
  pos.y = static_cast<std::uint16_t>(std::min<std::size_t>(y, rows - 1));
  pos.x = std::min<std::uint16_t>(pos.x, static_cast<std::uint16_t>(cols - 1));
  normalize();
}

// Writes text into row rect.y from column rect.x one grapheme cluster at a time, and stops before
// the first cluster that does not fit in rect.width. Returns the columns used, with height 1.
Rect Grid::put_str(Rect rect, std::string_view text, const Attrs& attrs) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto n = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t col = rect.x;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  utf8proc_ssize_t start = 0;
  auto flush = [&](utf8proc_ssize_t end) -> bool {
    std::string_view cluster = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    Cell* cell = cell_mut(static_cast<std::uint16_t>(std::min<std::size_t>(col, 65535)), rect.y);
    // Off the grid nothing is written and col does not move, yet writing goes on.
    if (cell == nullptr) return true;
    std::size_t w = static_cast<std::size_t>(cluster_width(cluster));
    // The cluster would cross the rect's right edge.
    if (col - rect.x + w > rect.width) return false;
    cell->set_text(cluster, attrs);
    col += w;
    return true;
  };
  utf8proc_ssize_t i = 0;
  while (i < n) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t l = utf8proc_iterate(s + i, n - i, &c);
    if (l <= 0) break;  // not valid UTF-8 from here on
    // utf8proc reports a break between prev and c, so the bytes from start to i form one cluster.
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, c, &state)) {
      // The cluster did not fit: the width used so far is returned and the rest of the text is not
      // written.
      if (!flush(i)) return Rect{rect.x, rect.y, static_cast<std::uint16_t>(col - rect.x), 1};
      start = i;
    }
    prev = c;
    i += l;
  }
  // The last cluster has no break after it; its fit result does not change the returned rect.
  if (i > start) flush(i);
  return Rect{rect.x, rect.y, static_cast<std::uint16_t>(col - rect.x), 1};
}

// Resizes a written row to width_ and blanks each wide cell that has no blank cell to its right,
// keeping its attributes.
void Grid::fit_row(Row& r) const {
  if (r.is_unwritten()) return;
  r.cells.resize(width_);
  r.size = std::min(r.size, width_);
  for (std::size_t i = 0; i < r.cells.size(); ++i) {
    Cell& c = r.cells[i];
    if (c.width == 2 && (i + 1 >= r.cells.size() || !r.cells[i + 1].is_blank())) c.reset(c.attrs);
  }
}

void Grid::drop_rows_if_unwritten() {
  // The vector is replaced rather than cleared, so its storage is released too.
  if (std::ranges::all_of(visible_, [](const Row& r) { return r.is_unwritten() && r.size == 0 && !r.wrapped; }))
    visible_ = std::vector<Row>();
}

// Padded to at least height_ rows; the last height_ become the screen and up to scrollback_len_
// rows before them go to the history. For example, 100 rows, height 24 and scrollback 50 give
// first_visible 76 and history rows 26 to 75.
void Grid::assign_rows(std::vector<Row> rows) {
  for (auto& r : rows) fit_row(r);
  while (rows.size() < height_) rows.emplace_back(width_);
  std::size_t first_visible = rows.size() - height_;
  std::size_t first_kept = first_visible > scrollback_len_ ? first_visible - scrollback_len_ : 0;
  std::vector<PackedRow> history;
  for (std::size_t i = first_kept; i < first_visible; ++i) history.push_back(PackedRow::pack(rows[i]));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first_visible));
  assign_rows(std::move(history), std::move(rows));
}

void Grid::assign_rows(std::vector<PackedRow> history, std::vector<Row> screen) {
  for (auto& r : screen) fit_row(r);
  while (screen.size() < height_) screen.push_back(Row::unwritten());
  // More screen rows than the height: the oldest go to the history.
  std::size_t extra = screen.size() - height_;
  for (std::size_t i = 0; i < extra; ++i) history.push_back(PackedRow::pack(screen[i]));
  // Keeps only the newest scrollback_len_ rows: 60 rows with a limit of 50 drops the first 10.
  std::size_t drop = history.size() > scrollback_len_ ? history.size() - scrollback_len_ : 0;
  history_.clear();
  for (std::size_t i = drop; i < history.size(); ++i) history_.push_back(std::move(history[i]));
  // Rows that hold nothing own no cells, as if never written: a restored screen of a task that
  // never ran costs what a new one does.
  visible_.clear();
  for (std::size_t i = extra; i < screen.size(); ++i) {
    Row& r = screen[i];
    if (r.holds_nothing()) r = Row::unwritten(r.wrapped);
    visible_.push_back(std::move(r));
  }
  drop_rows_if_unwritten();
  ring_start_ = 0;
  normalize();
}

void Grid::normalize() {
  auto last_y = static_cast<std::uint16_t>(height_ - 1);
  // pos.x may be width_, one past the last column, while cursor_pos below is held to the last
  // column.
  pos = Pos{std::min(pos.x, width_), std::min(pos.y, last_y)};
  saved_pos = Pos{std::min(saved_pos.x, width_), std::min(saved_pos.y, last_y)};
  if (cursor_pos) {
    cursor_pos = Pos{std::min<std::uint16_t>(cursor_pos->x, static_cast<std::uint16_t>(width_ - 1)),
                     std::min(cursor_pos->y, last_y)};
  }
  scroll_top = std::min(scroll_top, last_y);
  scroll_bottom = std::min(scroll_bottom, last_y);
  // An inverted region after clamping falls back to the whole screen.
  if (scroll_top > scroll_bottom) {
    scroll_top = 0;
    scroll_bottom = last_y;
  }
  used_rows = std::min(used_rows, height_);
  scrollback_offset = std::min(scrollback_offset, history_.size());
  // Styles from 7 up are replaced by 0.
  if (cursor_style >= 7) cursor_style = 0;
}

}  // namespace zurno::term
