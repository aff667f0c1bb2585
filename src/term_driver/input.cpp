/*
 * Turns raw terminal input into events. Bytes go through an input-mode scanner, and each token
 * becomes a key, mouse, focus, paste or reply event; `run_input_loop` drives this from a poll on
 * the tty and a wake descriptor. A lone ESC leaves the scanner in Escape; the decoder records
 * when, and after `kEscapeTimeLimit` with no more bytes it reports a plain Esc key. Between CSI
 * 200 ~ and CSI 201 ~ every token is collected into one Paste event instead of being decoded.
 */
#include "term_driver/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "logging/logging.hpp"

namespace zurno::term_driver {

namespace {

using term::KeyCode;
using term::KeyEventKind;
using term::KeyEventState;
using term::KeyModifiers;
using term::MediaKeyCode;
using term::ModifierKeyCode;
using term::MouseButton;
using term::MouseEventKind;
using term::vt::Params;
using term::vt::ScanToken;
using term::vt::TokenKind;

constexpr const char* kLog = "lib::term_driver::input";

// Builds the InputEvent holding a T in place at the end of the output.
template <class T>
void emit(std::vector<InputEvent>& out, T event) {
  out.emplace_back(std::in_place_type<T>, std::move(event));
}

// A Unicode scalar value is at most U+10FFFF and not a surrogate; protocol numbers outside this
// range are rejected rather than turned into characters.
bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Protocols report 1-based positions; 0, or a missing value read as 0, stays 0 instead of wrapping
// to 65535.
uint16_t minus_one(uint16_t v) { return v == 0 ? 0 : static_cast<uint16_t>(v - 1); }

// This is the kitty event-type sub-value: 2 is a repeat and 3 a release, while 1, 0 (absent) and
// any other value count as a press.
KeyEventKind event_kind(uint32_t v) {
  if (v == 2) return KeyEventKind::Repeat;
  if (v == 3) return KeyEventKind::Release;
  return KeyEventKind::Press;
}

Key press(KeyCode code, KeyModifiers mods = {}, KeyEventState state = {}) {
  return Key{code, mods, KeyEventKind::Press, state};
}

// CSI k ; m ~ key numbers.
std::optional<KeyCode> numbered_key(uint32_t k) {
  switch (k) {
    case 1: case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4: case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    default: break;
  }
  struct Range {
    uint32_t first, last;
    uint8_t f_first;
  };
  // The function-key numbers skip 16, 22, 27 and 30, so each gap-free run maps to consecutive
  // F-numbers; for example, 24 gives F12 (11 + 24 - 23) and 34 gives F20.
  static constexpr Range kFunctionKeys[] = {{11, 15, 1}, {17, 21, 6}, {23, 26, 11}, {28, 29, 15}, {31, 34, 17}};
  for (const auto& r : kFunctionKeys)
    if (k >= r.first && k <= r.last) return KeyCode::function(static_cast<uint8_t>(r.f_first + (k - r.first)));
  return std::nullopt;
}

// The kitty protocol's private-use key codes: the key, extra state and the modifier a modifier
// key adds. Rows are ranges of consecutive codes.
struct KittyKey {
  KeyCode code;
  KeyEventState state{};
  KeyModifiers adds{};
};

std::optional<KittyKey> kitty_functional_key(uint32_t code) {
  switch (code) {
    case 57358: return KittyKey{KeyCode::CapsLock};
    case 57359: return KittyKey{KeyCode::ScrollLock};
    case 57360: return KittyKey{KeyCode::NumLock};
    case 57361: return KittyKey{KeyCode::PrintScreen};
    case 57362: return KittyKey{KeyCode::Pause};
    case 57363: return KittyKey{KeyCode::Menu};
    default: break;
  }
  // 57376..57398 are F13 through F35 (13 + 22).
  if (code >= 57376 && code <= 57398) return KittyKey{KeyCode::function(static_cast<uint8_t>(13 + code - 57376))};
  if (code >= 57399 && code <= 57427) {
    static constexpr std::array<KeyCode, 29> kKeypad = {
        KeyCode::character('0'), KeyCode::character('1'), KeyCode::character('2'), KeyCode::character('3'),
        KeyCode::character('4'), KeyCode::character('5'), KeyCode::character('6'), KeyCode::character('7'),
        KeyCode::character('8'), KeyCode::character('9'), KeyCode::character('.'), KeyCode::character('/'),
        KeyCode::character('*'), KeyCode::character('-'), KeyCode::character('+'), KeyCode::Enter,
        KeyCode::character('='), KeyCode::character(','), KeyCode::Left, KeyCode::Right,
        KeyCode::Up, KeyCode::Down, KeyCode::PageUp, KeyCode::PageDown,
        KeyCode::Home, KeyCode::End, KeyCode::Insert, KeyCode::Delete,
        KeyCode::KeypadBegin,
    };
    // The index is the offset from 57399, so 57414 (offset 15) is Enter; KEYPAD state lets callers
    // tell these keys from the main ones.
    return KittyKey{kKeypad[code - 57399], KeyEventState::KEYPAD};
  }
  // The offset from 57428 is taken directly as the MediaKeyCode value.
  if (code >= 57428 && code <= 57440)
    return KittyKey{KeyCode::media_key(static_cast<MediaKeyCode>(code - 57428))};
  if (code >= 57441 && code <= 57452) {
    auto m = static_cast<ModifierKeyCode>(code - 57441);
    // Left keys then right keys, each in the order Shift, Control, Alt, Super, Hyper, Meta.
    static constexpr std::array<KeyModifiers, 6> kAdds = {KeyModifiers::SHIFT, KeyModifiers::CONTROL,
                                                          KeyModifiers::ALT,   KeyModifiers::SUPER,
                                                          KeyModifiers::HYPER, KeyModifiers::META};
    // The offset from 57441 is the ModifierKeyCode, and the modulo gives left and right keys of a
    // kind the same modifier; for example, 57447 (offset 6, the first right key) adds SHIFT like
    // 57441.
    return KittyKey{KeyCode::modifier_key(m), {}, kAdds[(code - 57441) % 6]};
  }
  return std::nullopt;
}

// These are code points that name a key rather than text in CSI-u and modifyOtherKeys reports;
// callers fall back to a character key for the rest.
std::optional<KeyCode> control_code_key(uint32_t c) {
  switch (c) {
    case 9: return KeyCode::Tab;
    case 13: return KeyCode::Enter;
    case 27: return KeyCode::Esc;
    case 127: return KeyCode::Backspace;
    default: return std::nullopt;
  }
}

// The result is dereferenced unchecked, so callers must first have seen `decode_mouse_button`
// accept b.
void push_mouse(std::vector<InputEvent>& out, uint32_t b, uint16_t x, uint16_t y, bool release) {
  auto decoded = decode_mouse_button(b);
  auto [kind, mods] = *decoded;
  // An SGR release (final 'm') carries the button's press code, so the press is turned into Up for
  // the same button.
  if (release && kind.kind == MouseEventKind::Down) kind = MouseEventKind(MouseEventKind::Up, kind.button);
  emit(out, MouseEvent{kind, x, y, mods});
}

// CSI Cb ; Cx ; Cy M (rxvt, 32 offset) and CSI < Cb ; Cx ; Cy M/m (SGR, no offset).
void decode_csi_mouse(const Params& p, bool sgr, std::vector<InputEvent>& out) {
  const char* form = sgr ? "SGR" : "rxvt";
  if (!p.is_given(0) || !p.is_given(1) || !p.is_given(2)) {
    ZLOG_DEBUG(kLog, "Incomplete {} mouse report: {}", form, p);
    return;
  }
  // The button is capped at 255 before rxvt's offset of 32 is removed, and `decode_mouse_button`
  // then rejects anything from 128 up.
  uint32_t b = std::min<uint32_t>(*p.get(0), 255);
  uint32_t code = sgr ? b : (b < 32 ? 0 : b - 32);
  if (!decode_mouse_button(code)) {
    ZLOG_DEBUG(kLog, "Unknown {} mouse button: {}", form, b);
    return;
  }
  // Clamping to 16 bits and `minus_one` turn the 1-based column and row into 0-based coordinates.
  push_mouse(out, code, minus_one(p.get_u16_or(1, 0)), minus_one(p.get_u16_or(2, 0)), sgr && p.final_ == 'm');
}

// CSI code[:shifted[:base]] ; mods[:event] [; text] u
void decode_kitty_key(const Params& p, std::vector<InputEvent>& out) {
  uint32_t code = p.get(0).value_or(0);
  std::optional<uint32_t> shifted;
  // A ':' value after the code is the shifted key; a base-layout value after it is skipped by the
  // search for the modifier slot.
  if (p.is_sub(1)) shifted = p.get(1);
  // The modifier slot is the first ';' slot after the code's sub-values: for `97:65;2u` the slots
  // are 97, :65 and ;2, so mod_slot is 2.
  size_t mod_slot = 1;
  while (mod_slot < p.len && p.is_sub(mod_slot)) ++mod_slot;
  uint32_t m = 0;
  KeyEventKind kind = KeyEventKind::Press;
  if (mod_slot < p.len) {
    m = std::min<uint32_t>(p.get(mod_slot).value_or(0), 255);
    // The event type is a ':' sub-value of the modifier slot, so `;1:3` is a release with no
    // modifiers.
    if (p.is_sub(mod_slot + 1)) kind = event_kind(p.get(mod_slot + 1).value_or(0));
  }
  Key key{KeyCode::Null, decode_modifiers(m), kind, decode_lock_state(m)};
  // 57358..57452 is the private-use block of functional keys; codes in it that the table lacks,
  // such as 57364..57375, are logged and dropped.
  if (code >= 57358 && code <= 57452) {
    auto k = kitty_functional_key(code);
    if (!k) {
      ZLOG_DEBUG(kLog, "Unhandled CSI-u: {}", p);
      return;
    }
    key.code = k->code;
    key.state.insert(k->state);
    key.mods.insert(k->adds);
  } else if (!is_scalar(code)) {
    ZLOG_DEBUG(kLog, "Unhandled CSI-u: {}", p);
    return;
  } else {
    // Tab, Enter, Esc and Backspace become named keys; any other scalar, control codes included,
    // becomes a character key.
    key.code = control_code_key(code).value_or(KeyCode::character(code));
  }
  // For `97:65;2u` the code is 'a', the shifted key 'A' and the mods Shift, so the key becomes 'A'
  // and Shift is removed because the shifted character already carries it.
  if (key.mods.contains(KeyModifiers::SHIFT) && shifted && is_scalar(*shifted)) {
    key.code = KeyCode::character(*shifted);
    key.mods.remove(KeyModifiers::SHIFT);
  }
  emit(out, key);
}

// CSI 27 ; mods ; code ~
void decode_modify_other_keys(const Params& p, std::vector<InputEvent>& out) {
  auto code = p.get(2);
  if (!code) {
    ZLOG_DEBUG(kLog, "Empty code in modifyOtherKeys");
    return;
  }
  std::optional<KeyCode> kc;
  // Backspace can also arrive here as 8 and Enter as 10, besides the codes `control_code_key`
  // knows.
  switch (*code) {
    case 8: kc = KeyCode::Backspace; break;
    case 10: kc = KeyCode::Enter; break;
    default:
      kc = control_code_key(*code);
      if (!kc && is_scalar(*code)) kc = KeyCode::character(*code);
  }
  if (!kc) return;
  // The modifiers sit in slot 1, before the code; a missing slot gives 0, which means none.
  uint32_t m = p.get_u16_or(1, 0);
  emit(out, press(*kc, decode_modifiers(m), decode_lock_state(m)));
}

// CSI k ; mods ~
void decode_numbered_key(const Params& p, std::vector<InputEvent>& out) {
  auto k = p.get(0);
  if (!k) {
    ZLOG_DEBUG(kLog, "No key param in CSI ~");
    return;
  }
  auto code = numbered_key(*k);
  if (!code) {
    ZLOG_DEBUG(kLog, "Wrong key param ({}) in CSI ~", *k);
    return;
  }
  // A missing modifier slot gives 0, so no modifiers.
  uint32_t m = p.get_u16_or(1, 0);
  emit(out, press(*code, decode_modifiers(m), decode_lock_state(m)));
}

// Sequences are not re-validated here: a non-lead byte, or a lead byte whose sequence would run
// past the end, is passed on by its own value as one character.
void for_each_char(std::string_view text, auto&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    int n = term::vt::utf8_seq_len(s[i]);
    if (n == 0 || i + static_cast<size_t>(n) > text.size()) n = 1;
    fn(n == 1 ? char32_t{s[i]} : term::vt::utf8_decode(s + i, n));
    i += static_cast<size_t>(n);
  }
}

}  // namespace

