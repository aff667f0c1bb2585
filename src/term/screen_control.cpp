// The control language on a screen: printing, control bytes, ESC, CSI and OSC sequences.
//
// Modelled on xterm. These differences from it are deliberate; keep them:
// - RI on row 0 scrolls the region down one row even when the region starts lower.
// - IL and DL act when the cursor is outside the scroll region (xterm ignores them there).
// - DSR 6 (CPR) reports column width + 1 while the cursor waits past the last column to wrap.
// - SGR 2 turns bold off, as SGR 22 does (xterm: faint on).
// - A bare CSI 38 m (or 48 m) sets the colour to RGB 0,0,0 (xterm ignores it).
// - ED 3 is not handled: the history stays (xterm clears it).
// - DECSTBM puts the cursor at column 0 of the region's top row, not at the home position.
#include <algorithm>
#include <array>
#include <optional>

#include "logging/logging.hpp"
#include "term/screen.hpp"

namespace zurno::term {

namespace {

// All debug messages in this file use this target, so filtering logs on it shows every sequence
// the screen ignored.
constexpr std::string_view kTarget = "lib::term::screen";
using Replies = std::vector<ScreenReply>;
using vt::Params;

// Treats an explicit 0 like a missing count, so CSI 0 A moves one row just as CSI A does, and CUP
// with 0;0 lands on row 1, column 1 before the minus one makes it (0, 0).
std::uint16_t at_least_1(std::uint16_t n) { return n == 0 ? 1 : n; }

// Formats an optional parameter for the log as "Some(6)" or "None".
std::string debug_opt(std::optional<std::uint32_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// ---- control bytes ----

using ControlFn = void (*)(Screen&, Replies&);
// Pairs one control byte with its action; perform scans kControls linearly and silently drops any
// byte that has no row.
struct ControlRow {
  std::uint8_t byte;
  ControlFn run;
};
// LF, VT and FF all only line-feed; CR alone returns to column 0, so a bare LF keeps the column.
// 0x8D is the single-byte C1 form of reverse index, sharing ESC M's action.
constexpr ControlRow kControls[] = {
    {0x07, [](Screen&, Replies& r) { r.push_back(ScreenReply::bell()); }},
    {0x08, [](Screen& s, Replies&) { s.active().cursor_left(1); }},
    {0x09, [](Screen& s, Replies&) { s.active().tab_forward(); }},
    {0x0A, [](Screen& s, Replies&) { s.active().linefeed(); }},
    {0x0B, [](Screen& s, Replies&) { s.active().linefeed(); }},
    {0x0C, [](Screen& s, Replies&) { s.active().linefeed(); }},
    {0x0D, [](Screen& s, Replies&) { s.active().set_column(0); }},
    {0x0E, [](Screen& s, Replies&) { s.shift_out = true; }},
    {0x0F, [](Screen& s, Replies&) { s.shift_out = false; }},
    {0x8D, [](Screen& s, Replies&) { s.active().reverse_index(); }},
};

// ---- ESC sequences without an intermediate ----

using EscFn = void (*)(Screen&);
// Pairs an ESC final byte (no intermediate) with its action; the first row whose final matches
// runs.
struct EscRow {
  std::uint8_t final_;
  EscFn run;
};
// ESC @ has a row only so it is accepted without a debug log; finals missing here are logged by
// esc.
constexpr EscRow kEscapes[] = {
    {'7', [](Screen& s) { s.save_cursor(); }},
    {'8', [](Screen& s) { s.restore_cursor(); }},
    {'=', [](Screen& s) { s.modes |= modes::kAppKeypad; }},
    {'>', [](Screen& s) { s.modes &= static_cast<std::uint8_t>(~modes::kAppKeypad); }},
    {'@', [](Screen&) {}},
    {'M', [](Screen& s) { s.active().reverse_index(); }},
    {'c', [](Screen& s) {
       // RIS; the scanner in use belongs to `feed` and survives.
       s = Screen(s.grid.height(), s.grid.width(), s.grid.scrollback_len());
     }},
};

// Maps a designation final to a charset; nullopt for any other final, so the designation is
// dropped and g0/g1 keep their value.
std::optional<Charset> charset_final(std::uint8_t f) {
  switch (f) {
    case 'B': return Charset::Ascii;
    case 'A': return Charset::Uk;
    case '0': return Charset::Dec;
    default: return std::nullopt;
  }
}

// Three cases: no intermediate looks up kEscapes; '(' or ')' designate G0 or G1; '*' and '+' are
// accepted and dropped without logging. Every other intermediate is logged and ignored.
void esc(Screen& s, std::uint8_t inter, std::uint8_t final_) {
  if (inter == 0) {
    for (const auto& row : kEscapes) {
      if (row.final_ == final_) return row.run(s);
    }
    ZLOG_DEBUG(kTarget, "Unhandled ESC {} ({:#x})", static_cast<char>(final_), final_);
    return;
  }
  if (inter == '(' || inter == ')') {
    // For example ESC ( 0 sets g0 to Dec and ESC ) A sets g1 to Uk, while ESC ( Z changes nothing.
    if (auto cs = charset_final(final_)) (inter == '(' ? s.g0 : s.g1) = *cs;
    return;
  }
  if (inter == '*' || inter == '+') return;
  ZLOG_DEBUG(kTarget, "Ignored nF: ESC {} {}", static_cast<char>(inter), static_cast<char>(final_));
}

// ---- SGR ----

std::uint8_t cap255(const Params& p, std::size_t i) {
  // A missing slot reads as 0 and large values clamp instead of wrapping: 300 becomes 255, not 44.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(p.get(i).value_or(0), 255));
}

// Reads an extended colour whose code sits at slot i; returns the slot to go on from.
std::size_t parse_sgr_color(const Params& p, std::size_t i, Color& out) {
  // The kind defaults to 2 when the slot after 38/48 is absent, which is how a bare CSI 38 m
  // yields RGB 0,0,0: slots 2 to 4 are all missing and read 0, and the returned 5 ends the loop.
  std::uint32_t kind = p.get(i + 1).value_or(2);
  if (kind == 5) {
    // For "38;5;196;1" this sets index 196 and returns slot 3, so the trailing 1 still turns bold
    // on.
    out = Color::idx(cap255(p, i + 2));
    return i + 3;
  }
  if (kind == 2) {
    // Skips the empty colour-space slot of the colon form: in 38:2::10:20:30 slot 2 is an empty
    // sub-parameter, i moves to 1, slots 3 to 5 are read and reading resumes at 6; the semicolon
    // form 38;2;10;20;30 reads slots 2 to 4 and resumes at 5.
    if (i + 2 < p.len && p.is_sub(i + 2) && !p.is_given(i + 2)) ++i;
    out = Color::rgb(cap255(p, i + 2), cap255(p, i + 3), cap255(p, i + 4));
    return i + 5;
  }
  // Any other kind, such as 38;7, resets the colour to the default and skips only the code and
  // kind slots.
  out = Color{};
  return i + 2;
}

// One row per code or range of codes. An extended-colour row reads the slots after its code and
// says where reading goes on; the others consume their own slot only.
using SgrFn = void (*)(Attrs&, std::uint32_t code);
// Codes first..last share one action. For 38/48 run is null and extended selects fg or bg, so sgr
// must test extended before calling run.
struct SgrRow {
  std::uint32_t first;
  std::uint32_t last;
  SgrFn run;
  Color Attrs::*extended;  // set for 38 and 48
};
// Sets or clears one flag bit in Attrs::mode.
void sgr_on(Attrs& a, std::uint8_t bit) { a.mode |= bit; }
void sgr_off(Attrs& a, std::uint8_t bit) { a.mode &= static_cast<std::uint8_t>(~bit); }
// Codes 5, 6, 9, 25 and 29 have empty actions so they are consumed without logging. The bright
// ranges map onto indexes 8 to 15: 91 - 82 = 9 for the foreground and 101 - 92 = 9 for the
// background.
constexpr SgrRow kSgr[] = {
    {0, 0, [](Attrs& a, std::uint32_t) { a = Attrs{}; }, nullptr},
    {1, 1, [](Attrs& a, std::uint32_t) { sgr_on(a, Attrs::kBold); }, nullptr},
    {2, 2, [](Attrs& a, std::uint32_t) { sgr_off(a, Attrs::kBold); }, nullptr},
    {22, 22, [](Attrs& a, std::uint32_t) { sgr_off(a, Attrs::kBold); }, nullptr},
    {3, 3, [](Attrs& a, std::uint32_t) { sgr_on(a, Attrs::kItalic); }, nullptr},
    {23, 23, [](Attrs& a, std::uint32_t) { sgr_off(a, Attrs::kItalic); }, nullptr},
    {4, 4, [](Attrs& a, std::uint32_t) { sgr_on(a, Attrs::kUnderline); }, nullptr},
    {21, 21, [](Attrs& a, std::uint32_t) { sgr_on(a, Attrs::kUnderline); }, nullptr},
    {24, 24, [](Attrs& a, std::uint32_t) { sgr_off(a, Attrs::kUnderline); }, nullptr},
    {7, 7, [](Attrs& a, std::uint32_t) { sgr_on(a, Attrs::kInverse); }, nullptr},
    {27, 27, [](Attrs& a, std::uint32_t) { sgr_off(a, Attrs::kInverse); }, nullptr},
    {5, 6, [](Attrs&, std::uint32_t) {}, nullptr},
    {9, 9, [](Attrs&, std::uint32_t) {}, nullptr},
    {25, 25, [](Attrs&, std::uint32_t) {}, nullptr},
    {29, 29, [](Attrs&, std::uint32_t) {}, nullptr},
    {30, 37, [](Attrs& a, std::uint32_t c) { a.fg = Color::idx(static_cast<std::uint8_t>(c - 30)); }, nullptr},
    {38, 38, nullptr, &Attrs::fg},
    {39, 39, [](Attrs& a, std::uint32_t) { a.fg = Color{}; }, nullptr},
    {40, 47, [](Attrs& a, std::uint32_t c) { a.bg = Color::idx(static_cast<std::uint8_t>(c - 40)); }, nullptr},
    {48, 48, nullptr, &Attrs::bg},
    {49, 49, [](Attrs& a, std::uint32_t) { a.bg = Color{}; }, nullptr},
    {90, 97, [](Attrs& a, std::uint32_t c) { a.fg = Color::idx(static_cast<std::uint8_t>(c - 82)); }, nullptr},
    {100, 107, [](Attrs& a, std::uint32_t c) { a.bg = Color::idx(static_cast<std::uint8_t>(c - 92)); }, nullptr},
};

// The rows indexed by code, built once.
const std::array<const SgrRow*, 108>& sgr_index() {
  // Built on first call. The ranges in kSgr do not overlap and all codes are below 108; codes
  // without a row stay null.
  static const auto index = [] {
    std::array<const SgrRow*, 108> a{};
    for (const auto& row : kSgr) {
      for (std::uint32_t c = row.first; c <= row.last; ++c) a[c] = &row;
    }
    return a;
  }();
  return index;
}

// Each top-level code is handled in turn. Sub-parameters not consumed by a colour are skipped, so
// "4:3" just sets underline, and an empty slot reads as 0, so "CSI ;1 m" resets and then sets
// bold.
void sgr(Screen& s, const Params& p) {
  Attrs& a = s.attrs;
  // A bare CSI m resets everything, like SGR 0.
  if (p.len == 0) {
    a = Attrs{};
    return;
  }
  const auto& index = sgr_index();
  std::size_t i = 0;
  while (i < p.len) {
    if (p.is_sub(i)) {
      ++i;
      continue;
    }
    std::uint32_t code = p.get(i).value_or(0);
    // Codes of 108 and above would overrun the index, so they are looked up as null and logged.
    const SgrRow* row = code < index.size() ? index[code] : nullptr;
    if (row == nullptr) {
      ZLOG_DEBUG(kTarget, "Ignored SGR: {}", code);
      ++i;
    } else if (row->extended != nullptr) {
      i = parse_sgr_color(p, i, a.*(row->extended));
    } else {
      row->run(a, code);
      ++i;
    }
  }
}

// ---- modes ----

void set_mouse(Screen& s, MouseMode m, bool on) {
  // Turning a mode off only clears it if it is the current one: after ?1000h and ?1002h, ?1000l
  // leaves ButtonMotion in place.
  if (on) {
    s.mouse_mode = m;
  } else if (s.mouse_mode == m) {
    s.mouse_mode = MouseMode::None;
  }
}
// Same rule as set_mouse: resetting an encoding that is not current leaves the current one.
void set_encoding(Screen& s, MouseEncoding e, bool on) {
  if (on) {
    s.mouse_encoding = e;
  } else if (s.mouse_encoding == e) {
    s.mouse_encoding = MouseEncoding::Default;
  }
}
void set_bit(Screen& s, std::uint8_t bit, bool on) {
  s.modes = on ? static_cast<std::uint8_t>(s.modes | bit) : static_cast<std::uint8_t>(s.modes & ~bit);
}

using ModeFn = void (*)(Screen&, bool on);
// prefix is 0 for plain CSI h/l modes and '?' for the private ones; the lookup compares both, so
// CSI 25 h does not touch cursor visibility.
struct ModeRow {
  std::uint8_t prefix;
  std::uint32_t mode;
  ModeFn run;
};
// Mode 34 is accepted silently. ?25 is inverted because the stored bit means hidden. ?47 switches
// grids without blanking, unlike ?1049.
constexpr ModeRow kModes[] = {
    {0, 4, [](Screen& s, bool on) { s.insert = on; }},
    {0, 34, [](Screen&, bool) {}},
    {'?', 1, [](Screen& s, bool on) { set_bit(s, modes::kAppCursor, on); }},
    {'?', 6, [](Screen& s, bool on) {
       s.active().origin_mode = on;
       // Runs after origin_mode is written, so move_to already sees the new setting.
       s.active().move_to(0, 0);
     }},
    {'?', 9, [](Screen& s, bool on) { set_mouse(s, MouseMode::Press, on); }},
    {'?', 25, [](Screen& s, bool on) { set_bit(s, modes::kHideCursor, !on); }},
    {'?', 47, [](Screen& s, bool on) { on ? s.enter_alt_screen() : s.leave_alt_screen(); }},
    {'?', 1000, [](Screen& s, bool on) { set_mouse(s, MouseMode::PressRelease, on); }},
    {'?', 1002, [](Screen& s, bool on) { set_mouse(s, MouseMode::ButtonMotion, on); }},
    {'?', 1003, [](Screen& s, bool on) { set_mouse(s, MouseMode::AnyMotion, on); }},
    {'?', 1005, [](Screen& s, bool on) { set_encoding(s, MouseEncoding::Utf8, on); }},
    {'?', 1006, [](Screen& s, bool on) { set_encoding(s, MouseEncoding::Sgr, on); }},
    {'?', 1049, [](Screen& s, bool on) {
       // save_cursor runs before the switch and restore_cursor after the switch back, so both run
       // while alt_active() is false; the alternate grid is blanked before it is shown.
       if (on) {
         s.save_cursor();
         s.alt_grid.reset_blank();
         s.enter_alt_screen();
       } else {
         s.leave_alt_screen();
         s.restore_cursor();
       }
     }},
    {'?', 2004, [](Screen& s, bool on) { set_bit(s, modes::kBracketedPaste, on); }},
};

// Every given, non-sub parameter is its own mode, so CSI ?1049;2004h sets both. Empty slots are
// skipped, and each unknown mode logs the whole parameter list.
void set_modes(Screen& s, const Params& p, bool on) {
  for (std::size_t i = 0; i < p.len; ++i) {
    if (p.is_sub(i) || !p.is_given(i)) continue;
    std::uint32_t mode = p.values[i];
    const ModeRow* found = nullptr;
    for (const auto& row : kModes) {
      if (row.prefix == p.prefix && row.mode == mode) found = &row;
    }
    if (found != nullptr) {
      found->run(s, on);
    } else {
      ZLOG_DEBUG(kTarget, "CSI not implemented: {}", p);
    }
  }
}

// ---- keyboard flags ----

void keyboard_flags(Screen& s, Replies& r, const Params& p) {
  // Always works on kitty_flags. '>' pushes, dropping the bottom entry at 16 so the stack never
  // exceeds kMaxFlagStack. '<' pops n entries, where 0 or missing means 1. '=' edits the top
  // entry.
  auto& stack = s.kitty_flags;
  switch (p.prefix) {
    case '>':
      if (stack.size() >= Screen::kMaxFlagStack) stack.erase(stack.begin());
      // static_cast keeps the low 8 bits, so a push of 257 stores 1.
      stack.push_back(static_cast<std::uint8_t>(p.get(0).value_or(0)));
      break;
    case '<': {
      std::size_t n = p.get(0).value_or(0);
      if (n == 0) n = 1;
      // Popping more than the stack holds just empties it: with 3 entries, CSI <5u leaves none.
      stack.resize(stack.size() - std::min(n, stack.size()));
      break;
    }
    case '=': {
      // An empty stack gets a 0 entry first, so '=' always has a top entry to edit.
      if (stack.empty()) stack.push_back(0);
      auto f = static_cast<std::uint8_t>(p.get(0).value_or(0));
      // Mode 1 (the default) replaces the flags, 2 ORs them in and 3 clears them; any other mode
      // also replaces.
      std::uint32_t m = p.get(1).value_or(1);
      if (m == 2) {
        stack.back() |= f;
      } else if (m == 3) {
        stack.back() &= static_cast<std::uint8_t>(~f);
      } else {
        stack.back() = f;
      }
      break;
    }
    case '?':
      // Only bit 0 of the top entry is reported: a top of 0b1011 answers 1, 0b1010 answers 0, and
      // an empty stack answers 0.
      r.push_back(ScreenReply::keyboard_flags(!stack.empty() && (stack.back() & 1) ? 1 : 0));
      break;
    // Reached by prefixes that share the third dispatch class with the keyboard prefixes but are
    // none of them; those do nothing.
    default:
      break;
  }
}

// ---- CSI ----

using CsiFn = void (*)(Screen&, Replies&, const Params&);
// inter is 0 or ' '; find rejects any other intermediate before lookup.
struct CsiRow {
  std::uint8_t prefix;  // 0 none; '?'; or 'K' for any of '<', '=', '>' (keyboard flags)
  std::uint8_t inter;
  std::uint8_t final_;
  CsiFn run;
};

void cursor_up(Screen& s, Replies&, const Params& p) { s.active().cursor_up(at_least_1(p.get_u16_or(0, 1))); }
void cursor_down(Screen& s, Replies&, const Params& p) { s.active().cursor_down(at_least_1(p.get_u16_or(0, 1))); }
void column(Screen& s, Replies&, const Params& p) { s.active().set_column(at_least_1(p.get_u16_or(0, 1)) - 1u); }
void cup(Screen& s, Replies&, const Params& p) {
  // Parameters come row first and column second, but move_to takes the column first: CSI 5;10 H
  // calls move_to(9, 4).
  s.active().move_to(at_least_1(p.get_u16_or(1, 1)) - 1, at_least_1(p.get_u16_or(0, 1)) - 1);
}
// A missing mode reads 0; the '?' forms of J and K share these handlers, so selective erase is
// handled as plain erase.
void ed(Screen& s, Replies&, const Params& p) { s.erase_display(p.get_u16_or(0, 0)); }
void el(Screen& s, Replies&, const Params& p) { s.erase_line(p.get_u16_or(0, 0)); }
void modes_on(Screen& s, Replies&, const Params& p) { set_modes(s, p, true); }
void modes_off(Screen& s, Replies&, const Params& p) { set_modes(s, p, false); }

// Rows for @, L, M, P, S and X pass the raw count: a missing count becomes 1, but an explicit 0
// reaches the grid as 0. DL and ECH pass the current attrs to the grid; IL does not.
constexpr CsiRow kCsi[] = {
    {0, 0, '@', [](Screen& s, Replies&, const Params& p) { s.active().insert_blanks(p.get_u16_or(0, 1)); }},
    {0, 0, 'A', cursor_up},
    {0, 0, 'B', cursor_down},
    {0, 0, 'C', [](Screen& s, Replies&, const Params& p) { s.active().cursor_right(at_least_1(p.get_u16_or(0, 1))); }},
    {0, 0, 'D', [](Screen& s, Replies&, const Params& p) { s.active().cursor_left(at_least_1(p.get_u16_or(0, 1))); }},
    {0, 0, 'E', [](Screen& s, Replies&, const Params& p) { s.active().next_line(at_least_1(p.get_u16_or(0, 1))); }},
    {0, 0, 'F', [](Screen& s, Replies&, const Params& p) { s.active().previous_line(at_least_1(p.get_u16_or(0, 1))); }},
    {0, 0, 'G', column},
    {0, 0, '`', column},
    {0, 0, 'H', cup},
    {0, 0, 'f', cup},
    {0, 0, 'J', ed},
    {0, 0, 'K', el},
    {0, 0, 'L', [](Screen& s, Replies&, const Params& p) { s.active().insert_lines(p.get_u16_or(0, 1)); }},
    {0, 0, 'M', [](Screen& s, Replies&, const Params& p) { s.active().delete_lines(p.get_u16_or(0, 1), s.attrs); }},
    {0, 0, 'P', [](Screen& s, Replies&, const Params& p) { s.active().delete_chars(p.get_u16_or(0, 1)); }},
    {0, 0, 'S', [](Screen& s, Replies&, const Params& p) { s.active().scroll_up(p.get_u16_or(0, 1)); }},
    {0, 0, 'T', [](Screen& s, Replies&, const Params& p) {
       // Only the single-parameter form scrolls; a bare CSI T and longer forms are logged and
       // ignored.
       if (p.len == 1 && p.is_given(0)) {
         s.active().scroll_down(p.get_u16_or(0, 1));
       } else {
         ZLOG_DEBUG(kTarget, "CSI not implemented: {}", p);
       }
     }},
    {0, 0, 'X', [](Screen& s, Replies&, const Params& p) { s.active().erase_chars(p.get_u16_or(0, 1), s.attrs); }},
    {0, 0, 'c', [](Screen&, Replies& r, const Params&) { r.push_back(ScreenReply::device_attributes()); }},
    {0, 0, 'd', [](Screen& s, Replies&, const Params& p) { s.active().set_row(at_least_1(p.get_u16_or(0, 1)) - 1u); }},
    {0, 0, 'h', modes_on},
    {0, 0, 'l', modes_off},
    {0, 0, 'm', [](Screen& s, Replies&, const Params& p) { sgr(s, p); }},
    {0, 0, 'n', [](Screen& s, Replies& r, const Params& p) {
       // Comparing the optional with 6 makes a missing parameter fall through to the log. The
       // reply carries the active grid's 0-based (y, x).
       if (p.get(0) == 6u) {
         auto [y, x] = s.cursor_position();
         r.push_back(ScreenReply::cursor_position(y, x));
       } else {
         ZLOG_DEBUG(kTarget, "Ignored DSR: {}", debug_opt(p.get(0)));
       }
     }},
    {0, 0, 'r', [](Screen& s, Replies&, const Params& p) {
       Grid& g = s.active();
       auto last = static_cast<std::uint16_t>(g.height() - 1);
       // A missing top defaults to row 0, and a missing or oversized bottom clamps to the last
       // row. On a 24-row grid CSI 5;100 r gives rows 4..23, while CSI 5;5 r or CSI 30;40 r (top
       // 29 > bottom 23) fall back to the whole screen.
       std::uint16_t top = p.is_given(0) ? at_least_1(p.get_u16_or(0, 1)) - 1 : 0;
       std::uint16_t bottom =
           p.is_given(1) ? std::min<std::uint16_t>(at_least_1(p.get_u16_or(1, 1)) - 1, last) : last;
       if (bottom <= top) {
         top = 0;
         bottom = last;
       }
       g.set_region(top, bottom);
     }},
    {0, ' ', 'q', [](Screen& s, Replies&, const Params& p) {
       std::uint16_t n = p.get_u16_or(0, 0);
       // Sets the style on the primary grid whatever grid is active, and it is the primary grid's
       // style that the differ reads; 7 and above become 0.
       s.grid.cursor_style = n < 7 ? static_cast<std::uint8_t>(n) : 0;
     }},
    {'?', 0, 'J', ed},
    {'?', 0, 'K', el},
    {'?', 0, 'h', modes_on},
    {'?', 0, 'l', modes_off},
    {'?', 0, 'u', keyboard_flags},
    {'K', 0, 'u', keyboard_flags},
};

// Dispatch by (prefix class, intermediate class, final), built once from the table.
class CsiDispatch {
 public:
  // Fills the table from kCsi; no two rows share a key, so none overwrites another.
  CsiDispatch() {
    for (const auto& row : kCsi) slot(row.prefix, row.inter, row.final_) = row.run;
  }
  CsiFn find(const Params& p) const {
    // The table only has slots for finals 0x40..0x7E; anything else would index outside it.
    if (p.final_ < 0x40 || p.final_ > 0x7E) return nullptr;
    // '<', '=' and '>' are folded into 'K' to share the keyboard-flags row. slot puts every prefix
    // other than none and '?' into the third class, which is why keyboard_flags keeps a default
    // case.
    std::uint8_t prefix = p.prefix == '<' || p.prefix == '=' || p.prefix == '>' ? 'K' : p.prefix;
    if (p.inter != 0 && p.inter != ' ') return nullptr;
    // slot is non-const only so the constructor can write through it; here it is only read.
    return const_cast<CsiDispatch*>(this)->slot(prefix, p.inter, p.final_);
  }

 private:
  CsiFn& slot(std::uint8_t prefix, std::uint8_t inter, std::uint8_t final_) {
    // For CSI ? h: class 1, intermediate 0, 'h' - 0x40 = 40.
    std::size_t pc = prefix == 0 ? 0 : prefix == '?' ? 1 : 2;
    std::size_t ic = inter == 0 ? 0 : 1;
    return table_[pc][ic][final_ - 0x40];
  }
  // Three prefix classes by two intermediate classes by 63 finals, null by default; a null entry
  // means not implemented.
  std::array<std::array<std::array<CsiFn, 63>, 2>, 3> table_{};
};

// Built once on first use as a function-local static.
const CsiDispatch& csi_dispatch() {
  static const CsiDispatch d;
  return d;
}

// The whole body must be valid UTF-8 or the OSC is dropped. Only the first ';' splits, so "2;a;b"
// sets the title "a;b". OSC 1 is accepted silently, and a body without ';' is ignored.
void osc(Screen& s, std::string_view body) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  for (std::size_t i = 0; i < body.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int l = vt::utf8_seq_len(p[i]);
    // Drops the OSC on an invalid lead byte, a sequence running past the end, or invalid
    // continuation bytes.
    if (l == 0 || i + l > body.size() || !vt::utf8_valid(p + i, l)) return;
    i += static_cast<std::size_t>(l);
  }
  auto semi = body.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view what = body.substr(0, semi);
  if (what == "0" || what == "2") {
    s.title.assign(body.substr(semi + 1));
  } else if (what != "1") {
    ZLOG_DEBUG(kTarget, "Unhandled OSC: {}", what);
  }
}

}  // namespace

void Screen::perform(std::vector<ScreenReply>& replies, const vt::ScanToken& t) {
  switch (t.kind) {
    case vt::TokenKind::Text:
      // Insert mode goes through print so that print_char can shift cells per character;
      // put_ascii_run only overwrites.
      if (t.ascii && !insert) {
        put_ascii_run(t.bytes.data(), t.bytes.size());  // looked at once already
      } else {
        print(t.bytes);
      }
      return;
    case vt::TokenKind::Control:
      // Control bytes without a kControls row are dropped without logging.
      for (const auto& row : kControls) {
        if (row.byte == t.byte) return row.run(*this, replies);
      }
      return;
    case vt::TokenKind::Esc:
      esc(*this, t.inter, t.byte);
      return;
    case vt::TokenKind::Csi: {
      const Params& p = *t.params;
      // Invalid parameters are never looked up; they are logged like unknown sequences.
      CsiFn fn = p.invalid ? nullptr : csi_dispatch().find(p);
      if (fn == nullptr) {
        ZLOG_DEBUG(kTarget, "CSI not implemented: {}", p);
        return;
      }
      fn(*this, replies, p);
      return;
    }
    case vt::TokenKind::Osc:
      osc(*this, t.bytes);
      return;
    default:
      return;  // DCS strings and input-mode tokens mean nothing on a screen
  }
}

// ---- printing ----

void Screen::wrap_line() {
  Grid& g = active();
  Row& r = g.row(g.pos.y);
  std::size_t last = g.width() - 1u;
  // The row is marked only if its last cell holds content or the right half of a wide character,
  // so wrapping a wide character that did not fit ahead of a blank last cell leaves the row
  // unmarked.
  bool noted = !r.cells[last].is_blank() || r.is_continuation(last);
  // The flag goes on before a scroll can carry the row into the history.
  if (g.in_region(g.pos.y) || g.pos.y < g.height() - 1) r.wrapped = noted;
  g.set_column(0);
  g.linefeed();
}

// Writes in chunks that fit the row. With width 80, the cursor at column 75 and 10 bytes, columns
// 75..79 are filled and the cursor reaches 80; the next pass sees pos.x at the width, wraps and
// writes columns 0..4.
void Screen::put_ascii_run(const char* s, std::size_t n) {
  while (n > 0) {
    Grid& g = active();
    if (g.pos.x >= g.width()) wrap_line();
    std::size_t x = g.pos.x;
    std::size_t k = std::min<std::size_t>(n, g.width() - x);
    Row& r = g.row(g.pos.y);
    Cell* cells = r.cells.data();
    // Starting on the right half of a wide character blanks its left half, so no half character
    // remains.
    if (r.is_continuation(x)) cells[x - 1].reset(attrs);
    // Read before the loop overwrites it: if the run ends on a wide character's left half, the
    // cell after the run (its right half) becomes a space.
    bool last_wide = cells[x + k - 1].width == 2;
    for (std::size_t j = 0; j < k; ++j) cells[x + j].set_ascii(s[j], attrs);
    if (last_wide && x + k < g.width()) cells[x + k].set_ascii(' ', attrs);
    // size and used_rows only grow here.
    r.size = std::max<std::uint16_t>(r.size, static_cast<std::uint16_t>(x + k));
    g.used_rows = std::max<std::uint16_t>(g.used_rows, static_cast<std::uint16_t>(g.pos.y + 1));
    // The cursor may stop at the width, leaving the wrap pending until more text arrives.
    g.advance_to(x + k);
    s += k;
    n -= k;
  }
}

void Screen::print_char(char32_t c, int w) {
  Grid& g = active();
  if (w == 2 && g.width() < 2) return;  // a one-column grid cannot show a wide character
  // With width 80 a wide character at column 79 wraps first (79 + 2 > 80), as does any character
  // once the cursor sits at 80. A zero-width character never wraps here.
  if (std::size_t{g.pos.x} + static_cast<std::size_t>(w) > g.width()) wrap_line();
  std::uint16_t y = g.pos.y;
  Row& r = g.row(y);
  std::size_t x = g.pos.x;
  if (w > 0) {
    // Insert mode pushes the rest of the row right by the character's width before overwriting.
    if (insert) g.insert_blanks(static_cast<std::size_t>(w));
    // Overwriting either half of an existing wide character blanks its other half.
    if (r.is_continuation(x)) r.cells[x - 1].reset(attrs);
    if (r.cells[x].width == 2 && x + 1 < g.width()) r.cells[x + 1].set_ascii(' ', attrs);
    g.cell_mut(static_cast<std::uint16_t>(x), y)->set_char(c, w, attrs);
    ++x;
    if (w == 2) {
      // If the new continuation cell was itself the left half of another wide character, that
      // character's right half is reset too.
      if (r.cells[x].width == 2) {
        if (x + 1 < g.width()) r.cells[x + 1].reset(attrs);
        if (x + 2 == g.width()) r.wrapped = false;
      }
      // The continuation cell takes default attributes, not the current ones.
      g.cell_mut(static_cast<std::uint16_t>(x), y)->reset(Attrs{});
      ++x;
    }
    g.advance_to(x);
    return;
  }
  // A zero-width character joins the character before it.
  if (x > 0) {
    std::size_t t = x - 1;
    if (r.is_continuation(t)) --t;
    g.cell_mut(static_cast<std::uint16_t>(t), y)->push_combining(c);
  } else if (y > 0 && g.row(y - 1).wrapped) {
    Row& above = g.row(y - 1);
    std::size_t t = g.width() - 1u;
    if (above.is_continuation(t)) --t;
    above.cell_mut(t).push_combining(c);
  }
}

// Skips C0 bytes and DEL, batches printable ASCII into put_ascii_run unless insert mode is on, and
// decodes multibyte sequences one character at a time.
void Screen::print(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        ++i;
        continue;
      }
      if (!insert) {
        std::size_t j = i + 1;
        while (j < n && s[j] >= 0x20 && s[j] < 0x7F) ++j;
        put_ascii_run(text.data() + i, j - i);
        i = j;
        continue;
      }
      print_char(b, 1);
      ++i;
      continue;
    }
    // Text tokens hold valid UTF-8 only; a stray byte is skipped rather than trusted.
    int l = vt::utf8_seq_len(b);
    if (l == 0 || i + l > n) {
      ++i;
      continue;
    }
    char32_t c = vt::utf8_decode(s + i, l);
    i += static_cast<std::size_t>(l);
    // Decoded characters are at least 0x80 here, so this drops exactly 0x80..0x9F.
    if (c <= 0x9F) continue;  // C1 controls
    print_char(c, char_width(c));
  }
}

}  // namespace zurno::term
