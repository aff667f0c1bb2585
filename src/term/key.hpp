#pragma once
// One key press as the system carries it: decoded from the user's terminal, sent in input events,
// written in key bindings (`<C-a>`, `<M-1>`, `<Down>`), and encoded back into bytes for a child.
// Plain values; every function here is pure and safe from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace zurno::term {

enum class MediaKeyCode : uint8_t {
  Play, Pause, PlayPause, Reverse, Stop, FastForward, Rewind, Next, Prev, Record,
  VolumeDown, VolumeUp, VolumeMute,
};
inline constexpr int kMediaKeyCount = 13;

enum class ModifierKeyCode : uint8_t {
  LeftShift, LeftControl, LeftAlt, LeftSuper, LeftHyper, LeftMeta,
  RightShift, RightControl, RightAlt, RightSuper, RightHyper, RightMeta,
};
inline constexpr int kModifierKeyCount = 12;

// Variant names as written on the wire ("Play", "LeftShift"), and all of them in variant order.
std::string_view media_key_name(MediaKeyCode m);
std::string_view modifier_key_name(ModifierKeyCode m);
std::span<const std::string_view> media_key_names();
std::span<const std::string_view> modifier_key_names();

// Which key. The unit variants convert implicitly (`KeyCode c = KeyCode::Enter;`); `F`, `Char`,
// `Media` and `Modifier` carry a value and are made with the named constructors.
struct KeyCode {
  enum Kind : uint8_t {
    Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, Delete, Insert,
    F, Char, Null, Esc, CapsLock, ScrollLock, NumLock, PrintScreen, Pause, Menu, KeypadBegin,
    Media, Modifier,
  };
  static constexpr int kKindCount = 26;

  Kind kind = Null;
  uint32_t value = 0;  // F: the number; Char: the code point; Media/Modifier: the variant index

  constexpr KeyCode() = default;
  constexpr KeyCode(Kind k) : kind(k) {}  // NOLINT: unit variants convert implicitly
  static constexpr KeyCode character(char32_t c) { return KeyCode(Char, c); }
  static constexpr KeyCode function(uint8_t n) { return KeyCode(F, n); }
  static constexpr KeyCode media_key(MediaKeyCode m) { return KeyCode(Media, static_cast<uint32_t>(m)); }
  static constexpr KeyCode modifier_key(ModifierKeyCode m) {
    return KeyCode(Modifier, static_cast<uint32_t>(m));
  }

  constexpr char32_t ch() const { return static_cast<char32_t>(value); }
  constexpr uint8_t f() const { return static_cast<uint8_t>(value); }
  constexpr MediaKeyCode media() const { return static_cast<MediaKeyCode>(value); }
  constexpr ModifierKeyCode modifier() const { return static_cast<ModifierKeyCode>(value); }

  constexpr bool operator==(const KeyCode&) const = default;

 private:
  constexpr KeyCode(Kind k, uint32_t v) : kind(k), value(v) {}
};

// The variant's own name ("Backspace", "PageUp", "F", "Char"), and all 26 in variant order.
std::string_view key_code_kind_name(KeyCode::Kind k);
std::span<const std::string_view> key_code_kind_names();

// An eight-bit flag set with named bits; `Derived` lists the names (see KeyModifiers).
template <class Derived>
struct Flags8 {
  uint8_t bits = 0;

  static constexpr Derived from_bits(uint8_t b) {
    Derived d;
    d.bits = b;
    return d;
  }
  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(Derived o) const { return (bits & o.bits) == o.bits; }
  constexpr bool intersects(Derived o) const { return (bits & o.bits) != 0; }
  constexpr void insert(Derived o) { bits |= o.bits; }
  constexpr void remove(Derived o) { bits &= static_cast<uint8_t>(~o.bits); }
  friend constexpr Derived operator|(Derived a, Derived b) { return from_bits(a.bits | b.bits); }
  friend constexpr Derived operator&(Derived a, Derived b) { return from_bits(a.bits & b.bits); }
  constexpr bool operator==(const Flags8&) const = default;
};

