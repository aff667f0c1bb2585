#pragma once
// One grid of an emulated screen: the visible rows, the scrollback history above them, the cursor,
// the scroll region and the grid's own modes. History rows are kept packed (`PackedRow`); visible
// rows are a ring so that scrolling the whole screen moves no rows.
//
// Sizes are clamped to kMaxWidth x kMaxHeight and the history to kMaxScrollback rows, so no input
// (program output, a viewer's size, a saved record) can make a grid unbounded. No operation fails;
// counters saturate. A grid has no lock; its screen's owner guards it.
//
// A visible row gets its cells when it is first written (`row` for writing, `cell_mut`); until
// then it reads as blank, so a screen nothing was printed on (a task that never ran, an alternate
// screen never entered) costs no cells. Nor does such a grid hold its list of visible rows: it is
// made at the first change that needs it, and dropped again by a resize that leaves every row blank.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "term/row.hpp"

namespace zurno::term {

struct Pos {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Pos&) const = default;
};

// The console's drawing rectangle.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Cuts min(n, height) rows off the top and returns them.
  Rect take_top(std::uint16_t n);
  // Cuts min(n, width) columns off the right and returns them.
  Rect split_right(std::uint16_t n);
  bool operator==(const Rect&) const = default;
};

// The history rows, oldest first, in chunks of kChunkRows rows held by counted references. Rows
// are read-only once packed, so a copy (a frozen screen) shares the chunks rather than copying
// rows. A chunk is changed only while this history is its only holder; a shared one is cloned
// first (one chunk's rows at most). Two copies may live on different threads: shared chunks are
// never changed and their counts are atomic. Besides that, a history is guarded by its grid's
// owner: it is copied only while nothing changes it, so a chunk found held by this history alone
// stays so until this history lets another hold it.
//
// Every chunk but the last is full; the first may have dropped rows at its head, whose text is
// let go at once unless a copy still reads it, and the chunk itself when the last of them goes.
// No block is held while there are no rows (most grids never have any), and a chunk grows as its
// rows come, so a short history reserves no whole chunk.
class History {
 public:
  static constexpr std::size_t kChunkRows = 256;
  using Rows = std::deque<PackedRow>;
  History() = default;
  explicit History(Rows&& rows);

  std::size_t size() const { return size_; }
  const PackedRow& operator[](std::size_t i) const {
    std::size_t at = head_ + i;
    return (*chunks_[first_ + at / kChunkRows])[at % kChunkRows];
  }
  const PackedRow& front() const { return (*this)[0]; }
  void push_back(PackedRow row);
  void pop_front();  // not on an empty history
  void clear() { *this = History(); }

 private:
  struct Chunk {
    std::atomic<std::size_t> holders{1};
    std::vector<PackedRow> rows;
  };
  // A counted hold on a chunk, as std::shared_ptr's, but its count is read in acquire order: a
  // holder that finds itself alone then changes the rows only after all that another thread read
  // of them before letting go. (A relaxed use_count and a fence would order it as well, but the
  // thread sanitizer does not model fences.)
  class Hold {
   public:
    Hold() = default;  // holds nothing
    static Hold fresh() { return Hold(new Chunk); }
    Hold(const Hold& o) noexcept;
    Hold(Hold&& o) noexcept : chunk_(std::exchange(o.chunk_, nullptr)) {}
    Hold& operator=(Hold o) noexcept {
      std::swap(chunk_, o.chunk_);
      return *this;
    }
    ~Hold();
    bool sole() const { return chunk_->holders.load(std::memory_order_acquire) == 1; }
    std::vector<PackedRow>& operator*() const { return chunk_->rows; }
    std::vector<PackedRow>* operator->() const { return &chunk_->rows; }

   private:
    explicit Hold(Chunk* chunk) : chunk_(chunk) {}
    Chunk* chunk_ = nullptr;
  };

  std::vector<Hold> chunks_;  // those before first_ hold nothing, already let go
  std::uint32_t first_ = 0;   // the chunk holding the oldest row
  std::uint32_t head_ = 0;    // rows dropped from the head of that chunk
  std::size_t size_ = 0;
};

