#pragma once
// One emulated terminal: the primary grid with its history, the alternate grid, cursor, modes,
// attributes, keyboard-flag stacks and title. Program output goes in through `feed`, which answers
// queries by appending `ScreenReply`s; viewers read cells through `view_cell` / `view_row`.
//
// A screen has no lock of its own: its owner guards it (a task screen holds it behind a
// readers-writer lock). Nothing here fails; unknown or malformed sequences are logged at debug
// level (target lib::term::screen) and ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/grid.hpp"
#include "term/vt/scan.hpp"

namespace zurno::term {

namespace modes {
inline constexpr std::uint8_t kAppKeypad = 1;
inline constexpr std::uint8_t kAppCursor = 2;
inline constexpr std::uint8_t kHideCursor = 4;
inline constexpr std::uint8_t kAltScreen = 8;
inline constexpr std::uint8_t kBracketedPaste = 16;
}  // namespace modes

enum class MouseMode : std::uint8_t { None = 0, Press, PressRelease, ButtonMotion, AnyMotion };
enum class MouseEncoding : std::uint8_t { Default = 0, Utf8, Sgr };
enum class Charset : std::uint8_t { Ascii = 0, Uk, Dec };

std::string_view mouse_mode_name(MouseMode m);          // "none", "press", ...
MouseMode mouse_mode_from_name(std::string_view name);  // anything unknown is None
std::string_view mouse_encoding_name(MouseEncoding e);  // "default", "utf8", "sgr"
MouseEncoding mouse_encoding_from_name(std::string_view name);
std::string_view charset_name(Charset c);               // "ascii", "uk", "dec"
Charset charset_from_name(std::string_view name);       // anything unknown is Ascii

struct ScreenReply {
  enum class Kind : std::uint8_t { DeviceAttributes = 0, CursorPosition = 1, KeyboardFlags = 2, Bell = 255 };
  Kind kind = Kind::Bell;
  std::uint16_t row = 0;  // CursorPosition
  std::uint16_t col = 0;  // CursorPosition
  std::uint8_t flags = 0; // KeyboardFlags

  static ScreenReply device_attributes() { return {Kind::DeviceAttributes}; }
  static ScreenReply cursor_position(std::uint16_t row, std::uint16_t col) { return {Kind::CursorPosition, row, col}; }
  static ScreenReply keyboard_flags(std::uint8_t f) { return {Kind::KeyboardFlags, 0, 0, f}; }
  static ScreenReply bell() { return {Kind::Bell}; }
  // The bytes the owner sends back to the program; empty for Bell.
  std::string bytes() const;
  bool operator==(const ScreenReply&) const = default;
};

class Screen {
 public:
  static constexpr std::size_t kMaxFlagStack = 16;

  Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len);

  // Parses program output; answers to the program's queries are appended to replies.
  void feed(std::string_view bytes, std::vector<ScreenReply>& replies);
  // The meaning of one token (called by feed).
  void perform(std::vector<ScreenReply>& replies, const vt::ScanToken& token);

  vt::Scanner scanner;
  Grid grid;
  Grid alt_grid;
  std::vector<std::uint8_t> kitty_flags;
  std::vector<std::uint8_t> alt_kitty_flags;
  std::string title;
  bool shift_out = false;
  bool insert = false;
  Attrs attrs;
  Attrs saved_attrs;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  Charset g0 = Charset::Ascii;
  Charset g1 = Charset::Ascii;
  MouseMode mouse_mode = MouseMode::None;
  std::uint8_t modes = 0;

  bool alt_active() const { return (modes & modes::kAltScreen) != 0; }
  Grid& active() { return alt_active() ? alt_grid : grid; }
  const Grid& active() const { return alt_active() ? alt_grid : grid; }

  // (height, width) of the active grid.
  std::pair<std::uint16_t, std::uint16_t> size() const { return {active().height(), active().width()}; }
  // (y, x) of the active grid's cursor.
  std::pair<std::uint16_t, std::uint16_t> cursor_position() const { return {active().pos.y, active().pos.x}; }

  // The cell a viewer sees at (row, col), the history offset applied; none outside the screen.
  std::optional<Cell> view_cell(std::uint16_t row, std::uint16_t col) const;
  // The cells of a viewed row (history rows are unpacked into scratch); empty outside the screen.
  std::span<const Cell> view_row(std::uint16_t row, std::vector<Cell>& scratch) const;
  void scroll_view_up(std::size_t n);
  void scroll_view_down(std::size_t n);
  void set_view_offset(std::size_t v);

  void resize(std::uint16_t rows, std::uint16_t cols);
  void enter_alt_screen();
  void leave_alt_screen();
  void save_cursor();
  void restore_cursor();
  void erase_display(std::uint16_t mode);
  void erase_line(std::uint16_t mode);

  // The visible screen as text with colours (see term/ansi.hpp).
  std::string to_ansi() const;

 private:
  // Prints a text token (valid UTF-8) at the cursor with the current attrs.
  void print(std::string_view text);
  void print_char(char32_t c, int w);
  void wrap_line();
  void put_ascii_run(const char* s, std::size_t n);
  // Whether lines printed at the bottom row scroll the screen into the history: the primary grid,
  // scrolled whole, with a history; no insert mode. Lines of plain text then go straight into the
  // history when the cursor is at the start of the bottom row and that row is blank.
  bool history_takes_lines() const;
  bool bottom_row_blank() const;
  // Takes `lines` (whole lines of plain text ending in CR LF, making `rows` rows, more than the
  // screen less its bottom row) as far as they would scroll off: those rows go into the history,
  // packed from the text, and the screen is left blank with the cursor at the top. Returns where
  // the rest starts, which the scanner then prints onto the rows it would have scrolled up to.
  std::size_t lines_into_history(std::string_view lines, std::size_t rows, bool any_text);
};

}  // namespace zurno::term
