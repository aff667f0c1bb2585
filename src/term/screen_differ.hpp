#pragma once
// Streams a screen to one viewer as terminal updates. A `ScreenDiffer` remembers what the viewer's
// terminal shows (cells, cursor, attributes, cursor shape) and each `diff` appends only what changed
// since the last call: the title, changed cells, cursor visibility, position and shape. The first
// call redraws everything, and so does a call after the screen's size changed, once it has
// cleared the viewer's terminal; an unchanged screen costs no bytes. Control characters in the title or
// in cells never reach the viewer's terminal.
//
// Owned and used by one viewer's connection. The caller holds each screen's read lock while a step
// reads it: `diff_title` reads the live screen, `diff_screen` the shown screen; `diff` runs both.
#include <cstdint>
#include <string>
#include <vector>

#include "term/cell.hpp"

namespace zurno::term {

class Screen;

class ScreenDiffer {
 public:
  ScreenDiffer() = default;

  // `shown` is what the viewer sees (a copy-mode rendering), or null for the live screen itself.
  // `title_sent` is the caller's record of the title the viewer has, initially empty.
  void diff(const Screen& live, const Screen* shown, std::string& title_sent, std::string& out);
  void diff_title(const Screen& live, std::string& title_sent, std::string& out);
  void diff_screen(const Screen& shown, std::string& out);

 private:
  static constexpr std::uint16_t kNoPos = 65535;

  // Records in the frame what writing `v` at column c does to the viewer's row, the neighbouring
  // halves of wide characters included.
  void mirror_write(Cell* row, std::uint16_t c, const Cell& v, int w);

  std::vector<Cell> frame_;
  std::uint16_t rows_ = 0;
  std::uint16_t cols_ = 0;
  std::uint16_t out_x_ = kNoPos;
  std::uint16_t out_y_ = kNoPos;
  bool cursor_shown_ = true;
  Attrs attrs_;
  std::uint8_t style_ = 0;
  std::vector<Cell> scratch_;
};

}  // namespace zurno::term