// Maps one character, a bare control byte or the character after ESC, to its key press. Tab, LF
// and CR are taken first, so 0x09 is Tab and not Ctrl+'i'; codes 1..26 become Ctrl plus the letter
// (0x03 gives Ctrl+'c'), and 0x1C..0x1F become Ctrl+'4'..'7'.
std::optional<Key> key_from_char(char32_t c) {
  switch (c) {
    case 0x09: return press(KeyCode::Tab);
    case 0x0A: case 0x0D: return press(KeyCode::Enter);
    case 0x7F: return press(KeyCode::Backspace);
    case 0x00: return press(KeyCode::character(' '), KeyModifiers::CONTROL);
    // 0x8D, which the scanner passes on as a control byte, has no key.
    case 0x8D: return std::nullopt;
    default: break;
  }
  if (c >= 0x01 && c <= 0x1A) return press(KeyCode::character(c + 0x60), KeyModifiers::CONTROL);
  if (c >= 0x1C && c <= 0x1F) return press(KeyCode::character(U'4' + (c - 0x1C)), KeyModifiers::CONTROL);
  // The only value still below 0x20 here is 0x1B, which has no key in this mapping.
  if (c < 0x20) return std::nullopt;
  return press(KeyCode::character(c));
}

// These finals are shared by CSI and SS3 cursor and function keys. 'R' (F3) is left out because as
// a CSI final it is a cursor position report, so the SS3 path handles it separately.
std::optional<KeyCode> key_for_final(uint8_t f) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'F': return KeyCode::End;
    case 'H': return KeyCode::Home;
    case 'P': return KeyCode::function(1);
    case 'Q': return KeyCode::function(2);
    case 'S': return KeyCode::function(4);
    default: return std::nullopt;
  }
}

