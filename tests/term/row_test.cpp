#include "term/row.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zurno::term {
namespace {

Attrs red_bold() {
  Attrs a;
  a.fg = Color::idx(1);
  a.mode = Attrs::kBold;
  return a;
}

Row ascii_row(std::uint16_t width, const std::string& text, const Attrs& attrs = {}) {
  Row r;
  r.reset(width);
  for (std::size_t i = 0; i < text.size(); ++i) r.cell_mut(i).set_ascii(text[i], attrs);
  return r;
}

struct RowKind {
  const char* name;
  std::function<Row()> make;
};

// Rows of every kind the packing tells apart.
std::vector<RowKind> kinds_of_rows() {
  return {
      {"blank", [] { return ascii_row(80, ""); }},
      {"plain", [] { return ascii_row(80, "GET /api/v1/items 200 12ms"); }},
      {"plain, full and wrapped",
       [] {
         Row r = ascii_row(80, std::string(80, 'x'));
         r.wrapped = true;
         return r;
       }},
      {"plain under one set of attributes", [] { return ascii_row(80, "error: disk full", red_bold()); }},
      {"attributes change at the last cell",
       [] {
         Row r = ascii_row(80, "warning");
         r.cell_mut(6).set_ascii('g', red_bold());
         return r;
       }},
      {"a gap inside the text",
       [] {
         Row r = ascii_row(80, "left");
         r.cell_mut(10).set_ascii('R', {});
         return r;
       }},
      {"a wide and a combined character after plain text",
       [] {
         Row r = ascii_row(80, "name: ");
         r.cell_mut(6).set_char(U'\u4E2D', {});
         r.cell_mut(7).reset({});
         r.cell_mut(8).set_text("e\xCC\x81", {});
         return r;
       }},
      {"erased cells with a background after the text",
       [] {
         Attrs bg;
         bg.bg = Color::idx(4);
         Row r = ascii_row(80, "status");
         for (std::size_t i = 6; i < 20; ++i) r.erase_cell(i, bg);
         return r;
       }},
      {"wider than the one-pass path takes", [] { return ascii_row(2000, std::string(1500, 'w')); }},
  };
}

// A history row must come back cell for cell, whichever way it was packed: the one-pass path for
// plain rows, or the general one for anything it does not take (it gives up part way through).
TEST(PackedRowTest, EveryKindOfRowUnpacksToItself) {
  for (const auto& c : kinds_of_rows()) {
    SCOPED_TRACE(c.name);
    const Row row = c.make();
    const PackedRow packed = PackedRow::pack(row);
    Row back;
    packed.unpack(back, static_cast<std::uint16_t>(row.width()));
    ASSERT_EQ(back.width(), row.width());
    EXPECT_EQ(back.size, row.size);
    EXPECT_EQ(back.wrapped, row.wrapped);
    for (std::size_t i = 0; i < row.width(); ++i) {
      ASSERT_TRUE(back.cells[i] == row.cells[i]) << "cell " << i;
      ASSERT_EQ(back.cells[i].width, row.cells[i].width) << "cell " << i;
    }
    // A copy holds the same cells.
    Row copied;
    PackedRow(packed).unpack(copied, static_cast<std::uint16_t>(row.width()));
    for (std::size_t i = 0; i < row.width(); ++i) ASSERT_TRUE(copied.cells[i] == row.cells[i]) << "cell " << i;
  }
}

// Trailing default blanks are left out of the packed row, whether they are zeroed (tested two cells
// at a time) or blanks that held text before; a cell that is not one ends the cut, at any column.
TEST(PackedRowTest, TrailingBlanksAreLeftOutWhateverTheyHeldBefore) {
  // `text` columns of text, the columns from `blank_from` on blanked again with default attrs.
  auto held_text = [](std::size_t text, std::size_t blank_from) {
    Row r = ascii_row(80, std::string(text, 't'));
    for (std::size_t i = blank_from; i < text; ++i) r.cells[i].reset(Attrs{});
    return r;
  };
  // "ab", then one cell of the tail erased with a background.
  auto background_at = [](std::size_t col) {
    Attrs bg;
    bg.bg = Color::idx(4);
    Row r = ascii_row(80, "ab");
    r.erase_cell(col, bg);
    return r;
  };
  struct Case {
    const char* name;
    std::function<Row()> make;
    std::uint16_t stored;
  };
  const Case cases[] = {
      {"zeroed tail", [] { return ascii_row(80, "short line"); }, 10},
      {"zeroed tail, odd width", [] { return ascii_row(81, "short line"); }, 10},
      {"zeroed tail, one column", [] { return ascii_row(1, ""); }, 0},
      {"blanks that held text", [&] { return held_text(70, 5); }, 5},
      {"zeroed pairs, then blanks that held text, then zeroed pairs", [&] { return held_text(40, 20); }, 20},
      {"a background cell at an odd column of the tail", [&] { return background_at(77); }, 78},
      {"a background cell at an even column of the tail", [&] { return background_at(76); }, 77},
      {"text in the last column", [] { return ascii_row(80, std::string(80, 'z')); }, 80},
      {"a character alone in the last column",
       [] {
         Row r = ascii_row(80, "ab");
         r.cell_mut(79).set_ascii('$', {});
         return r;
       },
       80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row = c.make();
    const PackedRow packed = PackedRow::pack(row);
    EXPECT_EQ(packed.stored_cells(), c.stored);
    Row back;
    packed.unpack(back, static_cast<std::uint16_t>(row.width()));
    for (std::size_t i = 0; i < row.width(); ++i) ASSERT_TRUE(back.cells[i] == row.cells[i]) << "cell " << i;
  }
}

// A row packed straight from its text is the row `pack` makes of the same text written as cells:
// the same cells, size, wrapped flag and block, also past the width the one-pass path takes.
TEST(PackedRowTest, APlainRowMadeFromTextIsTheRowPackedFromItsCells) {
  struct Case {
    std::string text;
    Attrs attrs;
    bool wrapped;
    std::uint16_t width;
  };
  const Case cases[] = {
      {"", {}, false, 80},
      {"GET /api/v1/items 200 12ms   ", {}, false, 80},
      {std::string(80, 'x'), red_bold(), true, 80},
      {"!", red_bold(), false, 1},
      {std::string(1500, 'w'), {}, true, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    Row row = ascii_row(c.width, c.text, c.attrs);
    row.wrapped = c.wrapped;
    const PackedRow want = PackedRow::pack(row);
    const PackedRow got = PackedRow::plain(c.text, c.attrs, c.wrapped);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.wrapped, want.wrapped);
    EXPECT_EQ(got.stored_cells(), want.stored_cells());
    EXPECT_EQ(got.memory_bytes(), want.memory_bytes());
    Row back;
    got.unpack(back, c.width);
    for (std::size_t i = 0; i < row.width(); ++i) ASSERT_TRUE(back.cells[i] == row.cells[i]) << "cell " << i;
  }
}

// A row built from runs (as a saved record holds it) is the row `pack` makes of the same cells:
// the same cells, widths and block, trailing default blanks left out however the runs cut them.
TEST(PackedRowTest, ARowBuiltFromRunsIsTheRowPackedFromItsCells) {
  auto kinds = kinds_of_rows();
  kinds.push_back({"default blanks between runs of text and a tail of single blanks", [] {
                     Row r = ascii_row(80, "ab");
                     r.cell_mut(40).set_ascii('c', {});
                     return r;
                   }});
  PackedRow::Builder builder;
  builder.cells("left over", 1, 9);  // an unfinished row is dropped by `clear`
  builder.clear();
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    const Row row = c.make();
    // Runs as a record would give them: one per cell, neighbours not merged, blanks one by one.
    for (const Cell& cell : row.cells) {
      builder.cells(cell.text(), static_cast<std::uint8_t>(cell.text().size()), 1);
      builder.attrs(cell.attrs, 1);
    }
    const PackedRow got = builder.finish(row.size, row.wrapped);
    const PackedRow want = PackedRow::pack(row);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.wrapped, want.wrapped);
    EXPECT_EQ(got.stored_cells(), want.stored_cells());
    EXPECT_EQ(got.stored_text(), want.stored_text());
    EXPECT_EQ(got.memory_bytes(), want.memory_bytes());
    Row back;
    got.unpack(back, static_cast<std::uint16_t>(row.width()));
    for (std::size_t i = 0; i < row.width(); ++i) {
      ASSERT_TRUE(back.cells[i] == row.cells[i]) << "cell " << i;
      ASSERT_EQ(back.cells[i].width, row.cells[i].width) << "cell " << i;
    }
  }
}

}  // namespace
}  // namespace zurno::term
