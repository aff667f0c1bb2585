/*
 * Turns screen state into the escape sequences a viewer's terminal reads. The small writers build
 * SGR, DECSET/DECRST, cursor-position and cursor-style sequences. `to_ansi` combines
 * `write_sgr_diff` and `push_printable` to render every visible row as coloured text. Each row is
 * emitted with only the attribute changes between neighbouring cells, and its trailing blanks are
 * cut afterwards.
 */
#include "term/ansi.hpp"

#include <charconv>
#include <vector>

#include "term/screen.hpp"

namespace zurno::term {

void push_decimal(std::string& out, std::uint32_t n) {
  // Ten bytes hold the longest uint32 value, 4294967295, so `to_chars` cannot run out of room and
  // its error code can be ignored.
  char buf[10];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

void write_decset(std::string& out, std::uint32_t n) {
  out += "\x1b[?";
  push_decimal(out, n);
  out.push_back('h');
}

void write_decrst(std::string& out, std::uint32_t n) {
  out += "\x1b[?";
  push_decimal(out, n);
  out.push_back('l');
}

// Takes 0-based coordinates and writes the 1-based ones the sequence uses: (0, 0) becomes ESC [ 1
// ; 1 H.
void write_cup(std::string& out, std::uint32_t row, std::uint32_t col) {
  out += "\x1b[";
  push_decimal(out, row + 1);
  out.push_back(';');
  push_decimal(out, col + 1);
  out.push_back('H');
}

void write_cursor_style(std::string& out, std::uint32_t n) {
  out += "\x1b[";
  push_decimal(out, n);
  out += " q";
}

void push_printable(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  // Copies the text in runs and leaves out each control as it is met. For "a\x1bb" it appends "a",
  // skips the ESC and then appends "b".
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t skip = 0;
    if (p[i] < 0x20 || p[i] == 0x7F) {
      skip = 1;
    } else if (p[i] == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      skip = 2;
    }
    if (skip == 0) continue;
    out.append(text.data() + start, i - start);
    i += skip - 1;
    start = i + 1;
  }
  out.append(text.data() + start, n - start);
}

namespace {
// `base` is 38 for foreground or 48 for background, so Default writes 39 or 49. An indexed colour
// writes "38;5;n" and a true colour writes "38;2;r;g;b".
void write_color(std::string& out, const Color& c, std::uint32_t base) {
  switch (c.kind) {
    case Color::Kind::Default:
      push_decimal(out, base + 1);
      return;
    case Color::Kind::Idx:
      push_decimal(out, base);
      out += ";5;";
      push_decimal(out, c.index());
      return;
    case Color::Kind::Rgb:
      push_decimal(out, base);
      out += ";2;";
      push_decimal(out, c.r);
      out.push_back(';');
      push_decimal(out, c.g);
      out.push_back(';');
      push_decimal(out, c.b);
      return;
  }
}
}  // namespace

void write_sgr_diff(std::string& out, const Attrs& from, const Attrs& to) {
  if (from == to) return;
  out += "\x1b[";
  bool first = true;
  // Puts a ';' before every parameter except the first one written.
  auto sep = [&] {
    if (!first) out.push_back(';');
    first = false;
  };
  if (from.fg != to.fg) {
    sep();
    write_color(out, to.fg, 38);
  }
  if (from.bg != to.bg) {
    sep();
    write_color(out, to.bg, 48);
  }
  struct Flag {
    std::uint8_t bit;
    std::uint32_t on;
    std::uint32_t off;
  };
  // Each attribute bit has its own "on" code and its own "off" code, so one flag is turned off
  // without a full reset that would also clear the colours.
  static constexpr Flag kFlags[] = {
      {Attrs::kBold, 1, 22}, {Attrs::kItalic, 3, 23}, {Attrs::kUnderline, 4, 24}, {Attrs::kInverse, 7, 27}};
  for (const auto& f : kFlags) {
    bool was = (from.mode & f.bit) != 0;
    bool is = (to.mode & f.bit) != 0;
    if (was != is) {
      sep();
      push_decimal(out, is ? f.on : f.off);
    }
  }
  out.push_back('m');
}

std::string to_ansi(const Screen& screen) {
  auto [rows, cols] = screen.size();
  std::string out;
  Attrs current;
  // Scratch space that `view_row` may fill. It is reused across rows to avoid a new allocation per
  // row.
  std::vector<Cell> scratch;
  for (std::uint16_t r = 0; r < rows; ++r) {
    if (r > 0) out += "\r\n";
    std::size_t row_start = out.size();
    std::size_t text_end = row_start;  // just past the last non-space text byte
    auto cells = screen.view_row(r, scratch);
    for (std::size_t c = 0; c < cells.size() && c < cols; ++c) {
      const Cell& cell = cells[c];
      // The diff is written even before blank cells, so a coloured background on spaces keeps its
      // colour inside the row.
      write_sgr_diff(out, current, cell.attrs);
      current = cell.attrs;
      std::size_t before = out.size();
      if (!cell.is_blank()) push_printable(out, cell.text());
      // When a cell is blank, or its text was made only of controls, it still takes one column as
      // a space. Only text other than a single space advances `text_end`.
      if (out.size() == before) {
        out.push_back(' ');
      } else if (cell.text() != " ") {
        text_end = out.size();
      }
    }
    // Trailing spaces go; the SGR sequences among them stay.
    std::size_t w = text_end;
    // Drops only the space bytes after the last text. SGR sequences contain no spaces, so they
    // stay whole: "ab", then an SGR, then three spaces ends up as "ab" followed by that SGR.
    for (std::size_t i = text_end; i < out.size(); ++i) {
      if (out[i] != ' ') out[w++] = out[i];
    }
    out.resize(w);
  }
  // A reset is added only when the last cell left attributes set, so the viewer's terminal is not
  // left coloured.
  if (!current.is_default()) out += "\x1b[0m";
  return out;
}

std::string Screen::to_ansi() const { return term::to_ansi(*this); }

}  // namespace zurno::term
