#pragma once
// Drawing primitives of the console (and of the help renderer's styled text): rectangle
// arithmetic, box borders, text and clearing into a grid, colours, and styled text runs with
// their word wrapping. Cells outside the grid are skipped; nothing here fails. Pure functions on
// the grid they are given; the caller holds the screen's write lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/cell.hpp"
#include "term/grid.hpp"

namespace zurno::console {

using term::Attrs;
using term::Color;
using term::Grid;
using term::Rect;

// Rectangle arithmetic; everything saturates at 0.
Rect take_left(Rect& r, std::uint16_t n);
Rect inner(Rect r);
Rect inset(Rect r, std::uint16_t top, std::uint16_t right, std::uint16_t bottom, std::uint16_t left);
std::vector<Rect> rows_of(Rect r);
Rect centered_rect(Rect area, std::uint16_t width, std::uint16_t height);
inline bool contains(Rect r, std::uint16_t x, std::uint16_t y) {
  return x >= r.x && y >= r.y && x - r.x < r.width && y - r.y < r.height;
}

enum class BorderStyle : std::uint8_t { None, Thick, Plain, Rounded };

// The top border row between the corners; titles are written into it from the left.
struct TitleStrip {
  Rect rect;
};

// Draws the border (nothing below 2 x 2) in the default style and returns its title strip.
TitleStrip draw_border(Grid& grid, Rect rect, BorderStyle style);
// Writes text at the strip's left end and moves the left end past it.
void title_text(Grid& grid, TitleStrip& strip, std::string_view text, const Attrs& style);
void clear(Grid& grid, Rect rect, const Attrs& style);
// One row of text from the rect's left edge, cut before a cluster that would cross its right edge.
Rect put_text(Grid& grid, Rect rect, std::string_view text, const Attrs& style);

// 0xBBGGRR as an RGB colour.
constexpr Color packed_color(std::uint32_t c) {
  return Color::rgb(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                    static_cast<std::uint8_t>(c >> 16));
}
constexpr Attrs two_color(std::uint32_t bg, std::uint32_t fg) { return Attrs{packed_color(fg), packed_color(bg), 0}; }
constexpr Attrs fg_attrs(Color fg, std::uint8_t mode = 0) { return Attrs{fg, Color{}, mode}; }

// One run of text in one style (none: the default style).
struct Span {
  std::string text;
  std::optional<Attrs> style;
  bool operator==(const Span&) const = default;
};
using Line = std::vector<Span>;

std::size_t line_width(const Line& line);
// Wraps at single spaces; a word wider than the width stands alone and overflows.
std::vector<Line> wrap_spans(const Line& input, std::size_t width, const Line& first_prefix, const Line& rest_prefix);

}  // namespace zurno::console
