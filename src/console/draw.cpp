/*
 * Draws the console's pieces into a Grid: 16-bit rectangle arithmetic that clamps instead of
 * wrapping, box borders whose top row doubles as a title strip, single-row text and clearing, and
 * word wrapping of styled runs. draw_border hands back the strip that title_text then fills from
 * the left. put_text, title_text and the wrapper all measure text with term::text_width, so
 * columns agree across them. Every write goes through the grid's own cell lookup or put_str.
 */
#include "console/draw.hpp"

#include <algorithm>

namespace zurno::console {

namespace {

// Subtraction clamped at 0; b is 32-bit so sums of two 16-bit insets can be passed without
// wrapping first, e.g. sat_sub(5, 7) is 0.
std::uint16_t sat_sub(std::uint16_t a, std::uint32_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

// Corner and edge glyphs of one border style; all six stay empty for BorderStyle::None.
struct Glyphs {
  std::string_view tl, tr, br, bl, h, v;
};

Glyphs glyphs(BorderStyle s) {
  switch (s) {
    case BorderStyle::Thick: return {"┏", "┓", "┛", "┗", "━", "┃"};
    case BorderStyle::Plain: return {"┌", "┐", "┘", "└", "─", "│"};
    case BorderStyle::Rounded: return {"╭", "╮", "╯", "╰", "─", "│"};
    case BorderStyle::None: break;
  }
  return {};
}

// Coordinates arrive as 32-bit so right and bottom edges computed past 0xffff are dropped here
// rather than wrapped; an empty glyph is never written.
void set(Grid& grid, std::uint32_t x, std::uint32_t y, std::string_view glyph) {
  if (x > 0xffff || y > 0xffff || glyph.empty()) return;
  if (auto* c = grid.cell_mut(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y))) c->set_text(glyph, Attrs{});
}

}  // namespace

// Splits n columns off r's left, shrinking r in place; n is clamped to r's width, so for width 10
// and n 20 the whole rect is returned and r keeps x+10 with width 0.
Rect take_left(Rect& r, std::uint16_t n) {
  std::uint16_t m = std::min(n, r.width);
  Rect left{r.x, r.y, m, r.height};
  r.x = static_cast<std::uint16_t>(r.x + m);
  r.width = static_cast<std::uint16_t>(r.width - m);
  return left;
}

// Drops a one-cell frame; the origin moves only when the side has size, so a 1-wide rect becomes
// width 0 at x+1 and a 0-wide rect stays put.
Rect inner(Rect r) {
  return Rect{static_cast<std::uint16_t>(r.x + (r.width ? 1 : 0)), static_cast<std::uint16_t>(r.y + (r.height ? 1 : 0)),
              sat_sub(r.width, 2), sat_sub(r.height, 2)};
}

// The origin moves by at most the rect's own size; the 32-bit sum keeps large insets from wrapping
// before the clamp.
Rect inset(Rect r, std::uint16_t top, std::uint16_t right, std::uint16_t bottom, std::uint16_t left) {
  return Rect{static_cast<std::uint16_t>(r.x + std::min(left, r.width)),
              static_cast<std::uint16_t>(r.y + std::min(top, r.height)),
              sat_sub(r.width, std::uint32_t(left) + right), sat_sub(r.height, std::uint32_t(top) + bottom)};
}

// One 1-row rect per row of r, top to bottom; zero height gives an empty vector.
std::vector<Rect> rows_of(Rect r) {
  std::vector<Rect> out;
  out.reserve(r.height);
  for (std::uint16_t i = 0; i < r.height; ++i) out.push_back(Rect{r.x, static_cast<std::uint16_t>(r.y + i), r.width, 1});
  return out;
}

// Clamps the wanted size to the area and splits the slack evenly, rounding toward the top-left; a
// 30-wide box in an 80-wide area starts at x+25.
Rect centered_rect(Rect area, std::uint16_t width, std::uint16_t height) {
  std::uint16_t w = std::min(width, area.width);
  std::uint16_t h = std::min(height, area.height);
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

// The title strip is computed before any check, so even a rect too small for a border, or
// BorderStyle::None, still gets a strip where a title can go.
TitleStrip draw_border(Grid& grid, Rect r, BorderStyle style) {
  // A rect without rows has no top row to hold a title.
  TitleStrip strip{Rect{static_cast<std::uint16_t>(r.x + (r.width ? 1 : 0)), r.y, sat_sub(r.width, 2),
                        static_cast<std::uint16_t>(r.height ? 1 : 0)}};
  // Below 2 x 2 there is no room for both corners on a side, so only the strip is returned.
  if (r.width < 2 || r.height < 2 || style == BorderStyle::None) return strip;
  Glyphs g = glyphs(style);
  // Far edges are 32-bit so a rect ending at the 16-bit limit does not wrap; set drops such cells.
  std::uint32_t right = std::uint32_t(r.x) + r.width - 1;
  std::uint32_t bottom = std::uint32_t(r.y) + r.height - 1;
  for (std::uint32_t x = r.x + 1u; x < right; ++x) {
    set(grid, x, r.y, g.h);
    set(grid, x, bottom, g.h);
  }
  for (std::uint32_t y = r.y + 1u; y < bottom; ++y) {
    set(grid, r.x, y, g.v);
    set(grid, right, y, g.v);
  }
  set(grid, r.x, r.y, g.tl);
  set(grid, right, r.y, g.tr);
  set(grid, right, bottom, g.br);
  set(grid, r.x, bottom, g.bl);
  return strip;
}

// Advances the strip by the larger of the columns written and the text's full width, so a title
// cut short still uses up the rest of the strip and later titles do not appear.
void title_text(Grid& grid, TitleStrip& strip, std::string_view text, const Attrs& style) {
  Rect used = put_text(grid, strip.rect, text, style);
  // The text width is capped at 0xffff before narrowing; take_left clamps it further to the strip.
  take_left(strip.rect, std::max<std::uint16_t>(used.width, static_cast<std::uint16_t>(
                                                                std::min(term::text_width(text), 0xffff))));
}

// Fills the rect with blank cells in the given style, clipped to the grid's right and bottom
// edges.
void clear(Grid& grid, Rect r, const Attrs& style) {
  std::uint16_t x_end = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t(r.x) + r.width, grid.width()));
  std::uint16_t y_end =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t(r.y) + r.height, grid.height()));
  for (std::uint16_t y = r.y; y < y_end; ++y) {
    // A rect starting right of the grid has nothing to clear on any row.
    if (r.x >= x_end) break;
    for (std::uint16_t x = r.x; x < x_end; ++x) grid.cell_mut(x, y)->set_ascii(' ', style);
  }
}

