#pragma once
// Rows of a grid. A `Row` is a live, editable line of exactly `width` cells. A `PackedRow` is the
// compact, read-only form a row takes once it has scrolled into history: the cells' texts as one
// string, run-length cell lengths and attributes, and trailing blank default cells left implicit.
#include <cstdint>
#include <string>
#include <vector>

#include "term/cell.hpp"

namespace zurno::term {

class Row {
 public:
  explicit Row(std::uint16_t cols = 1) : cells(cols == 0 ? 1 : cols) {}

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
  static PackedRow pack(const Row& row);
  // Rebuilds the row at the given width (cells beyond it dropped, missing ones blank).
  void unpack(Row& out, std::uint16_t width) const;
  // Writes the cells into out[0..n); out must hold at least `stored_cells()` cells; the rest of out is
  // left as it is.
  void unpack_cells(Cell* out, std::size_t n) const;

  std::uint16_t size = 0;
  bool wrapped = false;
  std::uint16_t stored_cells() const { return ncells_; }
  // Bytes owned by this row, its heap blocks included (as the allocator rounds them, roughly).
  std::size_t memory_bytes() const;

 private:
  struct LenRun {
    std::uint16_t count;
    std::uint8_t bytes;  // text bytes of each cell; 0 for blank cells
  };
  struct AttrRun {
    Attrs attrs;
    std::uint16_t count;
  };
  std::string text_;
  std::vector<LenRun> lens_;
  std::vector<AttrRun> attrs_;
  std::uint16_t ncells_ = 0;
};

}  // namespace zurno::term