// Text form of a flag set: the names of the set bits in ascending order joined by " | ", then
// " | 0x.." with any unnamed bits; empty text for the empty set. `names[i]` names bit i.
std::string flags_text(uint8_t bits, const std::string_view* names, int count);
// Reads that form: parts split at `|` and trimmed, each a name, "NONE" or "0x" and hex digits.
Result<uint8_t> parse_flags_text(std::string_view text, const std::string_view* names, int count);

struct KeyModifiers : Flags8<KeyModifiers> {
  static const KeyModifiers NONE, SHIFT, CONTROL, ALT, SUPER, HYPER, META;
  static constexpr std::string_view kNames[] = {"SHIFT", "CONTROL", "ALT", "SUPER", "HYPER", "META"};

  std::string fmt() const { return flags_text(bits, kNames, 6); }
  static Result<KeyModifiers> parse(std::string_view text);
};
inline constexpr KeyModifiers KeyModifiers::NONE = KeyModifiers::from_bits(0);
inline constexpr KeyModifiers KeyModifiers::SHIFT = KeyModifiers::from_bits(1);
inline constexpr KeyModifiers KeyModifiers::CONTROL = KeyModifiers::from_bits(2);
inline constexpr KeyModifiers KeyModifiers::ALT = KeyModifiers::from_bits(4);
inline constexpr KeyModifiers KeyModifiers::SUPER = KeyModifiers::from_bits(8);
inline constexpr KeyModifiers KeyModifiers::HYPER = KeyModifiers::from_bits(16);
inline constexpr KeyModifiers KeyModifiers::META = KeyModifiers::from_bits(32);

struct KeyEventState : Flags8<KeyEventState> {
  static const KeyEventState NONE, KEYPAD, CAPS_LOCK, NUM_LOCK;
  static constexpr std::string_view kNames[] = {"KEYPAD", "CAPS_LOCK", "NUM_LOCK"};

  std::string fmt() const { return flags_text(bits, kNames, 3); }
  static Result<KeyEventState> parse(std::string_view text);
};
inline constexpr KeyEventState KeyEventState::NONE = KeyEventState::from_bits(0);
inline constexpr KeyEventState KeyEventState::KEYPAD = KeyEventState::from_bits(1);
inline constexpr KeyEventState KeyEventState::CAPS_LOCK = KeyEventState::from_bits(2);
inline constexpr KeyEventState KeyEventState::NUM_LOCK = KeyEventState::from_bits(4);

enum class KeyEventKind : uint8_t { Press, Repeat, Release };
std::string_view key_event_kind_name(KeyEventKind k);  // "Press", "Repeat", "Release"
std::span<const std::string_view> key_event_kind_names();

// Equal when all four fields are equal; bindings are looked up by equality.
struct Key {
  KeyCode code;
  KeyModifiers mods{};
  KeyEventKind kind = KeyEventKind::Press;
  KeyEventState state{};

  // The text form, `<C-S-M-name>`; only CONTROL, SHIFT and ALT are written.
  std::string fmt() const;
  // The same without the angle brackets.
  void write_body(std::string& out) const;

  bool operator==(const Key&) const = default;
};

// Parses the text form (`<C-a>`, `<M-1>`, `<Down>`, `<F12>`); text after the closing `>` is not
// examined. The result is a press with an empty state. The error carries the user-facing message.
Result<Key> parse_key(std::string_view text);

// Reads a key binding given as a string value (configuration or event sources).
Result<Key> deserialize_key_str(const nlohmann::ordered_json& value);

// The control byte for Ctrl plus c, or none.
std::optional<uint8_t> ctrl_byte(char32_t c);
// Appends c in UTF-8 (invalid scalars become U+FFFD).
void push_char_utf8(std::string& out, char32_t c);
// Appends the bytes a terminal sends for a character key: the kitty form ESC [ code ; m u, or the
// legacy form (control byte for Ctrl, ESC prefix for Alt on ASCII). SUPER, HYPER, META are not sent.
void encode_char_key(std::string& out, char32_t c, KeyModifiers mods, bool kitty);

}  // namespace zurno::term

template <>
struct fmt::formatter<zurno::term::Key> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zurno::term::Key& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.fmt(), ctx);
  }
};