KeyModifiers decode_modifiers(uint32_t m) {
  // Reports send 1 plus the bit mask, so 6 gives 5, which is Shift and Control; 0 and 1 both mean
  // none.
  uint32_t v = m == 0 ? 0 : m - 1;
  // The protocol's bits are shift 1, alt 2, control 4, super 8, hyper 16, meta 32.
  static constexpr std::pair<uint32_t, KeyModifiers> kBits[] = {
      {1, KeyModifiers::SHIFT}, {2, KeyModifiers::ALT},    {4, KeyModifiers::CONTROL},
      {8, KeyModifiers::SUPER}, {16, KeyModifiers::HYPER}, {32, KeyModifiers::META},
  };
  KeyModifiers mods;
  for (const auto& [bit, mod] : kBits)
    if (v & bit) mods.insert(mod);
  return mods;
}

// Bits 64 and 128 of the same mask are Caps Lock and Num Lock.
KeyEventState decode_lock_state(uint32_t m) {
  uint32_t v = m == 0 ? 0 : m - 1;
  KeyEventState s;
  if (v & 64) s.insert(KeyEventState::CAPS_LOCK);
  if (v & 128) s.insert(KeyEventState::NUM_LOCK);
  return s;
}

// This takes the button value after any protocol offset is removed. The low two bits pick the
// button, 4, 8 and 16 are Shift, Alt and Control, 32 is motion and 64 is the wheel; values from
// 128 up are rejected.
std::optional<std::pair<MouseEventKind, KeyModifiers>> decode_mouse_button(uint32_t b) {
  if (b >= 128) return std::nullopt;
  uint32_t low = b & 3;
  bool wheel = b & 64;
  bool motion = b & 32;
  MouseEventKind kind;
  if (!wheel) {
    static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right};
    // Low bits 3 without motion are the old encoding's release, which names no button and is
    // reported as Left up; with motion they are a move with no button held.
    if (low == 3)
      kind = motion ? MouseEventKind(MouseEventKind::Moved) : MouseEventKind(MouseEventKind::Up, MouseButton::Left);
    else
      kind = MouseEventKind(motion ? MouseEventKind::Drag : MouseEventKind::Down, kButtons[low]);
  } else {
    static constexpr MouseEventKind::Kind kWheel[] = {MouseEventKind::ScrollUp, MouseEventKind::ScrollDown,
                                                      MouseEventKind::ScrollLeft, MouseEventKind::ScrollRight};
    // The wheel with motion is accepted only for low bits 0 and 1, read as a plain move: 96 gives
    // Moved and 98 is rejected.
    if (motion && low >= 2) return std::nullopt;
    kind = motion ? MouseEventKind::Moved : kWheel[low];
  }
  KeyModifiers mods;
  if (b & 4) mods.insert(KeyModifiers::SHIFT);
  if (b & 8) mods.insert(KeyModifiers::ALT);
  if (b & 16) mods.insert(KeyModifiers::CONTROL);
  return std::pair{kind, mods};
}

