#include "term/screen.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace zurno::term {

namespace {
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : names[0];
}
template <class E, std::size_t N>
E from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}
constexpr std::array<std::string_view, 5> kMouseModes = {"none", "press", "press_release", "button_motion", "any_motion"};
constexpr std::array<std::string_view, 3> kMouseEncodings = {"default", "utf8", "sgr"};
constexpr std::array<std::string_view, 3> kCharsets = {"ascii", "uk", "dec"};
}  // namespace

std::string_view mouse_mode_name(MouseMode m) { return name_of(kMouseModes, m); }
MouseMode mouse_mode_from_name(std::string_view name) { return from_name<MouseMode>(kMouseModes, name); }
std::string_view mouse_encoding_name(MouseEncoding e) { return name_of(kMouseEncodings, e); }
MouseEncoding mouse_encoding_from_name(std::string_view name) {
  return from_name<MouseEncoding>(kMouseEncodings, name);
}
std::string_view charset_name(Charset c) { return name_of(kCharsets, c); }
Charset charset_from_name(std::string_view name) { return from_name<Charset>(kCharsets, name); }

std::string ScreenReply::bytes() const {
  switch (kind) {
    case Kind::DeviceAttributes: return "\x1b[?65;6;22;52c";
    case Kind::CursorPosition: return fmt::format("\x1b[{};{}R", row + 1, col + 1);
    case Kind::KeyboardFlags: return fmt::format("\x1b[?{}u", flags);
    case Kind::Bell: return {};
  }
  return {};
}

Screen::Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len)
    : grid(rows, cols, scrollback_len), alt_grid(rows, cols, 0) {}

void Screen::feed(std::string_view bytes, std::vector<ScreenReply>& replies) {
  vt::Scanner sc = vt::Scanner::take(scanner);
  sc.scan(bytes, [&](const vt::ScanToken& t) { perform(replies, t); });
  scanner = std::move(sc);
}

std::span<const Cell> Screen::view_row(std::uint16_t row, std::vector<Cell>& scratch) const {
  const Grid& g = active();
  if (row >= g.height()) return {};
  std::size_t hist = g.scrollback_rows();
  std::size_t base = hist - std::min(g.scrollback_offset, hist);
  return g.row_cells(base + row, scratch);
}

std::optional<Cell> Screen::view_cell(std::uint16_t row, std::uint16_t col) const {
  const Grid& g = active();
  if (row >= g.height() || col >= g.width()) return std::nullopt;
  std::size_t hist = g.scrollback_rows();
  std::size_t base = hist - std::min(g.scrollback_offset, hist);
  if (base + row >= hist) return *g.cell(col, static_cast<std::uint16_t>(base + row - hist));
  std::vector<Cell> scratch;
  auto cells = g.row_cells(base + row, scratch);
  return cells[col];
}

void Screen::set_view_offset(std::size_t v) {
  Grid& g = active();
  g.scrollback_offset = std::min(v, g.scrollback_rows());
}

void Screen::scroll_view_up(std::size_t n) {
  std::size_t cur = active().scrollback_offset;
  set_view_offset(n > SIZE_MAX - cur ? SIZE_MAX : cur + n);
}

void Screen::scroll_view_down(std::size_t n) {
  std::size_t cur = active().scrollback_offset;
  set_view_offset(n > cur ? 0 : cur - n);
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  grid.resize(rows, cols);
  alt_grid.resize(rows, cols);
}

void Screen::enter_alt_screen() {
  active().scrollback_offset = 0;
  if (!alt_active()) {
    modes |= modes::kAltScreen;
    std::swap(kitty_flags, alt_kitty_flags);
  }
}

void Screen::leave_alt_screen() {
  if (alt_active()) {
    modes &= static_cast<std::uint8_t>(~modes::kAltScreen);
    std::swap(kitty_flags, alt_kitty_flags);
  }
}

void Screen::save_cursor() {
  Grid& g = active();
  g.saved_pos = g.pos;
  g.saved_origin_mode = g.origin_mode;
  saved_attrs = attrs;
}

void Screen::restore_cursor() {
  Grid& g = active();
  g.restore_pos();
  g.origin_mode = g.saved_origin_mode;
  attrs = saved_attrs;
}

void Screen::erase_display(std::uint16_t mode) {
  Grid& g = active();
  switch (mode) {
    case 0:
      g.used_rows = std::min<std::uint16_t>(static_cast<std::uint16_t>(g.pos.y + 1), g.used_rows);
      for (std::uint16_t y = g.pos.y + 1; y < g.height(); ++y) g.clear_row(y, attrs);
      g.erase_to_end(attrs);
      break;
    case 1:
      for (std::uint16_t y = 0; y < g.pos.y; ++y) g.clear_row(y, attrs);
      g.erase_to_cursor(attrs);
      break;
    case 2:
      clear_grid(g, attrs);
      break;
    default:
      ZLOG_DEBUG("lib::term::screen", "Unhandled ED mode: {}", mode);
  }
}

void Screen::erase_line(std::uint16_t mode) {
  Grid& g = active();
  switch (mode) {
    case 0: g.erase_to_end(attrs); break;
    case 1: g.erase_to_cursor(attrs); break;
    case 2: g.clear_row(g.pos.y, attrs); break;
    default: ZLOG_DEBUG("lib::term::screen", "unhandled EL mode: {}", mode);
  }
}

}  // namespace zurno::term
