/*
 * Checks the console's drawing helpers against a small in-memory Grid: rectangle arithmetic,
 * border glyphs and titles, clipped text, span wrapping and the split of the screen into panes.
 * Each test either calls a pure function and compares the rectangles it returns, or draws into a
 * Grid and compares whole rows rendered by row_text. Most tests are tables of cases run in one
 * loop, and each failure is tagged with its case name.
 */
#include <gtest/gtest.h>

#include "console/app.hpp"
#include "console/draw.hpp"

namespace zurno::console {
namespace {

// Renders one grid row as a string, with blank cells as "." so that untouched cells show up in the
// expected rows.
std::string row_text(const Grid& g, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < g.width(); ++x) {
    const auto* c = g.cell(x, y);
    out += c->is_blank() ? std::string(".") : std::string(c->text());
  }
  return out;
}

// Concatenates the texts of a wrapped line and drops their styles, so the wrap table compares text
// only.
std::string joined(const Line& line) {
  std::string out;
  for (const auto& s : line) out += s.text;
  return out;
}

TEST(Rect, ArithmeticSaturates) {
  // take_left returns the left part and also shrinks r in place. Asking for 9 columns when only 6
  // remain yields all 6 and leaves r at x 12 (6 + 6) with width 0, with no underflow.
  Rect r{2, 3, 10, 4};
  EXPECT_EQ(take_left(r, 4), (Rect{2, 3, 4, 4}));
  EXPECT_EQ(r, (Rect{6, 3, 6, 4}));
  EXPECT_EQ(take_left(r, 9), (Rect{6, 3, 6, 4}));
  EXPECT_EQ(r, (Rect{12, 3, 0, 4}));

  // inner removes one cell from each side: width 1 becomes 0 at x 1, and height 5 becomes 3.
  EXPECT_EQ(inner(Rect{0, 0, 1, 5}), (Rect{1, 1, 0, 3}));
  EXPECT_EQ(inner(Rect{4, 4, 0, 0}), (Rect{4, 4, 0, 0}));
  // The insets go top, right, bottom, left: x 0 + 4 = 4, y 0 + 1 = 1, width 10 - 4 - 2 = 4, height
  // 10 - 1 - 3 = 6. Insets larger than the rect pin the origin to the far edge (3, 3) with zero
  // size.
  EXPECT_EQ(inset(Rect{0, 0, 10, 10}, 1, 2, 3, 4), (Rect{4, 1, 4, 6}));
  EXPECT_EQ(inset(Rect{0, 0, 3, 3}, 5, 5, 5, 5), (Rect{3, 3, 0, 0}));
  EXPECT_EQ(rows_of(Rect{1, 2, 3, 2}), (std::vector<Rect>{{1, 2, 3, 1}, {1, 3, 3, 1}}));

  // The requested size is clamped to the area, so 45x6 in 40x4 gives the whole area. In 80x24 the
  // box sits at ((80-45)/2, (24-6)/2) = (17, 9), and the offset is added to the area's origin: 10
  // + (5-2)/2 = 11.
  EXPECT_EQ(centered_rect(Rect{0, 0, 40, 4}, 45, 6), (Rect{0, 0, 40, 4}));
  EXPECT_EQ(centered_rect(Rect{0, 0, 80, 24}, 45, 6), (Rect{17, 9, 45, 6}));
  EXPECT_EQ(centered_rect(Rect{10, 10, 5, 5}, 2, 2), (Rect{11, 11, 2, 2}));
}

TEST(Border, GlyphsAndDegenerateSizes) {
  struct Case {
    const char* name;
    Rect rect;
    BorderStyle style;
    std::vector<std::string> rows;
  };
  // Every expected row spans the 5-column grid. A rect only 1 wide or 1 high draws nothing, a 2x2
  // rect draws only corners, and the last case is clipped by the grid's right edge.
  const Case cases[] = {
      {"thick", {0, 0, 4, 3}, BorderStyle::Thick, {"┏━━┓.", "┃..┃.", "┗━━┛."}},
      {"plain", {1, 0, 3, 3}, BorderStyle::Plain, {".┌─┐.", ".│.│.", ".└─┘."}},
      {"rounded", {0, 0, 3, 2}, BorderStyle::Rounded, {"╭─╮..", "╰─╯..", "....."}},
      {"two by two: corners only", {0, 0, 2, 2}, BorderStyle::Thick, {"┏┓...", "┗┛...", "....."}},
      {"one wide: nothing", {0, 0, 1, 3}, BorderStyle::Thick, {".....", ".....", "....."}},
      {"one high: nothing", {0, 0, 4, 1}, BorderStyle::Thick, {".....", ".....", "....."}},
      {"cut by the grid", {3, 1, 4, 4}, BorderStyle::Plain, {".....", "...┌─", "...│."}},
  };
  for (const auto& c : cases) {
    // Rows come first and columns second: 3 rows of 5 cells.
    Grid g(3, 5, 0);
    draw_border(g, c.rect, c.style);
    for (std::uint16_t y = 0; y < 3; ++y)
      EXPECT_EQ(row_text(g, y), c.rows[y]) << c.name << " row " << y;
  }
}

TEST(Border, TitlesFollowEachOther) {
  Grid g(3, 12, 0);
  // The returned strip is the top edge between the corners: x 1 and width 12 - 2 = 10.
  TitleStrip strip = draw_border(g, Rect{0, 0, 12, 3}, BorderStyle::Plain);
  EXPECT_EQ(strip.rect, (Rect{1, 0, 10, 1}));
  // Each title_text call continues where the last one stopped. "Tasks" (5) + " " (1) leaves 4
  // columns, so "QUITTING" is cut to "QUIT" at the strip's end.
  title_text(g, strip, "Tasks", Attrs{});
  title_text(g, strip, " ", Attrs{});
  title_text(g, strip, "QUITTING", Attrs{});
  EXPECT_EQ(row_text(g, 0), "┌Tasks QUIT┐");
}

TEST(Draw, PutTextStopsBeforeAClusterThatWouldCrossTheEdge) {
  Grid g(1, 6, 0);
  // "a" and "b" take columns 0 and 1 and "漢" takes 2-3. "字" would need 4-5, past the rect's width
  // of 4, so it is dropped whole and cell 4 stays blank even though the grid has 6 columns.
  put_text(g, Rect{0, 0, 4, 1}, "ab漢字", Attrs{});
  EXPECT_EQ(g.cell(2, 0)->text(), "漢");
  EXPECT_TRUE(g.cell(4, 0)->is_blank());
}

TEST(WrapSpans, Table) {
  const Attrs bold{Color{}, Color{}, Attrs::kBold};
  struct Case {
    const char* name;
    Line input;
    std::size_t width;
    Line first, rest;
    std::vector<std::string> lines;
  };
  // Words split on any run of spaces and rejoin with single spaces. A line's width includes its
  // prefix ("> " + "aa bb" = 7). A word longer than the width takes a line to itself. Input
  // without words yields no lines, even with a prefix. A word may be split across spans with
  // different styles.
  const Case cases[] = {
      {"two fit at 5", {{"aa bb cc", {}}}, 5, {}, {}, {"aa bb", "cc"}},
      {"one each at 4", {{"aa bb cc", {}}}, 4, {}, {}, {"aa", "bb", "cc"}},
      {"runs of spaces separate once", {{"  aa   bb  ", {}}}, 10, {}, {}, {"aa bb"}},
      {"only spaces: no lines", {{"    ", {}}}, 10, {{"> ", {}}}, {}, {}},
      {"no input: no lines", {}, 10, {{"> ", {}}}, {}, {}},
      {"a long word overflows alone", {{"a verylongword b", {}}}, 5, {}, {}, {"a", "verylongword", "b"}},
      {"prefixes count", {{"aa bb cc", {}}}, 7, {{"> ", {}}}, {{"    ", {}}}, {"> aa bb", "    cc"}},
      {"a word across spans", {{"ab", bold}, {"cd ef", {}}}, 4, {}, {}, {"abcd", "ef"}},
  };
  for (const auto& c : cases) {
    auto lines = wrap_spans(c.input, c.width, c.first, c.rest);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(joined(l));
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(WrapSpans, PiecesKeepTheirStylesAndTheSpaceTakesTheLastOne) {
  const Attrs bold{Color{}, Color{}, Attrs::kBold};
  // Pieces of one word from different spans stay separate spans, each with its own style.
  auto lines = wrap_spans({{"ab", bold}, {"cd", {}}, {" x", bold}}, 20, {}, {});
  ASSERT_EQ(lines.size(), 1u);
  const Line& l = lines[0];
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], (Span{"ab", bold}));
  // A span's style is optional; "cd" keeps having none.
  EXPECT_EQ(l[1], (Span{"cd", std::nullopt}));
  // The span before the blank has no style: the blank gets the default one.
  EXPECT_EQ(l[2], (Span{" ", Attrs{}}));
  EXPECT_EQ(l[3], (Span{"x", bold}));
}

TEST(Layout, SplitsTheScreen) {
  struct Case {
    const char* name;
    Rect area;
    bool hidden, zoomed, tip;
    ConsoleLayout want;
  };
  // With a list width of 30, the hints take the bottom 3 rows unless hidden, and the tip is a
  // zero-height strip at the pane's top unless the view is zoomed with a tip. Zooming gives the
  // pane the full width. A 20-column screen gives the list everything, and a 2-row screen gives
  // both rows to the hints.
  const Case cases[] = {
      {"default", {0, 0, 160, 40}, false, false, true,
       {{0, 0, 30, 37}, {30, 0, 130, 37}, {0, 37, 160, 3}, {30, 0, 130, 0}}},
      {"hints hidden", {0, 0, 80, 24}, true, false, true,
       {{0, 0, 30, 24}, {30, 0, 50, 24}, {0, 24, 80, 0}, {30, 0, 50, 0}}},
      {"zoomed with tip", {0, 0, 80, 24}, false, true, true,
       {{0, 0, 0, 24}, {0, 1, 80, 23}, {0, 24, 80, 0}, {0, 0, 80, 1}}},
      {"zoomed without tip", {0, 0, 80, 24}, false, true, false,
       {{0, 0, 0, 24}, {0, 0, 80, 24}, {0, 24, 80, 0}, {0, 0, 80, 0}}},
      {"narrow: the list takes it all", {0, 0, 20, 10}, false, false, true,
       {{0, 0, 20, 7}, {20, 0, 0, 7}, {0, 7, 20, 3}, {20, 0, 0, 0}}},
      {"two rows: the hints take both", {0, 0, 80, 2}, false, false, true,
       {{0, 0, 30, 0}, {30, 0, 50, 0}, {0, 0, 80, 2}, {30, 0, 50, 0}}},
  };
  for (const auto& c : cases) {
    // The second argument, 30, is the list width.
    ConsoleLayout l = console_layout(c.area, 30, c.hidden, c.zoomed, c.tip);
    EXPECT_EQ(l.list, c.want.list) << c.name;
    EXPECT_EQ(l.pane, c.want.pane) << c.name;
    EXPECT_EQ(l.hints, c.want.hints) << c.name;
    EXPECT_EQ(l.tip, c.want.tip) << c.name;
  }
}

}  // namespace
}  // namespace zurno::console