// Tokens are decoded as they arrive. If the chunk ends right after an ESC, the timer restarts from
// `now`; any other end state clears it, so a byte that completes the sequence cancels the timeout.
void InputDecoder::feed(std::string_view bytes, rt::Instant now, std::vector<InputEvent>& out) {
  scanner_.scan(bytes, [&](const ScanToken& t) { decode_input_token(t, out); });
  if (scanner_.in_escape())
    escape_since_ = now;
  else
    escape_since_.reset();
}

// Only a lone ESC times out; other unfinished sequences wait without limit for their remaining
// bytes.
std::optional<rt::Instant> InputDecoder::escape_deadline() const {
  if (!escape_since_ || !scanner_.in_escape()) return std::nullopt;
  return *escape_since_ + kEscapeTimeLimit;
}

void InputDecoder::expire_escape(rt::Instant now, std::vector<InputEvent>& out) {
  auto deadline = escape_deadline();
  if (!deadline || now < *deadline) return;
  // The held ESC is dropped from the scanner, so the next byte starts fresh instead of forming an
  // Alt key.
  scanner_.to_ground();
  escape_since_.reset();
  // Inside a paste the ESC is swallowed and adds no text, and a pending CR is forgotten so that a
  // following LF is kept.
  if (paste_) {
    paste_cr_ = false;
    return;
  }
  emit(out, press(KeyCode::Esc));
}