// A zero-height rect writes nothing and reports an empty rect at its origin.
Rect put_text(Grid& grid, Rect rect, std::string_view text, const Attrs& style) {
  if (rect.height == 0) return Rect{rect.x, rect.y, 0, 0};
  return grid.put_str(rect, text, style);
}

// Sum of span display widths, not byte lengths.
std::size_t line_width(const Line& line) {
  std::size_t w = 0;
  for (const auto& s : line) w += static_cast<std::size_t>(term::text_width(s.text));
  return w;
}

// Splits on spaces into words, then fills lines greedily; a line is cut when the next word plus
// its joining space would pass width.
std::vector<Line> wrap_spans(const Line& input, std::size_t width, const Line& first_prefix, const Line& rest_prefix) {
  // Words as lists of pieces, each piece keeping its span's style.
  std::vector<Line> words;
  // Carried across spans: text ending without a space continues into the next span, so one word
  // can hold pieces of several styles.
  bool in_word = false;
  for (const auto& span : input) {
    std::size_t i = 0;
    const std::string& t = span.text;
    while (i < t.size()) {
      if (t[i] == ' ') {
        in_word = false;
        ++i;
        continue;
      }
      std::size_t j = t.find(' ', i);
      if (j == std::string::npos) j = t.size();
      if (!in_word) words.emplace_back();
      words.back().push_back(Span{t.substr(i, j - i), span.style});
      in_word = true;
      i = j;
    }
  }
  std::vector<Line> lines;
  // Input without any word gives no lines at all, not even the prefix.
  if (words.empty()) return lines;
  Line cur = first_prefix;
  std::size_t used = line_width(first_prefix);
  bool first = true;
  for (auto& word : words) {
    std::size_t w = line_width(word);
    // The first word always goes on the first line, even when prefix plus word exceed width; after
    // a break the word goes onto the new line unchecked as well.
    if (first) {
      first = false;
    } else if (used + 1 + w > width) {
      lines.push_back(std::move(cur));
      cur = rest_prefix;
      used = line_width(rest_prefix);
    } else {
      // The joining space takes the style of the previous piece so a background colour runs
      // unbroken; an unstyled previous piece gives default attrs.
      Attrs style = !cur.empty() && cur.back().style ? *cur.back().style : Attrs{};
      cur.push_back(Span{" ", style});
      used += 1;
    }
    used += w;
    for (auto& piece : word) cur.push_back(std::move(piece));
  }
  lines.push_back(std::move(cur));
  return lines;
}

}  // namespace zurno::console