class Grid {
 public:
  static constexpr std::uint16_t kMaxWidth = 4096;
  static constexpr std::uint16_t kMaxHeight = 1024;
  static constexpr std::size_t kMaxScrollback = 1'000'000;

  Grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::size_t scrollback_len() const { return scrollback_len_; }
  std::size_t scrollback_rows() const { return history_.size(); }
  std::size_t row_count() const { return history_.size() + height_; }

  Pos pos;        // x may equal width: the next printable character wraps first
  Pos saved_pos;  // DECSC
  std::optional<Pos> cursor_pos;  // where a drawing client wants the cursor shown (x column, y row)
  std::uint16_t scroll_top = 0;
  std::uint16_t scroll_bottom = 0;
  std::uint16_t used_rows = 0;
  bool origin_mode = false;
  bool saved_origin_mode = false;
  std::uint8_t cursor_style = 0;
  std::size_t scrollback_offset = 0;

  // Visible rows, 0 at the top, for writing: an unwritten row gets its blank cells first.
  Row& row(std::uint16_t y) {
    Row& r = rows_mut()[ring_index(y)];
    if (r.is_unwritten()) r.reset(width_);
    return r;
  }
  // For reading: an unwritten row has no cells (`Row::is_unwritten`); `cell` and `row_cells`
  // read it as blank.
  const Row& row(std::uint16_t y) const { return visible_.empty() ? kUnwrittenRow : visible_[ring_index(y)]; }
  const Cell* cell(std::uint16_t x, std::uint16_t y) const {
    if (y >= height_ || x >= width_) return nullptr;
    const Row& r = row(y);
    return r.is_unwritten() ? &kBlankCell : &r.cells[x];
  }
  // Clears visible row y with attrs; an unwritten row cleared to default stays without cells.
  void clear_row(std::uint16_t y, const Attrs& attrs) {
    if (visible_.empty() && attrs.is_default()) return;
    clear_row(rows_mut()[ring_index(y)], attrs);
  }
  // Visible rows that have cells (for measuring memory).
  std::size_t written_rows() const;
  // The cell for writing; raises `used_rows` and the row's `size`. None outside the grid.
  Cell* cell_mut(std::uint16_t x, std::uint16_t y);
  // Cells of row `index` counted from the oldest history row; history rows are unpacked into
  // scratch. Empty when the index is past the last row.
  std::span<const Cell> row_cells(std::size_t index, std::vector<Cell>& scratch) const;
  // History row i, 0 the oldest (i below `scrollback_rows`).
  const PackedRow& history_row(std::size_t i) const { return history_[i]; }
  // The wrapped flag and size of row `index` (history or visible).
  bool row_wrapped(std::size_t index) const;
  std::uint16_t row_size(std::size_t index) const;
  // Adds a row to the history as the whole screen's scroll would: the oldest row goes past the
  // history length, and a viewer reading history keeps its rows.
  void append_history(PackedRow row);
  // A new history length (clamped); the oldest rows beyond it are dropped.
  void set_scrollback_len(std::size_t n);

  // Cursor motion. The grid moves its own cursor and keeps it inside: x at most `width` - 1
  // (only `advance_to` and `restore_pos` leave it at `width`, where the next printable character
  // wraps first), y at most `height` - 1.
  std::uint16_t clamp_y(bool in_region);
  void move_to(std::uint16_t x, std::uint16_t y);  // CUP; origin mode applies
  // CR, CHA.
  void set_column(std::size_t x) { pos.x = static_cast<std::uint16_t>(std::min<std::size_t>(x, width_ - 1u)); }
  // VPA; origin mode does not apply.
  void set_row(std::size_t y) { pos.y = static_cast<std::uint16_t>(std::min<std::size_t>(y, height_ - 1u)); }
  void cursor_left(std::size_t n);                 // BS, CUB; not below column 0
  void cursor_right(std::size_t n);                // CUF
  void tab_forward();                              // HT: the next multiple of 8
  void cursor_up(std::uint16_t n);
  void cursor_down(std::uint16_t n);
  void next_line(std::uint16_t n);      // CNL: down n rows, to column 0
  void previous_line(std::uint16_t n);  // CPL: up n rows, to column 0
  // After printing up to column x: at most `width`.
  void advance_to(std::size_t x) { pos.x = static_cast<std::uint16_t>(std::min<std::size_t>(x, width_)); }
  // Back to the saved position, brought inside a grid that shrank since (DECRC).
  void restore_pos();
  bool in_region(std::uint16_t y) const { return y >= scroll_top && y <= scroll_bottom; }
  // Returns the number of rows scrolled (0 or 1).
  std::uint16_t linefeed();
  void reverse_index();

