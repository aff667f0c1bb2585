/*
 * Turns what a task's child should receive (raw bytes, window sizes, key events and pastes) into
 * bytes on its pseudo-terminal. `encode_key` sends each key code to a helper that chooses an
 * xterm-style sequence, a single byte, UTF-8, or the `term::encode_char_key` form when the kitty
 * disambiguate flag is on. The two writers read the screen's modes again before each key or paste,
 * then encode and write it. A failed write or resize is logged and the next item still goes out.
 */
#include "task/child_input.hpp"

#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"
#include "logging/logging.hpp"

namespace zurno::task {

namespace {

using term::KeyCode;
using term::KeyModifiers;

constexpr char kEsc = '\x1b';

// The modifier parameter of xterm's sequences: 1 + shift + 2 alt + 4 control.
unsigned xterm_param(KeyModifiers m) {
  // Worked example: Shift+Control gives 1 + 1 + 4 = 6, so Shift+Control+Right becomes ESC [ 1 ; 6
  // C. Modifiers other than these three add nothing.
  return 1 + (m.contains(KeyModifiers::SHIFT) ? 1 : 0) + (m.contains(KeyModifiers::ALT) ? 2 : 0) +
         (m.contains(KeyModifiers::CONTROL) ? 4 : 0);
}

// ESC [ n ~, with ";" and the modifier parameter when there is one.
void tilde_key(std::string& out, unsigned n, KeyModifiers m) {
  unsigned p = xterm_param(m);
  // A parameter above 1 means a modifier is held. Alt+Delete gives p = 3 and ESC [ 3 ; 3 ~, while
  // plain Delete gives ESC [ 3 ~.
  out += p > 1 ? fmt::format("\x1b[{};{}~", n, p) : fmt::format("\x1b[{}~", n);
}

// F1-F20 as the numbers of their tilde sequences; the gaps are xterm's.
std::optional<unsigned> function_key_number(unsigned n) {
  // Traced: F5 is 15, F6 is 17 (16 is skipped), F11 is 23, F15 is 28 and F20 is 34. A key outside
  // 1-20 gets nullopt, and the caller then writes nothing for it.
  if (n >= 1 && n <= 5) return n + 10;
  if (n >= 6 && n <= 10) return n + 11;
  if (n >= 11 && n <= 14) return n + 12;
  if (n >= 15 && n <= 16) return n + 13;
  if (n >= 17 && n <= 20) return n + 14;
  return std::nullopt;
}

bool ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool ascii_alnum(char32_t c) { return ascii_upper(c) || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }
bool ascii_punct(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~');
}

// Backspace (127) and Enter (13).
void byte_key(std::string& out, char32_t code, KeyModifiers m, bool disambiguate) {
  const bool alt = m.contains(KeyModifiers::ALT);
  // With disambiguation, Alt goes to the kitty form instead of an ESC prefix. Without Shift or
  // Control the raw byte is sent, ESC-prefixed under Alt, so Alt+Enter is ESC CR.
  if (disambiguate && alt) return term::encode_char_key(out, code, m, true);
  if (!m.contains(KeyModifiers::SHIFT) && !m.contains(KeyModifiers::CONTROL)) {
    if (alt) out += kEsc;
    out += static_cast<char>(code);
    return;
  }
  term::encode_char_key(out, code, m, disambiguate);
}

void tab_key(std::string& out, KeyModifiers m, bool disambiguate) {
  const bool alt = m.contains(KeyModifiers::ALT);
  // After any ESC prefix for Alt, only the remaining modifiers choose the bytes. Shift+Tab is ESC
  // [ Z, and any set not listed below sends a plain tab byte.
  if (disambiguate && alt) return term::encode_char_key(out, U'\t', m, true);
  if (alt) out += kEsc;
  KeyModifiers rest = m;
  rest.remove(KeyModifiers::ALT);
  if (rest == KeyModifiers::SHIFT)
    out += "\x1b[Z";
  else if (rest == KeyModifiers::CONTROL)
    out += "\x1b[9;5u";
  else if (rest == (KeyModifiers::SHIFT | KeyModifiers::CONTROL))
    out += "\x1b[1;5Z";
  else
    out += '\t';
}

void char_key(std::string& out, char32_t c, KeyModifiers m, bool disambiguate) {
  // A capital or a punctuation mark already carries its shift.
  if (ascii_upper(c) || ascii_punct(c)) m.remove(KeyModifiers::SHIFT);
  const bool control = m.contains(KeyModifiers::CONTROL), alt = m.contains(KeyModifiers::ALT);
  // A character code of 8 goes out as ESC [ 3 ~ with its modifier parameter, the same bytes as the
  // Delete key.
  if (c == 8) return tilde_key(out, 3, m);
  if (c == 127) return byte_key(out, c, m, disambiguate);
  // This check comes before the control-byte mapping, so under disambiguation Control+letter takes
  // the kitty form rather than a C0 byte.
  if (disambiguate && (control || alt)) return term::encode_char_key(out, c, m, true);
  if (control && ascii_upper(c)) return term::encode_char_key(out, c, m, false);
  if (control) {
    // When `ctrl_byte` yields nothing, control falls through to the Alt check and finally to
    // `encode_char_key`.
    if (auto b = term::ctrl_byte(c)) {
      if (alt) out += kEsc;
      out += static_cast<char>(*b);
      return;
    }
  }
  // Only printable ASCII gets the ESC prefix; Alt with any other character goes to
  // `encode_char_key`.
  if (alt && (ascii_alnum(c) || ascii_punct(c))) {
    out += kEsc;
    out += static_cast<char>(c);
    return;
  }
  // Traced: Shift+'A' has its Shift removed above, leaves no modifiers and is sent as the UTF-8
  // 'A'.
  if (m.empty())
    term::push_char_utf8(out, c);
  else
    term::encode_char_key(out, c, m, disambiguate);
}

// The modes a key's encoding depends on, read under the screen's read lock (all off when poisoned).
struct KeyModes {
  std::uint8_t kitty_flags = 0;
  bool app_cursor = false;
};
KeyModes key_modes(const kernel::SharedScreen& screen) {
  KeyModes m;
  if (auto s = screen.read()) {
    // The newest entry of the kitty flag stack applies. An empty stack, or a failed read, leaves
    // the flags at 0.
    if (!s->kitty_flags.empty()) m.kitty_flags = s->kitty_flags.back();
    m.app_cursor = (s->modes & term::modes::kAppCursor) != 0;
  }
  return m;
}

}  // namespace

std::string encode_key(const term::Key& key, std::uint8_t kitty_flags, bool app_cursor) {
  const KeyModifiers m = key.mods;
  // Only the disambiguate bit is consulted; other kitty flag bits do not change these encodings.
  const bool disambiguate = (kitty_flags & kKittyDisambiguate) != 0;
  const bool plain = !m.intersects(KeyModifiers::SHIFT | KeyModifiers::CONTROL | KeyModifiers::ALT);
  std::string out;
  auto cursor_key = [&](char letter) {
    // Application cursor mode only affects unmodified keys: Up is ESC O A there and ESC [ A
    // otherwise, while Control+Up is ESC [ 1 ; 5 A in both modes.
    if (plain)
      out += app_cursor ? fmt::format("\x1bO{}", letter) : fmt::format("\x1b[{}", letter);
    else
      out += fmt::format("\x1b[1;{}{}", xterm_param(m), letter);
  };
  switch (key.code.kind) {
    case KeyCode::Left: cursor_key('D'); break;
    case KeyCode::Right: cursor_key('C'); break;
    case KeyCode::Up: cursor_key('A'); break;
    case KeyCode::Down: cursor_key('B'); break;
    case KeyCode::Home: cursor_key('H'); break;
    case KeyCode::End: cursor_key('F'); break;
    case KeyCode::PageUp: tilde_key(out, 5, m); break;
    case KeyCode::PageDown: tilde_key(out, 6, m); break;
    case KeyCode::Delete: tilde_key(out, 3, m); break;
    case KeyCode::Insert: tilde_key(out, 2, m); break;
    case KeyCode::F: {
      const unsigned n = key.code.f();
      // F1-F4 use the ESC O P..S form only with no modifier at all; Shift+F1 goes through the
      // tilde number 11 and becomes ESC [ 11 ; 2 ~.
      if (n >= 1 && n <= 4 && m.empty()) {
        out += "\x1bO";
        out += "PQRS"[n - 1];
      } else if (auto number = function_key_number(n)) {
        tilde_key(out, *number, m);
      }
      break;
    }
    case KeyCode::Backspace: byte_key(out, 127, m, disambiguate); break;
    case KeyCode::Enter: byte_key(out, 13, m, disambiguate); break;
    case KeyCode::Esc:
      // Under disambiguation even a plain Esc is sent in the kitty form, so it cannot be mistaken
      // for the start of a sequence.
      if (disambiguate)
        term::encode_char_key(out, 27, m, true);
      else
        byte_key(out, 27, m, false);
      break;
    case KeyCode::Tab: tab_key(out, m, disambiguate); break;
    case KeyCode::Char: char_key(out, key.code.ch(), m, disambiguate); break;
    default: break;  // Null, lock keys, media and modifier keys send nothing
  }
  return out;
}

std::string encode_paste(std::string_view text, bool bracketed) {
  if (!bracketed) return std::string(text);
  std::string out;
  // The 12 extra bytes are the two six-byte bracket markers.
  out.reserve(text.size() + 12);
  out += "\x1b[200~";
  out += text;
  out += "\x1b[201~";
  return out;
}

asio::awaitable<void> write_keys(process::PtyChild* child, const kernel::SharedScreen& screen,
                                 std::span<const term::Key> keys) {
  if (!child) co_return;
  for (const term::Key& key : keys) {
    if (key.kind == term::KeyEventKind::Release) continue;
    // The modes are read again for each key, so each key is encoded under the modes current at
    // that moment.
    const KeyModes modes = key_modes(screen);
    std::string bytes = encode_key(key, modes.kitty_flags, modes.app_cursor);
    if (bytes.empty()) continue;
    log_err(co_await process::write_pty(*child, bytes));
  }
}

asio::awaitable<void> write_input_events(process::PtyChild* child, const kernel::SharedScreen& screen,
                                         std::vector<kernel::ChildInput>& items) {
  // The list is taken over before the null check, so the caller's queue is emptied even when there
  // is no child and the items are dropped.
  std::vector<kernel::ChildInput> batch = std::exchange(items, {});
  if (!child) co_return;
  using In = kernel::ChildInput;
  for (auto& item : batch) {
    if (auto* bytes = std::get_if<In::Bytes>(&item.v)) {
      log_err(co_await process::write_pty(*child, bytes->bytes));
    } else if (auto* resize = std::get_if<In::Resize>(&item.v)) {
      log_err(child->resize(resize->rows, resize->cols));
    } else if (auto* key = std::get_if<In::Key>(&item.v)) {
      co_await write_keys(child, screen, std::span(&key->key, 1));
    } else if (auto* paste = std::get_if<In::Paste>(&item.v)) {
      bool bracketed = false;
      // Bracketed mode is read when the paste is written, not when it was queued.
      if (auto s = screen.read()) bracketed = (s->modes & term::modes::kBracketedPaste) != 0;
      log_err(co_await process::write_pty(*child, encode_paste(paste->text, bracketed)));
    }
  }
}

}  // namespace zurno::task