void InputDecoder::decode_paste_token(const ScanToken& t, std::vector<InputEvent>& out) {
  // CR is stored as a newline and an LF directly after it is dropped, so CRLF, CR and LF each give
  // one '\n'.
  bool after_cr = paste_cr_;
  paste_cr_ = false;
  std::string& buf = *paste_;
  // Everything the paste keeps is bounded, line breaks included.
  bool room = buf.size() < kMaxPaste;
  // Room is checked before appending, so text stops being kept once the buffer reaches kMaxPaste,
  // though the token that crosses the limit is kept whole.
  switch (t.kind) {
    case TokenKind::Text:
      if (room) buf += t.bytes;
      return;
    case TokenKind::Control:
      if (t.byte == '\t') {
        if (room) buf += '\t';
      } else if (t.byte == '\r') {
        if (room) buf += '\n';
        paste_cr_ = true;
      } else if (t.byte == '\n' && !after_cr) {
        if (room) buf += '\n';
      }
      return;
    // Only CSI 201 ~ ends the paste; every other sequence, and every control byte besides tab, CR
    // and LF, is dropped inside it.
    case TokenKind::Csi:
      if (t.params->prefix == 0 && t.params->final_ == '~' && t.params->get(0) == 201u) {
        // The buffer is moved into the event, then the optional is emptied so decoding returns to
        // normal mode.
        emit(out, Paste{std::move(buf)});
        paste_.reset();
      }
      return;
    default:
      return;
  }
}

void InputDecoder::decode_input_token(const ScanToken& t, std::vector<InputEvent>& out) {
  if (paste_) {
    decode_paste_token(t, out);
    return;
  }
  switch (t.kind) {
    case TokenKind::Text:
      // Each character of a text run becomes its own key press.
      for_each_char(t.bytes, [&](char32_t c) { emit(out, press(KeyCode::character(c))); });
      return;
    case TokenKind::Control:
      // The scanner sends ESC as a control byte only for ESC ESC, which is reported as one Esc
      // key.
      if (t.byte == 0x1B) {
        emit(out, press(KeyCode::Esc));
      } else if (auto k = key_from_char(t.byte)) {
        emit(out, *k);
      }
      return;
    // ESC followed by a character is that character's key with Alt added, so ESC 'x' gives Alt+'x'
    // and ESC 0x7F gives Alt+Backspace.
    case TokenKind::AltChar:
      if (auto k = key_from_char(t.ch)) {
        k->mods.insert(KeyModifiers::ALT);
        emit(out, *k);
      }
      return;
    case TokenKind::Ss3:
      if (t.byte == 'R') {
        emit(out, press(KeyCode::function(3)));
      } else if (auto k = key_for_final(t.byte)) {
        emit(out, press(*k));
      } else {
        ZLOG_DEBUG(kLog, "Unknown SS3 final: {:#x}", t.byte);
      }
      return;
    case TokenKind::X10Mouse: {
      auto b = static_cast<uint8_t>(t.bytes[0]);
      auto x = static_cast<uint8_t>(t.bytes[1]);
      auto y = static_cast<uint8_t>(t.bytes[2]);
      // X10 bytes carry their value plus 32, and positions are 1-based plus 32, so 33 is column 0
      // and lower bytes clamp to 0.
      uint32_t code = b < 32 ? 0 : b - 32;
      if (!decode_mouse_button(code)) {
        ZLOG_DEBUG(kLog, "Unknown X10 mouse button: {:#x}", b);
        return;
      }
      push_mouse(out, code, x < 33 ? 0 : x - 33, y < 33 ? 0 : y - 33, false);
      return;
    }
    case TokenKind::Csi:
      decode_csi(*t.params, out);
      return;
    default:
      return;
  }
}

