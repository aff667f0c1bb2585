/*
 * Converts keys between their text form, such as "<C-S-M-name>", and `KeyCode` values, and encodes
 * character keys as the bytes a program receives. `parse_key` reads any modifier prefixes, then a
 * name, and tries three sources in turn: the lowercase `kKeyNames` table, an F-number, then a
 * single character. `Key::fmt` and `write_body` print a key so that `parse_key` reads it back.
 * `flags_text` and `parse_flags_text` are a matching printer and parser for small flag sets.
 * `encode_char_key` produces either legacy bytes, through `ctrl_byte`, or a kitty "CSI u"
 * sequence.
 */
#include "term/key.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "json/strict_json.hpp"

namespace zurno::term {

namespace {

// Indexed by the numeric value of `MediaKeyCode` in `media_key_name`, so the order must follow
// that enum.
constexpr std::array<std::string_view, kMediaKeyCount> kMediaNames = {
    "Play", "Pause", "PlayPause", "Reverse", "Stop", "FastForward", "Rewind",
    "Next", "Prev", "Record", "VolumeDown", "VolumeUp", "VolumeMute",
};

constexpr std::array<std::string_view, kModifierKeyCount> kModifierNames = {
    "LeftShift", "LeftControl", "LeftAlt", "LeftSuper", "LeftHyper", "LeftMeta",
    "RightShift", "RightControl", "RightAlt", "RightSuper", "RightHyper", "RightMeta",
};

// Indexed by `KeyCode::Kind`, so the order must follow the kinds' declaration order.
constexpr std::array<std::string_view, KeyCode::kKindCount> kKindNames = {
    "Backspace", "Enter", "Left", "Right", "Up", "Down", "Home", "End", "PageUp",
    "PageDown", "Tab", "Delete", "Insert", "F", "Char", "Null", "Esc", "CapsLock",
    "ScrollLock", "NumLock", "PrintScreen", "Pause", "Menu", "KeypadBegin", "Media", "Modifier",
};

constexpr std::array<std::string_view, 3> kEventKindNames = {"Press", "Repeat", "Release"};

// The names of the text form, lowercase; one row per name.
struct NamedKey {
  std::string_view name;
  KeyCode code;
};

// `parse_key` compares these names with a lowercased input, so every name here must be lowercase.
// The search is linear and the first match wins. The volume keys have no "media" prefix, which
// matches how `write_body` prints them.
constexpr std::array<NamedKey, 51> kKeyNames = {{
    {"bs", KeyCode::Backspace},
    {"enter", KeyCode::Enter},
    {"left", KeyCode::Left},
    {"right", KeyCode::Right},
    {"up", KeyCode::Up},
    {"down", KeyCode::Down},
    {"home", KeyCode::Home},
    {"end", KeyCode::End},
    {"pageup", KeyCode::PageUp},
    {"pagedown", KeyCode::PageDown},
    {"tab", KeyCode::Tab},
    {"del", KeyCode::Delete},
    {"insert", KeyCode::Insert},
    {"nul", KeyCode::Null},
    {"esc", KeyCode::Esc},
    {"space", KeyCode::character(U' ')},
    {"minus", KeyCode::character(U'-')},
    {"lt", KeyCode::character(U'<')},
    {"gt", KeyCode::character(U'>')},
    {"capslock", KeyCode::CapsLock},
    {"scrolllock", KeyCode::ScrollLock},
    {"numlock", KeyCode::NumLock},
    {"printscreen", KeyCode::PrintScreen},
    {"pause", KeyCode::Pause},
    {"menu", KeyCode::Menu},
    {"keypadbegin", KeyCode::KeypadBegin},
    {"mediaplay", KeyCode::media_key(MediaKeyCode::Play)},
    {"mediapause", KeyCode::media_key(MediaKeyCode::Pause)},
    {"mediaplaypause", KeyCode::media_key(MediaKeyCode::PlayPause)},
    {"mediareverse", KeyCode::media_key(MediaKeyCode::Reverse)},
    {"mediastop", KeyCode::media_key(MediaKeyCode::Stop)},
    {"mediafastforward", KeyCode::media_key(MediaKeyCode::FastForward)},
    {"mediarewind", KeyCode::media_key(MediaKeyCode::Rewind)},
    {"medianext", KeyCode::media_key(MediaKeyCode::Next)},
    {"mediaprev", KeyCode::media_key(MediaKeyCode::Prev)},
    {"mediarecord", KeyCode::media_key(MediaKeyCode::Record)},
    {"volumedown", KeyCode::media_key(MediaKeyCode::VolumeDown)},
    {"volumeup", KeyCode::media_key(MediaKeyCode::VolumeUp)},
    {"volumemute", KeyCode::media_key(MediaKeyCode::VolumeMute)},
    {"leftshift", KeyCode::modifier_key(ModifierKeyCode::LeftShift)},
    {"leftcontrol", KeyCode::modifier_key(ModifierKeyCode::LeftControl)},
    {"leftalt", KeyCode::modifier_key(ModifierKeyCode::LeftAlt)},
    {"leftsuper", KeyCode::modifier_key(ModifierKeyCode::LeftSuper)},
    {"lefthyper", KeyCode::modifier_key(ModifierKeyCode::LeftHyper)},
    {"leftmeta", KeyCode::modifier_key(ModifierKeyCode::LeftMeta)},
    {"rightshift", KeyCode::modifier_key(ModifierKeyCode::RightShift)},
    {"rightcontrol", KeyCode::modifier_key(ModifierKeyCode::RightControl)},
    {"rightalt", KeyCode::modifier_key(ModifierKeyCode::RightAlt)},
    {"rightsuper", KeyCode::modifier_key(ModifierKeyCode::RightSuper)},
    {"righthyper", KeyCode::modifier_key(ModifierKeyCode::RightHyper)},
    {"rightmeta", KeyCode::modifier_key(ModifierKeyCode::RightMeta)},
}};

// Printed names of the unit variants, by kind; empty where the variant prints otherwise.
constexpr std::array<std::string_view, KeyCode::kKindCount> kPrintNames = {
    "BS", "Enter", "Left", "Right", "Up", "Down", "Home", "End", "PageUp", "PageDown", "Tab",
    "Del", "Insert", "", "", "Nul", "Esc", "CapsLock", "ScrollLock", "NumLock", "PrintScreen",
    "Pause", "Menu", "KeypadBegin", "", "",
};

// Decodes one UTF-8 character at `pos`, advancing it; malformed bytes read as U+FFFD.
char32_t next_char(std::string_view text, size_t& pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // A malformed or truncated sequence still advances one byte, so loops over the text always make
  // progress; for example, a lone 0xFF byte yields one U+FFFD.
  if (n <= 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string char_text(char32_t c) {
  std::string s;
  push_char_utf8(s, c);
  return s;
}

// True for the C0 controls, DEL and the C1 range 0x80..0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `F` followed by 1..255 in decimal (an optional `+` and leading zeros allowed).
std::optional<uint8_t> function_number(std::string_view name) {
  // A size of at least 2 keeps `digits.front()` valid. A lone "f" falls through to the
  // single-character case in `parse_key`.
  if (name.size() < 2 || (name[0] != 'f' && name[0] != 'F')) return std::nullopt;
  std::string_view digits = name.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  // Only digits reach this point, so the only error possible is overflow, which is rejected. For
  // example, "F+007" gives 7, while "F0" and "F256" give nothing.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || value < 1 || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::string lowercase(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();)
    push_char_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(next_char(text, pos)))));
  return out;
}

std::string expected(char c) { return fmt::format("\nExpected \"{}\"", c); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view media_key_name(MediaKeyCode m) { return kMediaNames.at(static_cast<size_t>(m)); }
std::string_view modifier_key_name(ModifierKeyCode m) { return kModifierNames.at(static_cast<size_t>(m)); }
std::string_view key_code_kind_name(KeyCode::Kind k) { return kKindNames.at(static_cast<size_t>(k)); }

std::span<const std::string_view> media_key_names() { return kMediaNames; }
std::span<const std::string_view> modifier_key_names() { return kModifierNames; }
std::span<const std::string_view> key_code_kind_names() { return kKindNames; }

std::string_view key_event_kind_name(KeyEventKind k) { return kEventKindNames.at(static_cast<size_t>(k)); }
std::span<const std::string_view> key_event_kind_names() { return kEventKindNames; }

// Names the set bits from low to high, joined by " | ", and prints any bits at or above `count` as
// one hex value. For example, with names A, B, C and bits 0x45, it returns "A | C | 0x40". Zero
// gives an empty string.
std::string flags_text(uint8_t bits, const std::string_view* names, int count) {
  std::string out;
  auto sep = [&] {
    if (!out.empty()) out += " | ";
  };
  for (int i = 0; i < count; ++i) {
    if (bits & (1u << i)) {
      sep();
      out += names[i];
    }
  }
  unsigned rest = bits & ~((1u << count) - 1);
  if (rest) {
    sep();
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

// Reverses `flags_text`. An empty or blank text gives 0, "NONE" adds nothing, and duplicate names
// are harmless. An empty part, as in "A||B", fails. Error messages quote the text that remains
// from the current part onward.
Result<uint8_t> parse_flags_text(std::string_view text, const std::string_view* names, int count) {
  if (trim(text).empty()) return 0;
  unsigned bits = 0;
  while (true) {
    size_t bar = text.find('|');
    std::string_view part = trim(text.substr(0, bar));
    if (part.empty()) return failf("encountered empty flag in \"{}\"", text);
    if (part.starts_with("0x")) {
      std::string_view hex = part.substr(2);
      unsigned value = 0;
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
      // Requiring `p` at the end rejects trailing junk such as "0x1g", and the bound keeps the
      // value inside a byte.
      if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size() || value > 0xFF)
        return failf("invalid hex flag `{}`", part);
      bits |= value;
    } else if (part != "NONE") {
      auto it = std::find(names, names + count, part);
      if (it == names + count) return failf("unrecognized named flag `{}`", part);
      bits |= 1u << (it - names);
    }
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return static_cast<uint8_t>(bits);
}

Result<KeyModifiers> KeyModifiers::parse(std::string_view text) {
  return from_bits(TRY(parse_flags_text(text, kNames, 6)));
}

Result<KeyEventState> KeyEventState::parse(std::string_view text) {
  return from_bits(TRY(parse_flags_text(text, kNames, 3)));
}

// Modifiers are always written in the order C-, S-, M-; the parser accepts them in any order. The
// special character names and the names in `kPrintNames` lowercase to entries in `kKeyNames`, so
// printed keys parse back.
void Key::write_body(std::string& out) const {
  if (mods.contains(KeyModifiers::CONTROL)) out += "C-";
  if (mods.contains(KeyModifiers::SHIFT)) out += "S-";
  if (mods.contains(KeyModifiers::ALT)) out += "M-";
  switch (code.kind) {
    case KeyCode::F:
      out += fmt::format("F{}", code.f());
      return;
    case KeyCode::Char:
      switch (code.ch()) {
        case U' ': out += "Space"; return;
        case U'-': out += "Minus"; return;
        case U'<': out += "LT"; return;
        case U'>': out += "GT"; return;
        default: push_char_utf8(out, code.ch()); return;
      }
    case KeyCode::Media:
      // The volume keys print without the prefix, as they are named in the text form.
      if (code.media() < MediaKeyCode::VolumeDown) out += "Media";
      out += media_key_name(code.media());
      return;
    case KeyCode::Modifier:
      out += modifier_key_name(code.modifier());
      return;
    default:
      // The kinds with empty entries (F, Char, Media, Modifier) are all handled above, so an empty
      // name is never written here.
      out += kPrintNames.at(code.kind);
      return;
  }
}

std::string Key::fmt() const {
  std::string out = "<";
  write_body(out);
  out += '>';
  return out;
}

// Example: for "<C-->", the loop reads 'C' followed by '-', then peeks the second '-', which is
// followed by '>', not '-', so the loop stops. The name is then "-", which becomes Char '-' with
// CONTROL.
Result<Key> parse_key(std::string_view text) {
  size_t pos = 0;
  if (text.empty() || text[0] != '<') return fail(expected('<'));
  pos = 1;

  Key key;
  // Modifiers: a character followed by `-`.
  while (true) {
    size_t after = pos;
    if (after >= text.size()) break;
    // Only peeks here: a character counts as a modifier only when a '-' follows it, so "<c>" is
    // read as the key 'c'.
    char32_t m = next_char(text, after);
    if (after >= text.size() || text[after] != '-') break;
    switch (m) {
      case U'C': case U'c': key.mods.insert(KeyModifiers::CONTROL); break;
      case U'M': case U'm': key.mods.insert(KeyModifiers::ALT); break;
      case U'S': case U's': key.mods.insert(KeyModifiers::SHIFT); break;
      default: return failf("Wrong key modifier: \"{}\"", char_text(m));
    }
    pos = after + 1;
  }

  // The name runs to the first `>`, space or the end.
  size_t name_start = pos;
  size_t chars = 0;
  char32_t first = 0;
  // The name stops at a space, and a space then fails the check for '>', so a space key must be
  // written as "Space".
  while (pos < text.size() && text[pos] != '>' && text[pos] != ' ') {
    char32_t c = next_char(text, pos);
    if (is_control(c))
      return failf("Unexpected control characted in key code position: 0x{:x}.", static_cast<uint32_t>(c));
    // Counts code points, not bytes, so one multibyte character such as "é" still takes the
    // single-character case.
    if (chars++ == 0) first = c;
  }
  std::string_view name = text.substr(name_start, pos - name_start);

  // The table lookup uses the lowercased name, while the fallbacks use the name as written. So
  // "<A>" gives the character 'A', since "a" is not in the table.
  std::string lower = lowercase(name);
  auto row = std::find_if(kKeyNames.begin(), kKeyNames.end(), [&](const NamedKey& k) { return k.name == lower; });
  if (row != kKeyNames.end()) {
    key.code = row->code;
  } else if (auto n = function_number(name)) {
    key.code = KeyCode::function(*n);
  } else if (chars == 1) {
    key.code = KeyCode::character(first);
  } else {
    return failf("Wrong key code: \"{}\"", name);
  }

  if (pos >= text.size() || text[pos] != '>') return fail(expected('>'));
  return key;
}

Result<Key> deserialize_key_str(const nlohmann::ordered_json& value) {
  // Only a JSON string is accepted; any other type fails before parsing.
  if (!value.is_string()) return fail(json::invalid_type(value, "a key string"));
  return parse_key(value.get_ref<const std::string&>());
}

std::optional<uint8_t> ctrl_byte(char32_t c) {
  // Masking the low five bits maps a letter in either case to 1..26; for example, 'c' (0x63) gives
  // 0x03.
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return static_cast<uint8_t>(c & 0x1F);
  switch (c) {
    case U' ': case U'2': case U'@': case U'`': return 0x00;
    case U'3': case U'[': case U'{': return 0x1B;
    case U'4': case U'\\': case U'|': return 0x1C;
    case U'5': case U']': case U'}': return 0x1D;
    case U'6': case U'^': case U'~': return 0x1E;
    case U'/': case U'7': case U'_': return 0x1F;
    case U'8': case U'?': return 0x7F;
    default: return std::nullopt;
  }
}

void push_char_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto cp = static_cast<utf8proc_int32_t>(c);
  // Surrogates and values past U+10FFFF become U+FFFD, so the encoder writes at most 4 bytes into
  // `buf`.
  if (!utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// In kitty mode, the modifier field is 1 plus a bitmask (shift 1, alt 2, control 4). For example,
// Ctrl+Shift with 'a' gives "\x1b[97;6u". In legacy mode, Shift is not encoded, and Control
// replaces the character only when `ctrl_byte` has a byte for it.
void encode_char_key(std::string& out, char32_t c, KeyModifiers mods, bool kitty) {
  if (kitty) {
    unsigned m = (mods.contains(KeyModifiers::SHIFT) ? 1 : 0) + (mods.contains(KeyModifiers::ALT) ? 2 : 0) +
                 (mods.contains(KeyModifiers::CONTROL) ? 4 : 0);
    out += fmt::format("\x1b[{};{}u", static_cast<uint32_t>(c), m + 1);
    return;
  }
  if (mods.contains(KeyModifiers::CONTROL)) {
    if (auto b = ctrl_byte(c)) c = *b;
  }
  // The test runs after the Control mapping, so Alt+Ctrl+'a' sends ESC followed by 0x01.
  // Characters at 0x80 or above get no ESC prefix.
  if (c < 0x80 && mods.contains(KeyModifiers::ALT)) out += '\x1b';
  push_char_utf8(out, c);
}

}  // namespace zurno::term