  // Region scrolling and line editing.
  void scroll_up(std::size_t n);
  void scroll_down(std::size_t n);
  void insert_lines(std::size_t n);                      // IL, at the cursor row
  void delete_lines(std::size_t n, const Attrs& attrs);  // DL, at the cursor row
  void insert_blanks(std::size_t n);                     // ICH and insert mode
  void delete_chars(std::size_t n);                      // DCH
  void erase_to_end(const Attrs& attrs);
  void erase_to_cursor(const Attrs& attrs);
  void erase_chars(std::size_t n, const Attrs& attrs);   // ECH
  // DECSTBM: the region, then the cursor to column 0 of row `top` (origin mode not applied).
  void set_region(std::uint16_t top, std::uint16_t bottom);
  // Resets to a blank screen: cursor, saved cursor and region back to defaults, modes off.
  void reset_blank();

  // Reflows the lines to a new size (0 becomes 1).
  void resize(std::uint16_t rows, std::uint16_t cols);

  // Draws text from rect's top-left over at most rect.width columns; returns the covered rect.
  Rect put_str(Rect rect, std::string_view text, const Attrs& attrs);

  // Replaces the content with the given rows (oldest first; the last `height` are visible). Rows of
  // another length are cut or extended to the width, and a wide cell left in the last column or
  // without its continuation is blanked; scalar fields are brought into range.
  void assign_rows(std::vector<Row> rows);
  // The same with the history already packed (each row fitted first): a long history is never
  // held unpacked.
  void assign_rows(std::vector<PackedRow> history, std::vector<Row> screen);
  // Cuts or extends a row to the width and blanks a wide cell that cannot show whole.
  void fit_row(Row& row) const;
  // Brings cursor, saved cursor, region, used rows and view offset into range.
  void normalize();

 private:
  // The visible rows for changing, made (unwritten) when the grid has none yet.
  std::vector<Row>& rows_mut() {
    if (visible_.empty()) visible_.assign(height_, Row::unwritten());
    return visible_;
  }
  std::size_t ring_index(std::uint16_t y) const {
    std::size_t i = ring_start_ + y;
    return i >= visible_.size() ? i - visible_.size() : i;
  }
  // Frees the row list when no row holds anything, as in a new grid.
  void drop_rows_if_unwritten();
  // Makes the ring start at index 0 so that ranges of rows are contiguous.
  void unring();
  // Rows top..bottom: the first n leave (into history when `to_history`), n blank rows of
  // `fill` attrs enter at the bottom.
  void rotate_up(std::uint16_t top, std::uint16_t bottom, std::size_t n, bool to_history, const Attrs& fill);
  // Rows top..bottom: the last n leave, n blank default rows enter at the top.
  void rotate_down(std::uint16_t top, std::uint16_t bottom, std::size_t n);
  void push_history(const Row& row);
  void clear_row(Row& r, const Attrs& attrs) {
    if (r.is_unwritten() && !attrs.is_default()) r.reset(width_);
    r.clear(attrs);
  }
  static const Cell kBlankCell;
  static const Row kUnwrittenRow;
  // Erasing part of an unwritten row to default blanks leaves it as it is.
  bool erases_nothing(std::uint16_t y, const Attrs& attrs) const {
    return row(y).is_unwritten() && attrs.is_default();
  }

  std::uint16_t width_;
  std::uint16_t height_;
  std::size_t scrollback_len_;
  History history_;
  std::vector<Row> visible_;  // empty: every row unwritten
  std::size_t ring_start_ = 0;
};

// Every visible row cleared with attrs; `used_rows` 0.
void clear_grid(Grid& grid, const Attrs& attrs);

}  // namespace zurno::term