void InputDecoder::decode_csi(const Params& p, std::vector<InputEvent>& out) {
  const uint8_t f = p.final_;
  const uint8_t prefix = p.prefix;
  auto unknown = [&] { ZLOG_DEBUG(kLog, "Unknown CSI on input: {}", p); };
  // A block the scanner marked invalid, because of too many slots or a misplaced prefix, is never
  // decoded.
  if (p.invalid) {
    unknown();
    return;
  }
  // Focus reports (I, O) and back-tab (Z) are recognised by their final alone, whatever their
  // prefix or parameters.
  if (f == 'I') {
    emit(out, FocusGained{});
  } else if (f == 'O') {
    emit(out, FocusLost{});
  } else if (f == 'Z') {
    emit(out, press(KeyCode::Tab, KeyModifiers::SHIFT));
  } else if (prefix == '?') {
    // Finals with a '?' prefix are terminal replies: 'c' is device attributes and 'u' the keyboard
    // flags, capped to a byte.
    if (f == 'c')
      emit(out, PrimaryDeviceAttributes{});
    else if (f == 'u')
      emit(out, KeyboardFlags{static_cast<uint8_t>(std::min<uint32_t>(p.get(0).value_or(0), 255))});
    else
      unknown();
  } else if (prefix == '<') {
    if (f == 'M' || f == 'm')
      decode_csi_mouse(p, true, out);
    else
      unknown();
  } else if (prefix != 0) {
    unknown();
  } else if (f == '~' && p.get(0) == 200u) {
    paste_.emplace();
    paste_cr_ = false;
  } else if (auto code = key_for_final(f)) {
    Key key = press(*code);
    // Modified cursor keys come as CSI 1 ; mods X, so a second slot carries the modifiers and a
    // ':' value after it is the kitty event type, as in `1;5:3A`.
    if (p.len >= 2) key.mods = decode_modifiers(std::min<uint32_t>(p.get_u16_or(1, 0), 255));
    if (p.is_sub(2)) key.kind = event_kind(p.get(2).value_or(0));
    emit(out, key);
  } else if (f == 'R') {
    // The reply lists the row and then the column; the event takes the column first, and both
    // become 0-based.
    emit(out, CursorPosition{minus_one(p.get_u16_or(1, 0)), minus_one(p.get_u16_or(0, 0))});
  } else if (f == 'u') {
    decode_kitty_key(p, out);
  } else if (f == 'M') {
    decode_csi_mouse(p, false, out);
  } else if (f == '~' && p.get(0) == 27u) {
    decode_modify_other_keys(p, out);
  } else if (f == '~') {
    decode_numbered_key(p, out);
  } else {
    unknown();
  }
}

// Sends every decoded event. It returns on a wake, at end of input, or after sending one error.
void run_input_loop(int tty, int wake, rt::Sender<Result<InputEvent>> events) {
  InputDecoder decoder;
  std::vector<InputEvent> out;
  auto flush = [&] {
    for (auto& e : out) events.send(std::move(e));
    out.clear();
  };
  char buf[1024];
  for (;;) {
    // With no pending ESC the poll waits without limit; otherwise it waits until the deadline,
    // rounded up to whole milliseconds so it never wakes early, and never less than 0.
    int timeout = -1;
    if (auto deadline = decoder.escape_deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[2] = {{tty, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      events.send(std::unexpected(Error::from_errno("polling the terminal")));
      return;
    }
    // A timeout can only happen while a deadline is set, and `expire_escape` emits the Esc key
    // once it is due.
    if (n == 0) {
      decoder.expire_escape(std::chrono::steady_clock::now(), out);
      flush();
      continue;
    }
    // The wake descriptor takes priority over waiting tty input: any event on it, an error or
    // hang-up included, ends the loop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(tty, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      events.send(std::unexpected(Error::from_errno("reading the terminal")));
      return;
    }
    // A read of 0 is end of input on the tty, and the loop ends without an error event.
    if (got == 0) return;
    // Events are sent after each read, so one read's keys are never held back for the next.
    decoder.feed(std::string_view(buf, static_cast<size_t>(got)), std::chrono::steady_clock::now(), out);
    flush();
  }
}

}  // namespace zurno::term_driver
