#pragma once
// Rows of a grid. A `Row` is a live, editable line of exactly `width` cells. A `PackedRow` is the
// compact, read-only form a row takes once it has scrolled into history: the cells' texts as one
// string, run-length cell lengths and attributes, and trailing blank default cells left implicit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "term/cell.hpp"

namespace zurno::term {

class Row {
 public:
  explicit Row(std::uint16_t cols = 1) : cells(cols == 0 ? 1 : cols) {}
  // A row that was never written: no cells until its grid gives it its width (all blank). A
  // screen that shows nothing owns no cells.
  static Row unwritten(bool wrapped = false) {
    Row r;
    r.cells = std::vector<Cell>();  // `= {}` would keep the block of the one cell
    r.wrapped = wrapped;
    return r;
  }
  bool is_unwritten() const { return cells.empty(); }
  // Nothing written and every cell a default blank: the row reads as an unwritten one.
  bool holds_nothing() const;

  std::vector<Cell> cells;
  std::uint16_t size = 0;  // columns written
  bool wrapped = false;    // the text continues on the next row

  std::size_t width() const { return cells.size(); }
  // The cell for writing; raises `size` past it.
  Cell& cell_mut(std::size_t x) {
    if (size < x + 1) size = static_cast<std::uint16_t>(x + 1);
    return cells[x];
  }
  bool is_continuation(std::size_t x) const { return x > 0 && x < cells.size() && cells[x - 1].width == 2; }
  // Erases cell i with attrs; the other half of a wide character is blanked, keeping its own attrs.
  void erase_cell(std::size_t i, const Attrs& attrs);
  // Blanks the other half of a wide character that covers column x (each keeps its attrs).
  void fix_wide_at(std::size_t x);
  void clear(const Attrs& attrs);
  // Blank cells of default attrs, `width` of them; storage is reused.
  void reset(std::uint16_t width);
};

class PackedRow {
 public:
  PackedRow() = default;
  PackedRow(PackedRow&&) noexcept = default;
  PackedRow& operator=(PackedRow&&) noexcept = default;
  PackedRow(const PackedRow& o);
  PackedRow& operator=(const PackedRow& o);

  static PackedRow pack(const Row& row);
  // What `pack` makes of a row whose cells are the one-byte characters of text (at most kMaxWidth
  // of them) under attrs, with nothing after them: built from the text, without the cells.
  static PackedRow plain(std::string_view text, const Attrs& attrs, bool wrapped);
  // Rebuilds the row at the given width (cells beyond it dropped, missing ones blank).
  void unpack(Row& out, std::uint16_t width) const;
  // Writes the stored cells into out[0..n); the rest of out is left as it is.
  void unpack_cells(Cell* out, std::size_t n) const;

  std::uint16_t size = 0;
  bool wrapped = false;
  std::uint16_t stored_cells() const { return ncells_; }
  // The stored cells' texts, joined in column order.
  std::string_view stored_text() const { return {text(), text_len_}; }
  // The stored cells in runs, left to right: f(text bytes of each cell (0 blank), count).
  template <class F>
  void for_each_length_run(F&& f) const {
    for (std::size_t i = 0; i < n_lens_; ++i) f(len_runs()[i].bytes, len_runs()[i].count);
  }
  // f(attrs, count) for the runs of the stored cells' attributes, left to right.
  template <class F>
  void for_each_attrs_run(F&& f) const {
    for (std::size_t i = 0; i < n_attrs_; ++i) f(attr_runs()[i].attrs, attr_runs()[i].count);
  }

  // Makes a packed row from runs of cells, as `pack` stores the same cells, for a source that
  // holds its rows in runs already (a saved record): no row of cells is built. Cells are given
  // left to right, and their attributes as runs over the same cells; trailing blank default cells
  // are dropped. The caller keeps each cell's text whole (at most Cell::kMaxText bytes, as
  // `Cell::set_text` keeps it) and the row at most Grid::kMaxWidth cells. Reused across rows.
  class Builder;
  // Bytes owned by this row, its heap block included (as the allocator rounds it, roughly).
  std::size_t memory_bytes() const;

 private:
  struct LenRun {
    std::uint16_t count;
    std::uint8_t bytes;  // text bytes of each cell; 0 for blank cells
    std::uint8_t pad;
  };
  struct AttrRun {
    Attrs attrs;
    std::uint8_t pad;
    std::uint16_t count;
  };
  static bool pack_plain(const Cell* c, std::size_t n, PackedRow& p);
  // Takes runs and text into the row's one block.
  void assemble(const AttrRun* attrs, std::size_t n_attrs, const LenRun* lens, std::size_t n_lens, const char* text,
                std::size_t text_len);
  // The one block of a plain row: one attribute run, one length run, the text.
  void set_plain(const char* text, std::size_t n, const Attrs& attrs);
  // One heap block: attribute runs, then length runs, then the text.
  const AttrRun* attr_runs() const { return reinterpret_cast<const AttrRun*>(blob_.get()); }
  const LenRun* len_runs() const { return reinterpret_cast<const LenRun*>(blob_.get() + n_attrs_ * sizeof(AttrRun)); }
  const char* text() const {
    return reinterpret_cast<const char*>(blob_.get() + n_attrs_ * sizeof(AttrRun) + n_lens_ * sizeof(LenRun));
  }

  std::size_t blob_bytes() const { return n_attrs_ * sizeof(AttrRun) + n_lens_ * sizeof(LenRun) + text_len_; }

  std::unique_ptr<std::byte[]> blob_;
  std::uint32_t text_len_ = 0;
  std::uint16_t n_attrs_ = 0;
  std::uint16_t n_lens_ = 0;
  std::uint16_t ncells_ = 0;
};

class PackedRow::Builder {
 public:
  // `count` cells of `bytes` text bytes each, their texts joined in `text` (blank cells: 0, "").
  void cells(std::string_view text, std::uint8_t bytes, std::uint16_t count);
  void attrs(const Attrs& attrs, std::uint16_t count);
  // The row given since the last `finish` or `clear`; the builder starts empty again.
  PackedRow finish(std::uint16_t size, bool wrapped);
  void clear();

 private:
  std::vector<LenRun> lens_;
  std::vector<AttrRun> attrs_;
  std::string text_;
};

}  // namespace zurno::term
