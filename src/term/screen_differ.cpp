#include "term/screen_differ.hpp"

#include <algorithm>

#include "term/ansi.hpp"
#include "term/screen.hpp"

namespace zurno::term {

void ScreenDiffer::diff(const Screen& live, const Screen* shown, std::string& title_sent, std::string& out) {
  diff_title(live, title_sent, out);
  diff_screen(shown != nullptr ? *shown : live, out);
}

void ScreenDiffer::diff_title(const Screen& live, std::string& title_sent, std::string& out) {
  if (live.title == title_sent) return;
  title_sent = live.title;
  out += "\x1b]2;";
  push_printable(out, title_sent);
  out.push_back('\x07');
}

void ScreenDiffer::mirror_write(Cell* row, std::uint16_t c, const Cell& v, int w) {
  const Attrs& a = v.attrs;
  if (c > 0 && row[c - 1].width == 2) row[c - 1].reset(a);
  if (row[c].width == 2 && c + 1 < cols_) row[c + 1].set_ascii(' ', a);
  row[c] = v;
  if (w == 2 && c + 1 < cols_) {
    if (row[c + 1].width == 2 && c + 2 < cols_) row[c + 2].reset(a);
    row[c + 1] = Cell{};
  }
}

void ScreenDiffer::diff_screen(const Screen& shown, std::string& out) {
  auto [rows, cols] = shown.size();
  bool all = false;
  // A new size redraws everything (the frame's layout changes with the width, not only the count).
  if (rows != rows_ || cols != cols_ || frame_.size() != std::size_t{rows} * cols) {
    // The viewer's terminal may be larger than the new size: what an earlier frame left beyond it
    // would stay on screen, so the terminal is cleared (with default attributes) first.
    if (!frame_.empty()) {
      out += "\x1b[0m\x1b[2J";
      attrs_ = Attrs{};
    }
    std::size_t n = std::size_t{rows} * cols;
    frame_.assign(n, Cell{});
    if (frame_.capacity() > 2 * n) frame_.shrink_to_fit();
    rows_ = rows;
    cols_ = cols;
    all = true;
    // The viewer's terminal may have moved its cursor while it was resized.
    out_x_ = kNoPos;
    out_y_ = kNoPos;
  }

  for (std::uint16_t r = 0; r < rows; ++r) {
    auto cells = shown.view_row(r, scratch_);
    Cell* frame_row = frame_.data() + std::size_t{r} * cols;
    for (std::uint16_t c = 0; c < cols; ++c) {
      static const Cell kBlank{};
      const Cell& v = c < cells.size() ? cells[c] : kBlank;
      if (c > 0 && c - 1u < cells.size() && cells[c - 1].width == 2) {
        frame_row[c] = v;  // the continuation of a wide character: written with it
        continue;
      }
      if (!all && v == frame_row[c]) continue;
      write_sgr_diff(out, attrs_, v.attrs);
      attrs_ = v.attrs;
      if (c != out_x_ || r != out_y_) {
        write_cup(out, r, c);
        out_x_ = c;
        out_y_ = r;
      }
      int w = 1;
      if (v.is_blank()) {
        out.push_back(' ');
      } else if (v.width == 2 && c + 1 == cols) {
        out.push_back(' ');  // a wide character cannot show in the last column; it would wrap
      } else if (v.width == 0) {
        out.push_back(' ');  // a lone zero-width cluster would join the cell before it
        push_printable(out, v.text());
      } else {
        push_printable(out, v.text());
        w = v.width;
      }
      mirror_write(frame_row, c, v, w);
      // The column after the last one stands for the pending wrap the viewer is left in.
      out_x_ = static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{out_x_} + w, cols));
      out_y_ = r;
    }
  }

  bool visible = (shown.modes & modes::kHideCursor) == 0;
  if (visible != cursor_shown_) {
    if (visible) {
      write_decset(out, 25);
    } else {
      write_decrst(out, 25);
    }
  }
  if (visible) {
    auto [y, x] = shown.cursor_position();
    if (x != out_x_ || y != out_y_) {
      write_cup(out, y, x);
      out_x_ = x;
      out_y_ = y;
    }
  }
  cursor_shown_ = visible;
  std::uint8_t style = shown.grid.cursor_style;
  if (style != style_) {
    write_cursor_style(out, style);
    style_ = style;
  }
}

}  // namespace zurno::term
