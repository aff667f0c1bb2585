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

namespace {

// The whole lines of plain text (printable ASCII, each ended by CR LF) at the start of bytes.
struct PlainLines {
  std::size_t bytes = 0;  // up to the end of the last whole line
  std::size_t rows = 0;   // screen rows they fill at the given width (an empty line fills one)
  bool any_text = false;  // some line is not empty
};

PlainLines plain_lines(std::string_view bytes, std::size_t width) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  PlainLines out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = vt::printable_ascii_end(s, i, n);
    if (j + 2 > n || s[j] != '\r' || s[j + 1] != '\n') return out;
    const std::size_t len = j - i;
    out.rows += len == 0 ? 1 : (len + width - 1) / width;
    out.any_text = out.any_text || len > 0;
    i = j + 2;
    out.bytes = i;
  }
}

}  // namespace

// A task that prints without pause (a log) scrolls most of the lines of one read through the screen
// and into the history. Writing each such row as cells only to pack it again at once was most of
// the screen's work, so whole lines of plain text that reach the history within the read are
// packed from their text; the screen ends as if each byte had been performed.
void Screen::feed(std::string_view bytes, std::vector<ScreenReply>& replies) {
  vt::Scanner sc = vt::Scanner::take(scanner);
  auto scan = [&](std::string_view part) { sc.scan(part, [&](const vt::ScanToken& t) { perform(replies, t); }); };
  while (!bytes.empty()) {
    if (!history_takes_lines()) {
      scan(bytes);
      break;
    }
    std::size_t cut = 0;  // the scanner takes the bytes up to the end of the line from here
    const std::uint16_t bottom = static_cast<std::uint16_t>(grid.height() - 1);
    if (sc.state() == vt::ScanState::Ground && grid.pos == Pos{0, bottom}) {
      const PlainLines lines = plain_lines(bytes, grid.width());
      if (lines.rows > bottom && bottom_row_blank()) {
        const std::size_t packed = lines_into_history(bytes.substr(0, lines.bytes), lines.rows, lines.any_text);
        scan(bytes.substr(packed, lines.bytes - packed));
        bytes.remove_prefix(lines.bytes);
        continue;
      }
      cut = lines.bytes;
    }
    const std::size_t nl = bytes.find('\n', cut);
    cut = nl == std::string_view::npos ? bytes.size() : nl + 1;
    scan(bytes.substr(0, cut));
    bytes.remove_prefix(cut);
  }
  scanner = std::move(sc);
}

bool Screen::history_takes_lines() const {
  return !alt_active() && !insert && grid.scrollback_len() > 0 && grid.scroll_top == 0 &&
         grid.scroll_bottom + 1 == grid.height();
}

bool Screen::bottom_row_blank() const {
  const Row& r = grid.row(static_cast<std::uint16_t>(grid.height() - 1));
  return !r.wrapped && (r.is_unwritten() || r.holds_nothing());
}

std::size_t Screen::lines_into_history(std::string_view lines, std::size_t rows, bool any_text) {
  Grid& g = grid;
  const std::size_t width = g.width();
  const std::size_t stay = g.height() - 1u;  // rows the last lines leave on screen above the cursor
  // The rows above the cursor are the first to go, one per line feed; then the new rows.
  g.scroll_up(stay);
  std::size_t to_history = rows - stay;
  std::size_t i = 0;
  while (to_history > 0) {
    const std::size_t end = lines.find('\r', i);
    std::string_view line = lines.substr(i, end - i);
    // A line wraps into rows of the full width, all but its last marked wrapped; an empty line
    // fills one empty row.
    do {
      const std::size_t k = std::min(width, line.size());
      g.append_history(PackedRow::plain(line.substr(0, k), attrs, k < line.size()));
      --to_history;
      line.remove_prefix(k);
      i += k;
    } while (to_history > 0 && !line.empty());
    if (line.empty()) i = end + 2;
  }
  // The rows that stay are printed from the top of the now blank screen, as they would have been
  // at the bottom: they end on the rows they would have scrolled up to. Printed at the bottom, any
  // text would have marked every row used.
  g.pos = Pos{0, 0};
  if (any_text) g.used_rows = g.height();
  return i;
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
